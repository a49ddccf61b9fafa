#!/usr/bin/env bash
# Extract the camera images of a whole archive of FTS Level-1B products on a
# Slurm cluster: one job array runs fts_cam_dump_all on every product, each
# array task on its share of them, and a job that depends on the array
# gathers what became of every product of the submission.  Run it on a
# login node; the output root must lie on a file system that the compute
# nodes share.
#
# The same script is also what the jobs run: sbatch copies it to the node and
# starts it with --task (one array task) or --gather (the closing job).

set -uo pipefail

# Fixed: in a job, $0 is the copy sbatch made of the script.
prog=slurm_extract.sh

# Names are bytes, whatever the locale: awk reads and writes them so.
awk() {
    LC_ALL=C command awk "$@"
}

usage() {
    cat <<EOF
Usage: $prog [options] FOLDER OUT_ROOT [-- SBATCH_OPTION...]
       $prog [options] --list FILE OUT_ROOT [-- SBATCH_OPTION...]
       $prog --gather OUT_ROOT
       $prog --prepare SUBMISSION TASKS [options] (FOLDER | --list FILE) OUT_ROOT

Submits one Slurm job array that runs fts_cam_dump_all on every product
found below FOLDER (files whose name matches --name, at any depth), or on
every product named in FILE, each array task on its share of them, and a
job that runs once the array has ended and writes the submission's
status file, OUT_ROOT/.slurm/<submission>/status.txt: one "<status>
<product>" line per product ("pending" while its task has not ended,
"missing" where its run never ended).

fts_cam_dump_all writes a product's images to OUT_ROOT/<name>/, its log
to OUT_ROOT/<name>.log and its status to OUT_ROOT/status.txt, where <name>
is the product's path relative to FOLDER (or to --base) less the
extension: products of the same file name in different folders stay apart.
Products extracted before with status 0 and unchanged since are not
submitted, so running the same command again extracts only those that
failed, never ended, changed or are new.

Options:
  --list FILE      products named in FILE, one path a line, instead of a folder
  -0, --null       the lines of FILE are NUL-separated (as find -print0 writes)
  --base DIR       with --list: name outputs after the path relative to DIR
                   (default /, the whole path); every product must lie below it
  --name GLOB      file names to look for below FOLDER (default *VORNEDFTS*.h5)
  --tool PATH      the fts_cam_dump_all to run (default: \$FTS_CAM_DUMP_ALL,
                   else the one on PATH); the compute nodes must reach it
  --batch N        products per array task (default 100; raised where the array
                   would exceed the cluster's MaxArraySize or the jobs you may
                   have queued)
  --throttle N     array tasks running at once, sbatch's %N (default 20)
  --force          extract again the products already extracted with status 0
  --wait           wait until both jobs have ended; exit 0 only if every
                   product was extracted
  --dry-run        say what would be submitted and the commands that do it;
                   make nothing, submit nothing
  --gather OUT_ROOT  write the last submission's status file again and say
                   what became of its products (also while the array runs)
  --prepare SUBMISSION TASKS  list the products and make the submission
                   folder with TASKS shares, submit nothing: the first of
                   the commands --dry-run prints
  -h, --help       this text

Options after "--" go to sbatch for both jobs (partition, account, time
limit, memory: --partition=P --time=01:00:00 --mem=2G ...).  A task runs as
many products at once as it has CPUs (--cpus-per-task), and needs memory
for that many.  Slurm's logs: OUT_ROOT/.slurm/<submission>/logs/.
EOF
}

# The submission folder being prepared, removed again by discard_run when
# nothing is submitted.
pending_run=

die() {
    echo "$prog: $*" >&2
    discard_run
    exit 2
}

discard_run() {
    if [ -n "$pending_run" ]; then
        rm -rf -- "$pending_run"
        pending_run=
    fi
}

