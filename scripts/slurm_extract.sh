#!/usr/bin/env bash
# Extract the camera images of a whole archive of FTS Level-1B products on a
# Slurm cluster: one job array runs fts_cam_dump_all on every product, each
# array task on its share of them, and a job that depends on the array
# gathers what became of every product of the submission.  Run it on a
# login node; the output root must lie on a file system that the compute
# nodes share.
#
# What is to be done and what became of each product are what
# fts_cam_dump_all says (its --dry-run, its record and its logs): this
# script only splits the work, submits it and tells the result.  The same
# script is also what the jobs run: sbatch copies it to the node and starts
# it with --task (one array task) or --gather (the closing job).

set -uo pipefail

# Fixed: in a job, $0 is the copy sbatch made of the script.
prog=slurm_extract.sh

usage() {
    cat <<EOF
Usage: $prog [options] FOLDER OUT_ROOT [-- SBATCH_OPTION...]
       $prog [options] --list FILE OUT_ROOT [-- SBATCH_OPTION...]
       $prog --gather OUT_ROOT
       $prog --prepare SUBMISSION TASKS [options] (FOLDER | --list FILE) OUT_ROOT

Submits one Slurm job array that runs fts_cam_dump_all on every product
below FOLDER (as fts_cam_dump_all finds them: HDF5 files whose name holds
VORNEDFTS, at any depth), or named in FILE, each array task on its share of
them, and a job that runs once the array has ended and writes the
submission's status file, OUT_ROOT/.slurm/<submission>/status.txt: one
"<status> <product>" line per product ("pending" while its task has not
ended, "missing" where its run never ended).

fts_cam_dump_all writes a product's images to OUT_ROOT/<name>/, its log
to OUT_ROOT/<name>.log and its status to OUT_ROOT/status.txt, where <name>
is the product's path below FOLDER (or --base) less the extension.
Products it would skip (extracted before with status 0, unchanged since, or
being extracted by another run) are not submitted, so running the same
command again extracts only those that failed, never ended, changed or are
new.  Paths are taken as given, made absolute but with symbolic links left
as they are, in both forms, so that a folder and a list reached through the
same link name the same products.

Options:
  --list FILE      products named in FILE, one path a line, instead of a folder
  -0, --null       the lines of FILE are NUL-separated (as find -print0 writes)
  --base DIR       with --list: name outputs after the path below DIR
                   (default /, the whole path); every product must lie below it
  --name GLOB      with FOLDER: only files whose name matches GLOB (as
                   fts_cam_dump_all --name; may be given more than once)
  --exclude GLOB   with FOLDER: no file or folder whose name matches GLOB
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

Options after "--" go to sbatch for the array (partition, account, QOS,
time limit, memory: --partition=P --time=01:00:00 --mem=2G ...); of them,
the gathering job gets only --account, --partition, --qos and
--reservation.  --output and --error are refused: the logs are kept in
OUT_ROOT/.slurm/<submission>/logs/.  The array is given --signal=B:TERM@120
(unless a --signal is given): two minutes before its time limit a task's
fts_cam_dump_all starts no further product, ends those running, and records
what ended; a cancelled task (scancel) does the same.  A task runs as many
products at once as it has CPUs (--cpus-per-task), and needs memory for
that many.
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

# The words of a command, quoted so that the line can be pasted into bash.
quote_words() {
    local w out=''
    for w in "$@"; do
        out+=" $(printf '%q' "$w")"
    done
    printf '%s' "${out# }"
}

# What fts_cam_dump_all would do with the products of the submission (in
# the caller's variables: tool, out, base, force, and src with the --name
# and --exclude patterns in `walk`, or the list `listed`): its dry run's
# list, NUL-separated fields (action, last status, output name, product),
# on standard output; its own lines on standard error.  `format` is its
# --list-format.
dry_run() {
    local format=$1 opts
    opts=(-n --list-format="$format" --base "${base:-/}")
    [ "$force" -eq 0 ] || opts+=(--force)
    if [ -n "$listed" ]; then
        "$tool" "${opts[@]}" -0 --from "$listed" "$out"
    else
        "$tool" "${opts[@]}" "${walk[@]}" "$out" "$src"
    fi
}

# ------------------------------------------------------------ preparing

# prepare RUN TASKS: ask fts_cam_dump_all what it would do, and make the
# submission folder RUN with the products it would extract split into
# shares for the array tasks: TASKS of them, or as many as --batch and the
# cluster's limits give where TASKS is 0.  The folder is made in a
# temporary place and moved to RUN once complete; a dry run (dry=1), or a
# refusal, leaves nothing.  Sets total, todo, tasks and batch.
prepare() {
    local run=$1 want=$2 dir status
    [ ! -e "$run" ] || die "$run exists already"
    dir=$(mktemp -d "${TMPDIR:-/tmp}/slurm_extract.XXXXXX") || die "cannot make a temporary folder"
    pending_run=$dir
    mkdir -p -- "$dir/logs" "$dir/shares" || die "cannot create $dir"

    # The products to extract (NUL-separated, as fts_cam_dump_all names
    # them), and how many there are of each kind.  A run it would refuse
    # is refused; paths it cannot read are said and passed over.
    dry_run nul 2>"$dir/err" >"$dir/listing"
    status=$?
    grep -v '^fts_cam_dump_all: dry run: ' "$dir/err" >&2
    if grep -q '^fts_cam_dump_all: dry run: the run would be refused' "$dir/err" ||
        ! grep -q '^fts_cam_dump_all: dry run: ' "$dir/err"; then
        [ "$status" -ne 0 ] || die "fts_cam_dump_all said nothing of its dry run"
        die "nothing was submitted"
    fi
    local claimed
    read -r total todo claimed < <(cd -- "$dir" && awk 'BEGIN { RS = "\0"; ORS = "\0" }
        NR % 4 == 1 { action = $0 }
        NR % 4 == 0 && action != "pass" {
            n[action]++
            if (action == "extract") print > "all"
        }
        END { printf "%d %d %d\n", n["extract"] + n["skip"] + n["claimed"] + n["refuse"],
                  n["extract"], n["claimed"] }' listing) || die "cannot list the products"
    [ -f "$dir/all" ] || : >"$dir/all"
    rm -f -- "$dir/listing" "$dir/err"
    [ "$total" -gt 0 ] || die "no products found"
    echo "$total products, $((total - todo - claimed)) already extracted, $todo to extract"
    [ "$claimed" -eq 0 ] || echo "$claimed being extracted by another run, left to it"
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
    (cd -- "$dir" && split -t '\0' -l "$batch" -d -a "$width" all shares/) ||
        die "cannot split the products into shares"
    # The folder as the user's umask would make it (mktemp makes it private).
    chmod "$(printf '%o' $((0777 & ~$(umask))))" "$dir" || die "cannot set the mode of $dir"
    mkdir -p -- "$dots" && mv -T -- "$dir" "$run" || die "cannot create $run"
    pending_run=$run
    if [ -n "$prepare_only" ]; then
        ln -sfn -- "${run##*/}" "$dots/last" || die "cannot link $dots/last"
    fi
}

# ------------------------------------------------------------ an array task

# One array task: run fts_cam_dump_all on share SLURM_ARRAY_TASK_ID of the
# submission, as many products at once as the task has CPUs.  Its own
# record is what the task leaves: a stop (scancel, or the --signal before
# the time limit) is passed on to it and waited for, so that it records
# what ended before it ends.  A task started again (requeued after losing
# its node) takes over the claims its earlier attempt left.  Once the
# gathering job has run (a task requeued later), the task gathers again.
# Ends with fts_cam_dump_all's status: not 0 when a product failed, so that
# Slurm shows which tasks had failures.
run_task() {
    local run=$1 out base tool width force id attempt share pid rc sig
    # shellcheck source=/dev/null
    . "$run/config" || die "cannot read $run/config"
    id=${SLURM_ARRAY_TASK_ID:?not run as a Slurm array task}
    attempt=${SLURM_RESTART_COUNT:-0}
    printf -v share '%s/shares/%0*d' "$run" "$width" "$id"
    [ -s "$run/array" ] || printf '%s\n' "${SLURM_ARRAY_JOB_ID-}" >"$run/array"
    echo "$prog: task $id, attempt $((attempt + 1)), on $(uname -n)"
    if ! [ -f "$share" ]; then
        echo "$prog: task $id has no products"
        return 0
    fi
    local opts=(--base "${base:-/}" -0 --from "$share")
    [ "$force" -eq 0 ] || opts+=(--force)
    case ${SLURM_CPUS_ON_NODE-} in
    '' | *[!0-9]*) ;;
    *) opts+=(-j "$((SLURM_CPUS_ON_NODE > 1024 ? 1024 : SLURM_CPUS_ON_NODE))") ;;
    esac
    [ "$attempt" -eq 0 ] || opts+=(--take-over)
    "$tool" "${opts[@]}" "$out" &
    pid=$!
    # Passed on: a command started in the background ignores SIGINT, so
    # that one goes on as SIGTERM.
    # shellcheck disable=SC2064
    trap "kill -TERM $pid 2>/dev/null" TERM INT
    for sig in USR1 USR2 HUP; do
        # shellcheck disable=SC2064
        trap "kill -$sig $pid 2>/dev/null" "$sig"
    done
    # A signal ends the wait, not the command: wait again until it ends.
    while :; do
        wait "$pid"
        rc=$?
        kill -0 "$pid" 2>/dev/null || break
    done
    trap - TERM INT USR1 USR2 HUP
    if [ -f "$run/status.txt" ]; then
        gather "$run" >/dev/null || true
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
        die "$arg: no submission found (no .slurm/last/config)"
    fi
}

