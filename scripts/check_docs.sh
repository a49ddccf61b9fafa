#!/usr/bin/env bash
# Check the project's Markdown files as a reader meets them on a forge:
#   - every table renders: a header row, then a separator row (|---|:--:|),
#     and every row with the header's number of cells (a cell ends at every
#     `|` not written `\|`, inside code spans too, as GitHub splits them);
#   - every relative link leads somewhere: the file or folder exists, and a
#     `#anchor` names a heading of the Markdown file it points into;
#   - README.md stays a read-through: at most 320 lines.
# Fenced code blocks are passed over.  Prints one line per fault, as
# FILE:LINE: what, and exits 1 when there is any.
#
# Usage: check_docs.sh [ROOT]   (default: the project holding this script)
set -euo pipefail

root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"
readme_max=320

faults=0
fault() {
    echo "$*" >&2
    faults=$((faults + 1))
}

# Every Markdown file but those in build folders and what the demo leaves.
mapfile -d '' files < <(find . \( -path './.git' -o -path './build*' -o -path './demo-output' \) -prune \
    -o -type f -name '*.md' -print0 | sort -z)

# One pass per file: table faults (E), heading anchors (H) and links (L).
scan() {
    awk '
    function cells(row,    n) {
        gsub(/\\\|/, "", row)
        sub(/^[ \t]*\|/, "", row)
        sub(/[ \t]*$/, "", row)
        sub(/\|$/, "", row)
        n = gsub(/\|/, "|", row)
        return n + 1
    }
    function endTable() {
        if (rows == 1) {
            printf "E\t%d\ta table without a separator row (one row only)\n", start
        }
        rows = 0
    }
    function slug(text,    s) {
        s = tolower(text)
        gsub(/[^a-z0-9 _-]/, "", s)
        gsub(/ /, "-", s)
        return s
    }
    /^[ \t]*(```|~~~)/ { fenced = !fenced; endTable(); next }
    fenced { next }
    /^[ \t]*\|/ {
        rows++
        if (rows == 1) {
            start = NR
            want = cells($0)
        } else if (rows == 2 && $0 !~ /^[ \t]*\|?[ \t]*:?-+:?[ \t]*(\|[ \t]*:?-+:?[ \t]*)*\|?[ \t]*$/) {
            printf "E\t%d\ta table without a separator row below its header (line %d)\n", NR, start
        }
        if (cells($0) != want) {
            printf "E\t%d\ta row of %d cells in a table of %d (header at line %d)\n", NR, cells($0), want, start
        }
    }
    !/^[ \t]*\|/ { endTable() }
    /^#+ / {
        h = $0
        sub(/^#+ +/, "", h)
        sub(/ +#* *$/, "", h)
        s = slug(h)
        if (s in seen) {
            seen[s]++
            s = s "-" seen[s]
        } else {
            seen[s] = 0
        }
        printf "H\t%s\n", s
    }
    {
        line = $0
        gsub(/`[^`]*`/, "", line)
        while (match(line, /\]\([^)]*\)/)) {
            target = substr(line, RSTART + 2, RLENGTH - 3)
            line = substr(line, RSTART + RLENGTH)
            sub(/[ \t]+".*$/, "", target)
            if (target !~ /^[a-z]+:/) {
                printf "L\t%d\t%s\n", NR, target
            }
        }
    }
    END { endTable() }
    ' "$1"
}

declare -A anchors
declare -A links
for f in "${files[@]}"; do
    f=${f#./}
    key=$(realpath -m "$f")
    anchors[$key]=" "
    while IFS=$'\t' read -r kind a b; do
        case $kind in
        E) fault "$f:$a: $b" ;;
        H) anchors[$key]+="$a " ;;
        L) links[$f:$a:$b]=1 ;;
        esac
    done < <(scan "$f")
done

mapfile -t entries < <(printf '%s\n' "${!links[@]}" | sort -t: -k1,1 -k2,2n)
for entry in "${entries[@]}"; do
    [ -n "$entry" ] || continue
    f=${entry%%:*}
    rest=${entry#*:}
    line=${rest%%:*}
    target=${rest#*:}
    path=${target%%#*}
    anchor=
    [[ $target == *'#'* ]] && anchor=${target#*#}
    if [ -z "$path" ]; then
        dest=$f
    else
        dest=$(dirname "$f")/$path
    fi
    if [ ! -e "$dest" ]; then
        fault "$f:$line: a link to $target, which does not exist"
        continue
    fi
    key=$(realpath -m "$dest")
    if [ -n "$anchor" ] && [ -n "${anchors[$key]+x}" ] && [[ ${anchors[$key]} != *" $anchor "* ]]; then
        fault "$f:$line: a link to $target, whose file has no heading of that anchor"
    fi
done

if [ -f README.md ]; then
    n=$(wc -l <README.md)
    if [ "$n" -gt "$readme_max" ]; then
        fault "README.md: $n lines, more than $readme_max: move detail into doc/"
    fi
fi

if [ "$faults" -ne 0 ]; then
    echo "check_docs.sh: $faults faults in the Markdown files (above)" >&2
    exit 1
fi