# Shared by the awk programs below: names as fts_cam_dump_all writes them
# in status.txt (quote) and in its record (always quoted, bare), and the
# output name of a path below the base (less the extension: the last "."
# of the file name and what follows, unless that dot begins the name).
awk_lib='
function init_lib(   i) {
    for (i = 1; i < 128; i++) ord[sprintf("%c", i)] = i
    ctl = "[\001-\037\177]"
}
function escaped(s,   out, i, c) {
    if (s !~ /["\\]/ && s !~ ctl) return s
    out = ""
    for (i = 1; i <= length(s); i++) {
        c = substr(s, i, 1)
        if (c == "\\" || c == "\"") out = out "\\" c
        else if (c == "\n") out = out "\\n"
        else if (c == "\t") out = out "\\t"
        else if (c == "\r") out = out "\\r"
        else if (c ~ ctl) out = out sprintf("\\%03o", ord[c])
        else out = out c
    }
    return out
}
function quoted(s) {
    if (s != "" && substr(s, 1, 1) != "\"" && s !~ ctl) return s
    return "\"" escaped(s) "\""
}
function out_name(rel) {
    if (match(rel, /[^\/]\.[^.\/]*$/)) return substr(rel, 1, RSTART)
    return rel
}
'

# The output name of a product, left in NAME, as out_name above: its path
# relative to the base folder (stored without its trailing "/", "" for /),
# less the extension.  No subshell: it runs once per product of a share.
output_name() {
    local base=$1 product=$2 rel file stem
    rel=${product#"$base"/}
    file=${rel##*/}
    stem=${file%.*}
    if [ -n "$stem" ] && [ "$stem" != "$file" ]; then
        name=${rel%.*}
    else
        name=$rel
    fi
}

# Check a number option: a whole number of at least 1.
positive() {
    case $2 in
    '' | *[!0-9]*) die "$1 needs a whole number of at least 1, not '$2'" ;;
    esac
    [ "$((10#$2))" -ge 1 ] || die "$1 needs a whole number of at least 1, not '$2'"
}

# The largest array the cluster accepts (MaxArraySize: indices 0 to
# MaxArraySize-1); Slurm's default where it cannot be asked.
max_array_size() {
    local size
    size=$(scontrol show config 2>/dev/null | awk -F= '/^MaxArraySize/ { gsub(/ /, "", $2); print $2 }')
    case $size in
    '' | *[!0-9]*) echo 1001 ;;
    *) echo "$size" ;;
    esac
}

# The most jobs the user may have queued at once (each array task counts
# as one), where the cluster sets such a limit and says so: the smallest
# MaxSubmitJobs of the user's associations and MaxSubmitJobsPerUser of
# their default QOS (sacctmgr; none without the accounting database).
# Prints nothing where no limit can be read.
submit_limit() {
    local user assoc qos
    user=$(id -un)
    assoc=$(sacctmgr -nP show assoc where user="$user" format=MaxSubmit,DefaultQOS 2>/dev/null) || return 0
    qos=$(sacctmgr -nP show qos format=Name,MaxSubmitPU 2>/dev/null) || qos=
    printf '%s\n' "$assoc" | QOS=$qos awk -F'|' '
        BEGIN { n = split(ENVIRON["QOS"], rows, "\n")
                for (i = 1; i <= n; i++) { split(rows[i], f, "|"); pu[f[1]] = f[2] } }
        function take(v) { if (v ~ /^[0-9]+$/ && (min == "" || v + 0 < min + 0)) min = v }
        { take($1); take(pu[$2 == "" ? "normal" : $2]) }
        END { if (min != "") print min }'
}

# The jobs the user has queued now, array tasks counted one by one.
queued_jobs() {
    squeue -h -r -u "$(id -un)" -o %i 2>/dev/null | wc -l
}

# A name in messages, as fts_cam_dump_all writes it in status.txt.
q() {
    printf '%s' "$1" | awk "$awk_lib"'BEGIN { RS = "\0"; init_lib() } { printf "%s", quoted($0) }'
}

# ------------------------------------------------------------ preparing

# prepare RUN TASKS: list the products (from the submission's options, in
# the caller's variables), tell those already extracted, and make the
# submission folder RUN with the rest split into shares for the array
# tasks: TASKS of them, or as many as --batch and the cluster's limits
# give where TASKS is 0.  The folder is made in a temporary place and
# moved to RUN once complete; a dry run (dry=1), or a refusal, leaves
# nothing.  Sets total, todo, tasks and batch.
prepare() {
    local run=$1 want=$2 dir
    [ ! -e "$run" ] || die "$(q "$run") exists already"
    dir=$(mktemp -d "${TMPDIR:-/tmp}/slurm_extract.XXXXXX") || die "cannot make a temporary folder"
    pending_run=$dir
    mkdir -p -- "$dir/logs" "$dir/shares" "$dir/ended" || die "cannot create $(q "$dir")"

    # Every product, by its absolute path, NUL-separated and sorted.
    if [ -n "$list" ]; then
        local sep='\n'
        [ "$null" -eq 0 ] || sep='\0'
        # "." and ".." resolved as written (symbolic links are left as they
        # are), so that names stay below the output root.
        tr "$sep" '\0' <"$list" | { grep -zv '^$' || true; } |
            xargs -0 -r realpath -z -m -s -- | LC_ALL=C sort -zu >"$dir/all" ||
            die "cannot read the products named in $(q "$list")"
        local outside
        outside=$(BASE=$base/ awk 'BEGIN { RS = "\0" } index($0, ENVIRON["BASE"]) != 1 { print; exit }' "$dir/all")
        [ -z "$outside" ] || die "$(q "$outside") lies outside $(q "${base:-/}")"
    else
        # The output root is passed over where it lies inside the folder
        # (by identity: its path may hold what -path would take as a glob).
        local prune=()
        [ ! -d "$out" ] || prune=(-samefile "$out" -prune -o)
        find "$src" "${prune[@]}" -name "$name_glob" -xtype f -print0 |
            LC_ALL=C sort -z >"$dir/all" || die "cannot list the products below $(q "$src")"
    fi
    total=$(tr -cd '\0' <"$dir/all" | wc -c)
    [ "$total" -gt 0 ] || die "no products found"

    # Each product's size, modification time and inode, as fts_cam_dump_all
    # records them (symbolic links followed).
    xargs -0 -r stat -L --printf '%A %s %.9Y %i %n\0' -- <"$dir/all" >"$dir/stat" 2>/dev/null

    # Every product must be a regular file, as fts_cam_dump_all insists.
    # No two output names the same, none inside another's folder or the
    # same as another's log, none that the tool or this script keeps for
    # itself.  Then the products extracted before: status.txt says 0 for
    # them and the record holds the size, time and inode they have now.
    # Each product comes out as two fields: T (to extract) or C (extracted,
    # if its folder is there) followed by its output name, then its path.
    local state=$out/.fts_cam_dump_all
    (cd -- "$dir" && BASE_LEN=$((${#base} + 1)) OUT=$out FORCE=$force PROG=$prog \
        STATUS=$out/status.txt RECORDS=$state/records awk "$awk_lib"'
        function refuse(msg) {
            if (bad++ < 5) printf "%s: %s\n", ENVIRON["PROG"], msg > "/dev/stderr"
        }
        BEGIN {
            init_lib()
            while ((getline line < ENVIRON["STATUS"]) > 0) if (line ~ /^0 /) ok[line] = 1
            while ((getline line < ENVIRON["RECORDS"]) > 0) if (line ~ /^0 /) rec[line] = 1
            RS = "\0"; ORS = "\0"; OFS = "\0"; bad = 0; n = 0
            while ((getline p < "all") > 0) { want[++n] = p }
        }
        {
            match($0, /^[^ ]+ [0-9]+ [0-9.]+ [0-9]+ /)
            p = substr($0, RLENGTH + 1)
            split(substr($0, 1, RLENGTH), f, " ")
            if (substr(f[1], 1, 1) != "-") {
                refuse(quoted(p) ": not a regular file")
                other[p] = 1
                next
            }
            stat[p] = f[2] " " f[3] " " f[4]
        }
        END {
            for (j = 1; j <= n; j++) if (!(want[j] in stat) && !(want[j] in other))
                refuse(quoted(want[j]) ": no such file")
            if (bad) exit 3
            for (j = 1; j <= n; j++) {
                p = want[j]
                o = out_name(substr(p, ENVIRON["BASE_LEN"] + 1))
                outn[j] = o
                if (o in owner)
                    refuse(quoted(owner[o]) " and " quoted(p) " would share the output " quoted(ENVIRON["OUT"] "/" o))
                else
                    owner[o] = p
                logs[o ".log"] = p
                first = o
                sub(/\/.*/, "", first)
                k = split(o, parts, "/")
                for (i = 1; i <= k; i++) if (parts[i] == "" || parts[i] == "." || parts[i] == "..") break
                if (i <= k || o == "status.txt" || first == ".fts_cam_dump_all" || first == ".slurm")
                    refuse(quoted(p) " cannot be extracted: its output name " quoted(o) " is not one the tool can write")
            }
            for (j = 1; j <= n; j++) {
                o = outn[j]
                if (o in logs)
                    refuse(quoted(logs[o]) " and " quoted(want[j]) " would share the output " quoted(ENVIRON["OUT"] "/" o))
                pre = o
                while (sub(/\/[^\/]*$/, "", pre)) if (pre in owner || pre in logs) {
                    refuse(quoted(pre in owner ? owner[pre] : logs[pre]) " and " quoted(want[j]) \
                        " would share an output folder: " quoted(ENVIRON["OUT"] "/" o) " lies inside " \
                        quoted(ENVIRON["OUT"] "/" pre))
                    break
                }
            }
            if (bad) exit 3
            for (j = 1; j <= n; j++) {
                p = want[j]
                o = outn[j]
                split(stat[p], f, " ")
                extracted = ENVIRON["FORCE"] != 1 && ("0 " quoted(p)) in ok &&
                    ("0 " f[1] " " f[2] " " f[3] " \"" escaped(o) "\" \"" escaped(p) "\"") in rec
                print (extracted ? "C" : "T") o, p
            }
        }' stat >flags)
    case $? in
    0) ;;
    3) die "nothing was submitted" ;;
    *) die "cannot read $(q "$out/status.txt") or $(q "$state/records")" ;;
    esac

    local f p
    todo=0
    while IFS= read -r -d '' f && IFS= read -r -d '' p; do
        if [ "${f:0:1}" = C ] && [ -d "$out/${f:1}" ]; then
            continue
        fi
        printf '%s\0' "$p"
        todo=$((todo + 1))
    done <"$dir/flags" >"$dir/todo"
    rm -f -- "$dir/stat" "$dir/flags"
    echo "$total products, $((total - todo)) already extracted, $todo to extract"
    [ "$todo" -gt 0 ] || return 0

    # Shares small enough to fit the array into the cluster's limits.
    if [ "$want" -gt 0 ]; then
        tasks=$want
        batch=$(((todo + tasks - 1) / tasks))
    else
        local max limit queued room
        max=$(max_array_size)
        tasks=$(((todo + batch - 1) / batch))
        if [ "$tasks" -gt "$max" ]; then
            batch=$(((todo + max - 1) / max))
            tasks=$(((todo + batch - 1) / batch))
            echo "batches of $batch products, to stay within MaxArraySize=$max"
        fi
        limit=$(submit_limit)
        if [ -n "$limit" ]; then
            queued=$(queued_jobs)
            # The gathering job counts too.
            room=$((limit - queued - 1))
            [ "$room" -ge 1 ] ||
                die "you may have $limit jobs queued and have $queued: no room for an array task and the gathering job"
            if [ "$tasks" -gt "$room" ]; then
                batch=$(((todo + room - 1) / room))
                tasks=$(((todo + batch - 1) / batch))
                echo "batches of $batch products, to stay within your limit of $limit queued jobs ($queued queued now)"
            fi
        fi
    fi
    if [ "$dry" -eq 1 ]; then
        discard_run
        return 0
    fi

    local width=${#tasks} dots
    dots=$(dirname -- "$run")
    {
        printf 'out=%q\n' "$out"
        printf 'base=%q\n' "$base"
        printf 'tool=%q\n' "$tool"
        printf 'width=%q\n' "$width"
        printf 'force=%q\n' "$force"
    } >"$dir/config"
    (cd -- "$dir" && split -t '\0' -l "$batch" -d -a "$width" todo shares/) ||
        die "cannot split the products into shares"
    mkdir -p -- "$dots" && mv -T -- "$dir" "$run" || die "cannot create $(q "$run")"
    pending_run=$run
    if [ -n "$prepare_only" ]; then
        ln -sfn -- "${run##*/}" "$dots/last" || die "cannot link $(q "$dots/last")"
    fi
}

# ------------------------------------------------------------ an array task

# One array task: run fts_cam_dump_all on share SLURM_ARRAY_TASK_ID of the
# submission, as many products at once as the task has CPUs, then note in
# ended/<task>.<attempt> the status line of each product whose run ended
# in the task (its log was put in place anew since the task first started)
# or that was extracted before.  A task started again (requeued after
# losing its node) takes over the claims its earlier attempt left; what
# that attempt ended with 0 was recorded as it ended and is kept.  Ends with
# fts_cam_dump_all's status: not 0 when a product failed, so that Slurm
# shows which tasks had failures.
run_task() {
    local run=$1 out base tool width force id attempt share tmp p name rc
    # shellcheck source=/dev/null
    . "$run/config" || die "cannot read $(q "$run/config")"
    id=${SLURM_ARRAY_TASK_ID:?not run as a Slurm array task}
    attempt=${SLURM_RESTART_COUNT:-0}
    printf -v share '%s/shares/%0*d' "$run" "$width" "$id"
    [ -s "$run/array" ] || printf '%s\n' "${SLURM_ARRAY_JOB_ID-}" >"$run/array"
    echo "$prog: task $id, attempt $((attempt + 1)), on $(uname -n)"
    if ! [ -f "$share" ]; then
        echo "$prog: task $id has no products"
        return 0
    fi
    tmp=$(mktemp -d "${TMPDIR:-/tmp}/slurm_extract.XXXXXX") || die "cannot make a temporary folder"
    # shellcheck disable=SC2064
    trap "rm -rf -- $(printf '%q' "$tmp")" EXIT

    # The identity of each product's log when the task first started (kept
    # for its later attempts: a log put in place anew since tells a product
    # that ended in this task), and the products still there
    # (fts_cam_dump_all would refuse the whole share for one that is gone).
    local before=() kept=() i=0 snap=$run/ended/.before.$id
    [ ! -f "$snap" ] || mapfile -d '' -t before <"$snap"
    while IFS= read -r -d '' p; do
        if [ ! -f "$snap" ]; then
            output_name "$base" "$p"
            before[i]=$(stat -c '%i %.9Y' -- "$out/$name.log" 2>/dev/null)
        fi
        if [ -f "$p" ]; then
            printf '%s\0' "$p"
            kept+=("$i")
        else
            echo "$prog: $(q "$p") is gone; not extracted" >&2
        fi
        i=$((i + 1))
    done <"$share" >"$tmp/share"
    if [ ! -f "$snap" ]; then
        printf '%s\0' "${before[@]}" >"$snap.$$" && mv -f -- "$snap.$$" "$snap" ||
            die "cannot write $(q "$snap")"
    fi
    [ ${#kept[@]} -gt 0 ] || return 1

    local opts=(--base "${base:-/}" -0 --from "$tmp/share")
    [ "$force" -eq 0 ] || opts+=(--force)
    case ${SLURM_CPUS_ON_NODE-} in
    '' | *[!0-9]*) ;;
    *) opts+=(-j "$((SLURM_CPUS_ON_NODE > 1024 ? 1024 : SLURM_CPUS_ON_NODE))") ;;
    esac
    [ "$attempt" -eq 0 ] || opts+=(--take-over)
    "$tool" "${opts[@]}" "$out" 2>"$tmp/err"
    rc=$?
    cat "$tmp/err" >&2

    # The products that ran (R: their log was put in place anew), and those
    # that did not (S: extracted before, when their status says 0, unless
    # the run was stopped before it started them).
    local stopped=0
    if grep -q '^fts_cam_dump_all: stopped by signal' "$tmp/err"; then
        stopped=1
    fi
    i=0
    while IFS= read -r -d '' p; do
        output_name "$base" "$p"
        if [ "$(stat -c '%i %.9Y' -- "$out/$name.log" 2>/dev/null)" != "${before[kept[i]]}" ]; then
            printf 'R%s\0' "$p"
        elif [ "$stopped" -eq 0 ]; then
            printf 'S%s\0' "$p"
        fi
        i=$((i + 1))
    done <"$tmp/share" >"$tmp/ran"
    if ! STATUS=$out/status.txt awk "$awk_lib"'
        BEGIN {
            init_lib()
            while ((getline line < ENVIRON["STATUS"]) > 0) st[substr(line, index(line, " ") + 1)] = line
            RS = "\0"
        }
        {
            q = quoted(substr($0, 2))
            if ((q in st) && (substr($0, 1, 1) == "R" || st[q] ~ /^0 /)) print st[q]
        }' <"$tmp/ran" >"$run/ended/.$id.$attempt" ||
        ! mv -f -- "$run/ended/.$id.$attempt" "$run/ended/$id.$attempt"; then
        echo "$prog: cannot note what became of the products in $(q "$run/ended")" >&2
        [ "$rc" -ne 0 ] || rc=1
    fi
    return "$rc"
}

# ------------------------------------------------------------ gathering

# The run folder named by ARG: a submission's own folder, or the last
# submission of an output root.
find_run() {
    local arg=$1
    if [ -f "$arg/config" ]; then
        printf '%s' "$arg"
    elif [ -f "$arg/.slurm/last/config" ]; then
        printf '%s' "$arg/.slurm/last"
    else
        die "$(q "$arg"): no submission found (no .slurm/last/config)"
    fi
}

# Write the submission's status file, RUN/status.txt (whole, by rename):
# one line per product in name order, fts_cam_dump_all's status line for
# those whose run ended (or that were extracted before the submission),
# "pending" where the product's task is queued or running, "missing" where
# its task ended without the product's run ending.  Say what became of
# them and where the logs are; fail unless every product was extracted.
gather() {
    local run out base tool width force array='' queued=''
    run=$(find_run "$1") || exit 2
    # shellcheck source=/dev/null
    . "$run/config" || die "cannot read $(q "$run/config")"
    # Named by the folder it has, which later submissions keep.
    [ "${run##*/}" != last ] || run=$out/.slurm/$(readlink -- "$run")
    [ ! -s "$run/array" ] || IFS= read -r array <"$run/array"
    if [ -n "$array" ]; then
        queued=$(squeue -h -r -j "$array" -o %K 2>/dev/null | tr '\n' ' ')
    fi

    # The lines the tasks noted, later attempts over earlier ones, and each
    # product's task; then every product of the submission.
    local args=() f counts
    while IFS= read -r f; do
        args+=("$f")
    done < <(cd -- "$run" && find ended -maxdepth 1 -name '[0-9]*.[0-9]*' | sort -t . -k 2,2n)
    while IFS= read -r f; do
        args+=("$f")
    done < <(cd -- "$run" && find shares -type f)
    # Temporary files of their own: the gathering job and a gathering by
    # hand may run at once.
    local new failed
    new=status.txt.$(uname -n).$$
    failed=failed.$(uname -n).$$
    : >"$run/$failed" || die "cannot write in $(q "$run")"
    counts=$(cd -- "$run" && NEW=$new FAILED=$failed QUEUED=" $queued" BASE_LEN=$((${#base} + 1)) awk "$awk_lib"'
        BEGIN {
            init_lib()
            for (i = 1; i < ARGC; i++) {
                f = ARGV[i]
                ARGV[i] = ""
                if (f ~ /^ended\//) {
                    while ((getline line < f) > 0) st[substr(line, index(line, " ") + 1)] = line
                } else {
                    id = substr(f, 8) + 0
                    RS = "\0"
                    while ((getline p < f) > 0) task[p] = id
                    RS = "\n"
                }
                close(f)
            }
            RS = "\0"
        }
        {
            q = quoted($0)
            if (q in st) line = st[q]
            else if (!($0 in task)) line = "0 " q
            else if (index(ENVIRON["QUEUED"], " " task[$0] " ")) line = "pending " q
            else line = "missing " q
            print line > ENVIRON["NEW"]
            s = substr(line, 1, index(line, " ") - 1)
            n[s]++
            if (s == "40") printf "%s%c", out_name(substr($0, ENVIRON["BASE_LEN"] + 1)), 0 > ENVIRON["FAILED"]
        }
        END {
            for (s in n) if (s != "0" && s != "pending" && s != "missing") bad += n[s]
            printf "%d %d %d %d %d\n", NR, n["0"], bad, n["pending"], n["missing"]
        }' "${args[@]}" <all) && mv -f -- "$run/$new" "$run/status.txt" || {
        rm -f -- "$run/$new" "$run/$failed"
        die "cannot write $(q "$run/status.txt")"
    }

    # Products ended by SIGKILL (the memory limit, the out-of-memory
    # killer) are told apart from products that failed.
    local total ok bad pending missing killed=0 name
    read -r total ok bad pending missing <<<"$counts"
    while IFS= read -r -d '' name; do
        if grep -qF '[ERROR] the run was ended by signal 9 (SIGKILL)' -- "$out/$name.log" 2>/dev/null; then
            killed=$((killed + 1))
        fi
    done <"$run/$failed"
    rm -f -- "$run/$failed"
    bad=$((bad - killed))
    echo "$run/status.txt: $total products: $ok extracted, $bad failed, $killed killed by SIGKILL," \
        "$pending pending, $missing never ended"
    if [ "$killed" -gt 0 ]; then
        echo "killed by SIGKILL: most likely for want of memory; submit again asking for more (-- --mem=...)"
    fi
    if [ "$pending" -gt 0 ]; then
        echo "pending: their array tasks are queued or running; gather again once they have ended"
    fi
    if [ "$missing" -gt 0 ]; then
        echo "never ended: their tasks were cancelled, ran out of time or lost their node; submit again"
    fi
    echo "logs: $out/<name>.log for each product; Slurm's in $run/logs/"
    [ "$ok" -eq "$total" ]
}

# ------------------------------------------------------------ submitting

# The words of a command, quoted so that the line can be pasted into bash.
quote_words() {
    local w out=''
    for w in "$@"; do
        out+=" $(printf '%q' "$w")"
    done
    printf '%s' "${out# }"
}

submit() {
    local list='' null=0 base_opt='' name_glob='*VORNEDFTS*.h5' tool=${FTS_CAM_DUMP_ALL:-fts_cam_dump_all}
    local batch=100 throttle=20 force=0 wait=0 dry=0 prepare_only='' want=0
    local sbatch_opts=() args=()

    while [ $# -gt 0 ]; do
        case $1 in
        --list) list=${2?--list needs a file}; shift 2 ;;
        -0 | --null) null=1; shift ;;
        --base) base_opt=${2?--base needs a folder}; shift 2 ;;
        --name) name_glob=${2?--name needs a pattern}; shift 2 ;;
        --tool) tool=${2?--tool needs a path}; shift 2 ;;
        --batch) batch=${2?--batch needs a number}; shift 2 ;;
        --throttle) throttle=${2?--throttle needs a number}; shift 2 ;;
        --force) force=1; shift ;;
        --wait) wait=1; shift ;;
        --dry-run) dry=1; shift ;;
        --prepare) prepare_only=${2?--prepare needs a folder}; want=${3?--prepare needs a number of tasks}; shift 3 ;;
        --) shift; sbatch_opts=("$@"); break ;;
        -h | --help) usage; exit 0 ;;
        -*) die "unknown option $1 (see --help)" ;;
        *) args+=("$1"); shift ;;
        esac
    done
    positive --batch "$batch"
    positive --throttle "$throttle"
    batch=$((10#$batch))
    throttle=$((10#$throttle))
    if [ -n "$prepare_only" ]; then
        positive --prepare "$want"
        want=$((10#$want))
    fi
    if [ -n "$list" ]; then
        [ ${#args[@]} -eq 1 ] || die "with --list, give only OUT_ROOT (see --help)"
        if ! [ -f "$list" ] || ! [ -r "$list" ]; then
            die "$(q "$list"): no such readable file"
        fi
        list=$(realpath -e -- "$list") || die "$(q "$list"): no such readable file"
    else
        [ ${#args[@]} -eq 2 ] || die "give FOLDER and OUT_ROOT (see --help)"
        [ -z "$base_opt" ] || die "--base goes with --list"
        [ "$null" -eq 0 ] || die "--null goes with --list"
        [ -d "${args[0]}" ] || die "$(q "${args[0]}"): no such folder"
    fi

    # The tool, as an absolute path, so that every task runs the same one.
    local found
    case $tool in
    */*) found=$(realpath -e -- "$tool" 2>/dev/null) || die "$(q "$tool"): no such file" ;;
    *) found=$(command -v -- "$tool") ||
        die "$tool not found on PATH; give fts_cam_dump_all with --tool PATH" ;;
    esac
    if [ "${found#/}" = "$found" ] || ! [ -f "$found" ] || ! [ -x "$found" ]; then
        die "$(q "$tool") is not an executable file"
    fi
    tool=$found
    if [ "$dry" -eq 0 ] && [ -z "$prepare_only" ]; then
        command -v sbatch >/dev/null || die "sbatch not found on PATH"
        [ "$wait" -eq 0 ] || command -v squeue >/dev/null || die "squeue not found on PATH; --wait needs it"
    fi

    # Nothing is made before the products are listed: a dry run makes
    # nothing at all.
    local out src base self
    out=$(realpath -m -- "${args[${#args[@]} - 1]}") || die "bad OUT_ROOT"
    self=$(realpath -e -- "$0") || die "cannot find $0"
    if [ -n "$list" ]; then
        base=$(realpath -m -s -- "${base_opt:-/}") || die "bad --base $(q "$base_opt")"
        base=${base%/}
    else
        src=$(realpath -e -- "${args[0]}") || die "cannot enter $(q "${args[0]}")"
        [ "$src" != "$out" ] || die "OUT_ROOT must be another folder than FOLDER"
        base=${src%/}
    fi

    local run=$prepare_only total todo tasks
    [ -n "$run" ] || run=$out/.slurm/$(date +%Y%m%dT%H%M%S)-$$
    prepare "$run" "$want"
    if [ "$todo" -eq 0 ]; then
        discard_run
        echo "nothing to submit: every product is extracted (see $out/status.txt)"
        # A pasted dry run's commands stop here.
        [ -z "$prepare_only" ]
        return
    fi
    if [ -n "$prepare_only" ]; then
        pending_run=
        return 0
    fi

    # The two jobs: the array, and the gathering once it has ended.  Their
    # names differ within the 8 characters squeue shows.
    local array_cmd gather_cmd
    array_cmd=(sbatch --parsable --job-name=fts_dump --array="0-$((tasks - 1))%$throttle" --ntasks=1
        --requeue --open-mode=append --output="$run/logs/task-%A_%a.out" "${sbatch_opts[@]}"
        "$self" --task "$run")
    gather_cmd=(sbatch --parsable --job-name=fts_gath --ntasks=1 --open-mode=append
        --output="$run/logs/gather-%j.out" "${sbatch_opts[@]}")
    if [ "$dry" -eq 1 ]; then
        local prep=("$self" --prepare "$run" "$tasks" --tool "$tool")
        [ "$force" -eq 0 ] || prep+=(--force)
        if [ -n "$list" ]; then
            prep+=(--list "$list")
            [ "$null" -eq 0 ] || prep+=(--null)
            prep+=(--base "${base:-/}" "$out")
        else
            prep+=(--name "$name_glob" "$src" "$out")
        fi
        echo "would submit an array of $tasks tasks of up to $batch products, at most $throttle at once," \
            "and a job that gathers their status; pasted, these commands do it:"
        echo "$(quote_words "${prep[@]}") &&"
        echo "array=\$($(quote_words "${array_cmd[@]}")) &&" \
            "echo \"\${array%%;*}\" >$(quote_words "$run/array") &&"
        echo "$(quote_words "${gather_cmd[@]}") --dependency=afterany:\${array%%;*}" \
            "$(quote_words "$self" --gather "$run")"
        return 0
    fi

    local array_id gather_id
    array_id=$("${array_cmd[@]}") || die "sbatch refused the job array"
    array_id=${array_id%%;*}
    pending_run=
    printf '%s\n' "$array_id" >"$run/array"
    ln -sfn -- "${run##*/}" "$out/.slurm/last" || echo "$prog: cannot link $(q "$out/.slurm/last")" >&2
    echo "job array $array_id: $tasks tasks of up to $batch products, at most $throttle at once"
    gather_id=$("${gather_cmd[@]}" --dependency="afterany:$array_id" "$self" --gather "$run") ||
        die "sbatch refused the gathering job; run $prog --gather $(q "$out") once the array has ended"
    gather_id=${gather_id%%;*}
    echo "gathering job $gather_id: writes $run/status.txt once the array has ended"
    echo "logs: $out/<name>.log for each product; Slurm's in $run/logs/"
    [ "$wait" -eq 1 ] || return 0

    # Waiting: Ctrl-C ends the wait, not the jobs.
    trap 'echo; echo "$prog: stopped waiting; jobs $array_id and $gather_id go on (scancel $array_id $gather_id cancels them)" >&2; exit 130' INT TERM
    echo "waiting for jobs $array_id and $gather_id to end (Ctrl-C stops waiting; the jobs go on)"
    # Until squeue knows neither job (a failure to reach the controller is
    # waited out).
    local left
    while left=$(squeue -h -j "$array_id,$gather_id" -o %i 2>&1) || [[ $left != *"Invalid job id"* ]]; do
        [ -n "$left" ] || break
        sleep 2
    done
    trap - INT TERM
    cat -- "$run/logs/gather-$gather_id.out" 2>/dev/null
    if ! [ -f "$run/status.txt" ]; then
        echo "$prog: the gathering job $gather_id wrote no $run/status.txt" >&2
        return 1
    fi
    ! grep -qv '^0 ' "$run/status.txt"
}

case ${1-} in
--task)
    [ $# -eq 2 ] || die "--task takes the submission's folder"
    run_task "$2"
    ;;
--gather)
    [ $# -eq 2 ] || die "--gather takes OUT_ROOT"
    gather "$2"
    ;;
*)
    submit "$@"
    ;;
esac
