#!/usr/bin/env bash
# scripts/check_docs.sh on small trees of Markdown: each case writes one
# document (doc/page.md, beside a README.md and a doc/other.md that are
# sound) and says whether the check must pass, and if not, what its
# message must say.
#
# Usage: check_docs_test.sh [CHECK_DOCS]   (default: the project's script)
set -euo pipefail

check=${1:-$(cd "$(dirname "$0")/.." && pwd)/scripts/check_docs.sh}
tmp=$(mktemp -d "${TMPDIR:-/tmp}/fts_check_docs_XXXXXX")
trap 'rm -rf "$tmp"' EXIT

failed=0
# case NAME WANT DOCUMENT: WANT is "pass" or a text the check's output must hold.
case_() {
    local name=$1 want=$2 doc=$3 out status=0
    rm -rf "$tmp/t"
    mkdir -p "$tmp/t/doc"
    printf '# Tool\n\nSee [the page](doc/page.md).\n' >"$tmp/t/README.md"
    printf '# Other\n\n## Exit status and messages\n\ntext\n' >"$tmp/t/doc/other.md"
    printf '%s\n' "$doc" >"$tmp/t/doc/page.md"
    out=$(bash "$check" "$tmp/t" 2>&1) || status=$?
    if [ "$want" = pass ]; then
        if [ "$status" -ne 0 ]; then
            echo "FAIL: $name: the check failed on a sound page: $out" >&2
            failed=1
        fi
    elif [ "$status" -eq 0 ] || [[ $out != *"$want"* ]]; then
        echo "FAIL: $name: wanted a failure saying \"$want\", got status $status: $out" >&2
        failed=1
    fi
}

sep='|---|:---:|'
case_ "a table with its separator renders" pass "$(printf '| a | b |\n%s\n| 1 | 2 |' "$sep")"
case_ "a table without separator row does not render" "without a separator row" \
    "$(printf '| a | b |\n| 1 | 2 |')"
case_ "one row alone is no table" "without a separator row" "$(printf 'text\n\n| a | b |\n\ntext')"
case_ "a row with a cell more is cut or misplaced" "a row of 3 cells in a table of 2" \
    "$(printf '| a | b |\n%s\n| 1 | 2 | 3 |' "$sep")"
case_ "a separator of another width" "a row of 3 cells" "$(printf '| a | b |\n|---|---|---|\n| 1 | 2 |')"
case_ "an escaped pipe is text in its cell" pass "$(printf '| a | b |\n%s\n| x \\| y | 2 |' "$sep")"
case_ "a pipe in a code span still splits the cell" "a row of 3 cells" \
    "$(printf '| a | b |\n%s\n| `x | y` | 2 |' "$sep")"
case_ "a table in an indented list item is checked" "without a separator row" \
    "$(printf -- '- item\n\n  | a | b |\n  | 1 | 2 |')"
case_ "pipes in a fenced block are code" pass "$(printf '```\n| a | b |\n| 1 | 2 |\n```')"
case_ "a link to a file that is there" pass "See [it](other.md) and [top](../README.md)."
case_ "a link to a file that is not" "a link to gone.md, which does not exist" "See [it](gone.md)."
case_ "a link to a heading of another page" pass "See [it](other.md#exit-status-and-messages)."
case_ "a link to a heading that is not there" "no heading of that anchor" "See [it](other.md#exit-status)."
case_ "a link to a heading of the page itself" pass "$(printf '# Page\n\n## Memory and the image stream\n\nSee [it](#memory-and-the-image-stream).')"
case_ "a link to a missing heading of the page itself" "no heading of that anchor" "See [it](#memory)."
case_ "links elsewhere are not followed" pass "See [it](https://example.org/gone.md)."
case_ "a link written as code is no link" pass 'Write `[it](gone.md)` for a link.'

# README length: 320 lines pass, 321 fail.
for n in 320 321; do
    rm -rf "$tmp/t"
    mkdir -p "$tmp/t"
    for ((i = 0; i < n; i++)); do echo "line $i"; done >"$tmp/t/README.md"
    status=0
    out=$(bash "$check" "$tmp/t" 2>&1) || status=$?
    if { [ "$n" -eq 320 ] && [ "$status" -ne 0 ]; } ||
        { [ "$n" -eq 321 ] && [[ $status -eq 0 || $out != *"321 lines, more than 320"* ]]; }; then
        echo "FAIL: a README of $n lines: status $status: $out" >&2
        failed=1
    fi
done

if [ "$failed" -ne 0 ]; then
    exit 1
fi
echo "check_docs.sh: every case as expected"