# Write the submission's status file, RUN/status.txt (whole, by rename):
# one line per product in name order, "<status> <product>" as the record of
# fts_cam_dump_all says it ended, "pending" where its task is queued or
# running (or another run is extracting it), "missing" where its task
# ended without the product's run ending.  Say what became of them, each
# failure by the line of its log that names its cause, and where the logs
# are; fail unless every product was extracted.
gather() {
    local run out base tool width force array='' queued='' states=''
    run=$(find_run "$1") || exit 2
    # shellcheck source=/dev/null
    . "$run/config" || die "cannot read $run/config"
    # Named by the folder it has, which later submissions keep.
    [ "${run##*/}" != last ] || run=$out/.slurm/$(readlink -- "$run")
    [ ! -s "$run/array" ] || IFS= read -r array <"$run/array"
    if [ -n "$array" ]; then
        queued=$(squeue -h -r -j "$array" -o %K 2>/dev/null | tr '\n' ' ')
        # How each task ended, where accounting knows (OUT_OF_MEMORY,
        # TIMEOUT, CANCELLED ...).
        states=$(sacct -n -P -X -j "$array" -o JobID,State 2>/dev/null | tr '\n' ' ')
    fi

    # What fts_cam_dump_all's record says of each product of the
    # submission: its dry run, as fields (for the names' bytes) and as
    # tab-separated lines (for the names as status.txt writes them).
    local listed=$run/all src='' walk=() new tmp counts
    # What ended, whatever the submission was asked to do again.
    force=0
    new=status.txt.$(uname -n).$$
    tmp=$run/gather.$(uname -n).$$
    mkdir -p -- "$tmp" || die "cannot write in $run"
    if ! dry_run nul >"$tmp/fields" 2>"$tmp/err" || ! dry_run tsv >"$tmp/lines" 2>>"$tmp/err"; then
        cat "$tmp/err" >&2
        rm -rf -- "$tmp"
        die "fts_cam_dump_all cannot read the record of $out"
    fi
    counts=$(cd -- "$tmp" && OUT=$out QUEUED=" $queued" STATES=" $states" ARRAY=$array \
        SHARES=$run/shares NEW=$run/$new awk '
        # The line of the log at PATH that names its cause: its last
        # "[ERROR] " line but the two every failure ends with.
        function cause(path,   line, found) {
            found = ""
            while ((getline line < path) > 0)
                if (line ~ /^\[ERROR\] / && line != "[ERROR] read_fts_dataset() failure." &&
                    line != "[ERROR] mainProc_FTS() failed.") found = line
            close(path)
            return found
        }
        BEGIN {
            # Paths by the environment: as they are (awk -v would read
            # backslashes as escapes), and to the shell never as code.
            shares = ENVIRON["SHARES"]
            new = ENVIRON["NEW"]
            # Which task each product was given to.
            cmd = "cd -- \"$SHARES\" && ls"
            while ((cmd | getline share) > 0) {
                RS = "\0"
                while ((getline p < (shares "/" share)) > 0) task[p] = share + 0
                close(shares "/" share)
                RS = "\n"
            }
            close(cmd)
            RS = "\0"
            n = 0
            while ((getline field < "fields") > 0) {
                k = n % 4
                if (k == 0) action[int(n / 4)] = field
                else if (k == 1) status[int(n / 4)] = field
                else if (k == 2) outn[int(n / 4)] = field
                else product[int(n / 4)] = field
                n++
            }
            RS = "\n"
            count = int(n / 4)
            for (i = 0; i < count; i++) {
                getline line < "lines"
                split(line, f, "\t")
                quoted = f[4]
                a = action[i]
                s = status[i]
                t = task[product[i]]
                state = ""
                if (ENVIRON["ARRAY"] != "" && match(ENVIRON["STATES"], " " ENVIRON["ARRAY"] "_" t "\\|[A-Z_]+")) {
                    state = substr(ENVIRON["STATES"], RSTART, RLENGTH)
                    sub(/.*\|/, "", state)
                }
                if (a == "skip") { print "0 " quoted > new; ok++; continue }
                if (a == "claimed" || (s == "-" && index(ENVIRON["QUEUED"], " " t " "))) {
                    print "pending " quoted > new; pending++; continue
                }
                if (a == "pass") { print "missing " quoted > new; gone++; continue }
                if (s == "-" || s == "0") {
                    print "missing " quoted > new
                    if (state == "OUT_OF_MEMORY") oom++
                    else if (state == "TIMEOUT" || state ~ /^CANCELLED/) stopped++
                    else missing++
                    continue
                }
                print s " " quoted > new
                why = cause(ENVIRON["OUT"] "/" outn[i] ".log")
                if (why ~ /^\[ERROR\] the run needed more than [0-9]+ MiB of memory/) { memory++; kind = "memory" }
                else if (why ~ /^\[ERROR\] the run was ended by signal (15|10|12|2|1) /) { stopped++; kind = "stopped" }
                else if (why ~ /^\[ERROR\] the run was ended by signal 9 /) {
                    if (state == "OUT_OF_MEMORY") oom++; else killed++
                    kind = "killed"
                } else { failed++; kind = "failed" }
                if (shown[kind]++ < 5) printf "%s: %s: %s\n", kind, quoted, why == "" ? "status " s : why > "/dev/stderr"
            }
            printf "%d %d %d %d %d %d %d %d %d %d\n", count, ok, failed, memory, killed, oom, stopped,
                pending, missing, gone
        }' 2>"$tmp/failures") && mv -f -- "$run/$new" "$run/status.txt" || {
        cat "$tmp/failures" >&2
        rm -rf -- "$tmp" "$run/$new"
        die "cannot write $run/status.txt"
    }

    local total ok failed memory killed oom stopped pending missing gone
    read -r total ok failed memory killed oom stopped pending missing gone <<<"$counts"
    local summary="$run/status.txt: $total products: $ok extracted"
    [ "$failed" -eq 0 ] || summary+=", $failed failed"
    [ "$memory" -eq 0 ] || summary+=", $memory needed more memory than a product may take"
    [ "$((killed + oom))" -eq 0 ] || summary+=", $((killed + oom)) killed by SIGKILL"
    [ "$stopped" -eq 0 ] || summary+=", $stopped cancelled or out of time"
    [ "$pending" -eq 0 ] || summary+=", $pending pending"
    [ "$((missing + gone))" -eq 0 ] || summary+=", $((missing + gone)) never ended"
    echo "$summary"
    sed 's/^[a-z]*: /  /' "$tmp/failures"
    rm -rf -- "$tmp"
    if [ "$failed" -gt 0 ]; then
        echo "failed: the products themselves (each log's last [ERROR] line, as above, says why)"
    fi
    if [ "$memory" -gt 0 ]; then
        echo "needed more memory than a product may take: the products themselves (malformed); more memory for the task does not help"
    fi
    if [ "$oom" -gt 0 ]; then
        echo "killed by SIGKILL: their tasks ran out of memory (OUT_OF_MEMORY); submit again asking for more (-- --mem=...)"
    elif [ "$killed" -gt 0 ]; then
        echo "killed by SIGKILL: most likely their task's memory ran out; submit again asking for more (-- --mem=...)"
    fi
    if [ "$stopped" -gt 0 ]; then
        echo "cancelled or out of time: submit again; what ended is kept (-- --time=... for more time)"
    fi
    if [ "$pending" -gt 0 ]; then
        echo "pending: their array tasks are queued or running; gather again once they have ended"
    fi
    if [ "$missing" -gt 0 ] || [ "$gone" -gt 0 ]; then
        echo "never ended: their tasks were cancelled, ran out of time or lost their node, or the products are gone; submit again"
    fi
    echo "logs: $out/<name>.log for each product; Slurm's in $run/logs/"
    [ "$ok" -eq "$total" ]
}

# ------------------------------------------------------------ submitting

# The jobs of the last submission still queued or running, as squeue
# names them (array tasks folded), or nothing.
last_jobs() {
    local last=$1/.slurm/last array=
    [ -s "$last/array" ] || return 0
    IFS= read -r array <"$last/array"
    [ -n "$array" ] || return 0
    squeue -h -j "$array" -o %i 2>/dev/null | tr '\n' ' '
}

submit() {
    local listed='' list='' null=0 base_opt='' tool=${FTS_CAM_DUMP_ALL:-fts_cam_dump_all}
    local batch=100 throttle=20 force=0 wait=0 dry=0 prepare_only='' want=0
    local sbatch_opts=() gather_opts=() walk=() args=() signal=0 o

    while [ $# -gt 0 ]; do
        case $1 in
        --list) list=${2?--list needs a file}; shift 2 ;;
        -0 | --null) null=1; shift ;;
        --base) base_opt=${2?--base needs a folder}; shift 2 ;;
        --name) walk+=(--name "${2?--name needs a pattern}"); shift 2 ;;
        --exclude) walk+=(--exclude "${2?--exclude needs a pattern}"); shift 2 ;;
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
    # The options for sbatch: the gathering job takes those that say where
    # and as whom it runs; the logs are the recipe's.
    for o in "${sbatch_opts[@]}"; do
        case $o in
        --output | --output=* | -o* | --error | --error=* | -e*)
            die "give no $o: the logs are kept in OUT_ROOT/.slurm/<submission>/logs/" ;;
        --signal | --signal=*) signal=1 ;;
        --account=* | --partition=* | --qos=* | --reservation=*) gather_opts+=("$o") ;;
        esac
    done
    [ "$signal" -eq 1 ] || sbatch_opts=(--signal=B:TERM@120 "${sbatch_opts[@]}")
    if [ -n "$list" ]; then
        [ ${#args[@]} -eq 1 ] || die "with --list, give only OUT_ROOT (see --help)"
        [ ${#walk[@]} -eq 0 ] || die "--name and --exclude go with FOLDER"
        if ! [ -f "$list" ] || ! [ -r "$list" ]; then
            die "$list: no such readable file"
        fi
    else
        [ ${#args[@]} -eq 2 ] || die "give FOLDER and OUT_ROOT (see --help)"
        [ -z "$base_opt" ] || die "--base goes with --list"
        [ "$null" -eq 0 ] || die "--null goes with --list"
        [ -d "${args[0]}" ] || die "${args[0]}: no such folder"
    fi

    # The tool, as an absolute path, so that every task runs the same one.
    local found
    case $tool in
    */*) found=$(realpath -e -- "$tool" 2>/dev/null) || die "$tool: no such file" ;;
    *) found=$(command -v -- "$tool") ||
        die "$tool not found on PATH; give fts_cam_dump_all with --tool PATH" ;;
    esac
    if [ "${found#/}" = "$found" ] || ! [ -f "$found" ] || ! [ -x "$found" ]; then
        die "$tool is not an executable file"
    fi
    tool=$found
    if [ "$dry" -eq 0 ] && [ -z "$prepare_only" ]; then
        command -v sbatch >/dev/null || die "sbatch not found on PATH"
        [ "$wait" -eq 0 ] || command -v squeue >/dev/null || die "squeue not found on PATH; --wait needs it"
    fi

    # Paths made absolute with symbolic links left as they are: "." and
    # ".." as written, so that names stay what the user gave and a folder
    # and a list reached through one link name the same products.
    local out src base self
    out=$(realpath -m -s -- "${args[${#args[@]} - 1]}") || die "bad OUT_ROOT"
    self=$(realpath -e -- "$0") || die "cannot find $0"
    if [ -n "$list" ]; then
        base=$(realpath -m -s -- "${base_opt:-/}") || die "bad --base $base_opt"
        base=${base%/}
    else
        src=$(realpath -m -s -- "${args[0]}") || die "cannot enter ${args[0]}"
        [ "$src" != "$out" ] || die "OUT_ROOT must be another folder than FOLDER"
        base=${src%/}
    fi

    # A submission whose jobs are still queued or running: this one skips
    # what that one has ended, but both may run the rest.
    local busy
    busy=$(last_jobs "$out")
    [ -z "$busy" ] || echo "$prog: the last submission on $out still has jobs queued or running: $busy" >&2

    local run=$prepare_only total todo tasks listing_dir
    [ -n "$run" ] || run=$out/.slurm/$(date +%Y%m%dT%H%M%S)-$$
    if [ -n "$list" ]; then
        # The list's paths made absolute (as above), NUL-separated, for the
        # dry run; in a folder of its own, gone with it.
        listing_dir=$(mktemp -d "${TMPDIR:-/tmp}/slurm_extract.XXXXXX") || die "cannot make a temporary folder"
        local sep='\n'
        [ "$null" -eq 0 ] || sep='\0'
        tr "$sep" '\0' <"$list" | { grep -zv '^$' || true; } |
            xargs -0 -r realpath -z -m -s -- >"$listing_dir/list" || {
            rm -rf -- "$listing_dir"
            die "cannot read the products named in $list"
        }
        listed=$listing_dir/list
    fi
    prepare "$run" "$want"
    [ -z "$listed" ] || rm -rf -- "$listing_dir"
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
        --output="$run/logs/gather-%j.out" "${gather_opts[@]}")
    if [ "$dry" -eq 1 ]; then
        local prep=("$self" --prepare "$run" "$tasks" --tool "$tool")
        [ "$force" -eq 0 ] || prep+=(--force)
        if [ -n "$list" ]; then
            prep+=(--list "$(realpath -m -s -- "$list")")
            [ "$null" -eq 0 ] || prep+=(--null)
            prep+=(--base "${base:-/}" "$out")
        else
            prep+=("${walk[@]}" "$src" "$out")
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
    ln -sfn -- "${run##*/}" "$out/.slurm/last" || echo "$prog: cannot link $out/.slurm/last" >&2
    echo "job array $array_id: $tasks tasks of up to $batch products, at most $throttle at once"
    gather_id=$("${gather_cmd[@]}" --dependency="afterany:$array_id" "$self" --gather "$run") ||
        die "sbatch refused the gathering job; run $prog --gather $out once the array has ended"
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
