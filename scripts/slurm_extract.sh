#!/usr/bin/env bash
# Extract the camera images of a whole archive of FTS Level-1B products on a
# Slurm cluster: one job array runs fts_cam_dump on every product, a batch of
# products per array task, and a job that depends on the array gathers every
# product's status into one sorted file.  Run it on a login node; the output
# root must lie on a file system that the compute nodes share.
#
# The same script is also what the jobs run: sbatch copies it to the node and
# starts it with --task (one array task) or --gather (the closing job).

set -uo pipefail

prog=${0##*/}

usage() {
    cat <<EOF
Usage: $prog [options] FOLDER OUT_ROOT [-- SBATCH_OPTION...]
       $prog [options] --list FILE OUT_ROOT [-- SBATCH_OPTION...]
       $prog --gather OUT_ROOT

Submits one Slurm job array that runs fts_cam_dump on every product found
below FOLDER (files whose name matches --name, at any depth), or on every
product named in FILE (one path a line), and a job that runs once the array
has ended and writes OUT_ROOT/status.txt: one "<status> <product>" line per
product, sorted by product ("missing" where no run finished).

A product's images go to OUT_ROOT/<name>/, the tool's output to
OUT_ROOT/<name>.log and its status line to OUT_ROOT/<name>.status, where
<name> is the product's path relative to FOLDER (or to --base), without
".h5": products of the same file name in different folders stay apart.
Products already extracted with status 0 are skipped, so running the same
command again extracts only those that failed or never ran.

Options:
  --list FILE      products named in FILE, one path a line, instead of a folder
  --base DIR       with --list: name outputs after the path relative to DIR
                   (default /, the whole path); every product must lie below it
  --name GLOB      file names to look for below FOLDER (default *VORNEDFTS*.h5)
  --tool PATH      the fts_cam_dump to run (default: \$FTS_CAM_DUMP, else the
                   one on PATH); the compute nodes must reach the same path
  --batch N        products per array task (default 10; raised where the array
                   would exceed the cluster's MaxArraySize)
  --throttle N     array tasks running at once, sbatch's %N (default 20)
  --force          extract again the products already extracted with status 0
  --wait           wait until the gather job has ended; exit 0 only if every
                   product was extracted
  --dry-run        say what would be submitted, submit nothing
  --gather OUT_ROOT  write OUT_ROOT/status.txt again from the last submission
  -h, --help       this text

Options after "--" go to sbatch for both jobs (partition, account, time
limit, memory: --partition=P --time=1:00:00 --mem=4G ...).  Job logs:
OUT_ROOT/.slurm/<submission>/logs/.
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
        rmdir -- "${pending_run%/*}" 2>/dev/null
        pending_run=
    fi
}

# The output name of a product, left in NAME: its path relative to the base
# folder, less a final ".h5".  The base is stored without its trailing "/"
# ("" for /).  No subshell: it runs once per product of an archive.
output_name() {
    local base=$1 product=$2 rel
    rel=${product#"$base"/}
    name=${rel%.h5}
}

# A product counts as extracted when its status file says status 0 for this
# very product and its image folder exists.
is_extracted() {
    local out=$1 name=$2 product=$3 line
    [ -d "$out/$name" ] && [ -f "$out/$name.status" ] || return 1
    IFS= read -r line <"$out/$name.status" || return 1
    [ "$line" = "0 $product" ]
}

# One array task: extract the products of batch SLURM_ARRAY_TASK_ID of the
# submission's to-do list.  A product's status file is removed before its
# run and written (whole, by rename) after it, so that a task killed halfway
# leaves no status and the product counts as missing.
run_task() {
    local run=$1 out base tool batch id first last product name dir status
    local failed=0

    # shellcheck source=/dev/null
    . "$run/config" || die "cannot read $run/config"
    id=${SLURM_ARRAY_TASK_ID:?not run as a Slurm array task}
    first=$((id * batch + 1))
    last=$((first + batch - 1))
    while IFS= read -r product; do
        output_name "$base" "$product"
        dir=$out/$name
        rm -f "$dir.status"
        if ! mkdir -p "$dir"; then
            echo "$prog: cannot create $dir; $product not extracted" >&2
            failed=1
            continue
        fi
        "$tool" "$product" "$dir" >"$dir.log" 2>&1
        status=$?
        if ! { printf '%s %s\n' "$status" "$product" >"$dir.status.tmp" &&
            mv -f "$dir.status.tmp" "$dir.status"; }; then
            echo "$prog: cannot record the status of $product" >&2
            failed=1
        fi
        echo "$status $product"
    done < <(sed -n "${first},${last}p" "$run/todo")
    return "$failed"
}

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

# Gather the status of every product of a submission into OUT_ROOT/status.txt
# (written whole, by rename), sorted by product; say how many failed.  Fails
# when any product failed or has no status.
gather() {
    local run out base product name line ok=0 bad=0 missing=0 total
    run=$(find_run "$1") || exit 2
    # shellcheck source=/dev/null
    . "$run/config" || die "cannot read $run/config"
    while IFS= read -r product; do
        output_name "$base" "$product"
        line=
        if [ -f "$out/$name.status" ]; then
            IFS= read -r line <"$out/$name.status"
        fi
        if [ "${line#* }" = "$product" ] && [ -n "$line" ]; then
            printf '%s\n' "$line"
        else
            printf 'missing %s\n' "$product"
        fi
    done <"$run/all" | LC_ALL=C sort -k 2 >"$out/status.txt.tmp" ||
        die "cannot write $out/status.txt.tmp"
    mv -f "$out/status.txt.tmp" "$out/status.txt" || die "cannot write $out/status.txt"
    total=$(wc -l <"$out/status.txt")
    ok=$(grep -c '^0 ' "$out/status.txt")
    missing=$(grep -c '^missing ' "$out/status.txt")
    bad=$((total - ok - missing))
    echo "$out/status.txt: $total products, $ok extracted, $bad failed, $missing not run"
    [ "$ok" -eq "$total" ]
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

# Check a number option: a whole number of at least 1.
positive() {
    case $2 in
    '' | *[!0-9]*) die "$1 needs a whole number of at least 1, not '$2'" ;;
    esac
    [ "$((10#$2))" -ge 1 ] || die "$1 needs a whole number of at least 1, not '$2'"
}

submit() {
    local list='' base_opt='' name_glob='*VORNEDFTS*.h5' tool=${FTS_CAM_DUMP:-fts_cam_dump}
    local batch=10 throttle=20 force=0 wait=0 dry=0
    local sbatch_opts=() args=()

    while [ $# -gt 0 ]; do
        case $1 in
        --list) list=${2?--list needs a file}; shift 2 ;;
        --base) base_opt=${2?--base needs a folder}; shift 2 ;;
        --name) name_glob=${2?--name needs a pattern}; shift 2 ;;
        --tool) tool=${2?--tool needs a path}; shift 2 ;;
        --batch) batch=${2?--batch needs a number}; shift 2 ;;
        --throttle) throttle=${2?--throttle needs a number}; shift 2 ;;
        --force) force=1; shift ;;
        --wait) wait=1; shift ;;
        --dry-run) dry=1; shift ;;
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
    if [ -n "$list" ]; then
        [ ${#args[@]} -eq 1 ] || die "with --list, give only OUT_ROOT (see --help)"
        if ! [ -f "$list" ] || ! [ -r "$list" ]; then
            die "$list: no such readable file"
        fi
    else
        [ ${#args[@]} -eq 2 ] || die "give FOLDER and OUT_ROOT (see --help)"
        [ -z "$base_opt" ] || die "--base goes with --list"
        [ -d "${args[0]}" ] || die "${args[0]}: no such folder"
    fi

    # The tool, as an absolute path, so that every task runs the same one.
    local found
    case $tool in
    */*) found=$(realpath -e -- "$tool" 2>/dev/null) || die "$tool: no such file" ;;
    *) found=$(command -v -- "$tool") || die "$tool not found on PATH; give fts_cam_dump with --tool PATH" ;;
    esac
    if [ "${found#/}" = "$found" ] || ! [ -f "$found" ] || ! [ -x "$found" ]; then
        die "$tool is not an executable file"
    fi
    tool=$found
    if [ "$dry" -eq 0 ]; then
        command -v sbatch >/dev/null || die "sbatch not found on PATH"
    fi

    local out src base self
    out=${args[${#args[@]} - 1]}
    mkdir -p -- "$out" || die "cannot create $out"
    out=$(cd -- "$out" && pwd -P) || die "cannot enter $out"
    self=$(cd -- "$(dirname -- "$0")" && pwd -P)/${0##*/}

    # The products, one absolute path a line, sorted.
    local run products p name
    run=$out/.slurm/$(date +%Y%m%dT%H%M%S)-$$
    mkdir -p -- "$run/logs" || die "cannot create $run"
    pending_run=$run
    products=$run/all
    if [ -n "$list" ]; then
        base=$(realpath -m -s -- "${base_opt:-/}") || die "bad --base $base_opt"
        base=${base%/}
        # Absolute, with "." and ".." resolved as written (symbolic links
        # are left as they are), so that names stay below the output root.
        { grep -v '^$' "$list" || true; } | xargs -r -d '\n' realpath -m -s -- | LC_ALL=C sort -u >"$products" ||
            die "cannot read the products named in $list"
        local outside
        outside=$(BASE=$base/ awk 'index($0, ENVIRON["BASE"]) != 1 { print; exit }' "$products")
        [ -z "$outside" ] || die "$outside lies outside ${base:-/}"
    else
        src=$(cd -- "${args[0]}" && pwd -P) || die "cannot enter ${args[0]}"
        [ "$src" != "$out" ] || die "OUT_ROOT must be another folder than FOLDER"
        base=${src%/}
        # A newline in a product's path would split its line in two.
        local nl
        nl=$(find "$src" -path "$out" -prune -o -name "$name_glob" -xtype f -name $'*\n*' -print -quit)
        [ -z "$nl" ] || die "a product's path holds a newline: $(printf '%q' "$nl")"
        find "$src" -path "$out" -prune -o -name "$name_glob" -xtype f -print |
            LC_ALL=C sort >"$products" || die "cannot list the products below $src"
    fi

    # Two products must not share an output name (a.h5 and a, say).
    local dups
    dups=$(while IFS= read -r p; do output_name "$base" "$p"; printf '%s\n' "$name"; done <"$products" |
        LC_ALL=C sort | uniq -d | head -n 5)
    [ -z "$dups" ] || die "products share the output name(s): $dups"

    # The products still to extract.
    local total todo=0
    total=$(wc -l <"$products")
    while IFS= read -r p; do
        output_name "$base" "$p"
        if [ "$force" -eq 1 ] || ! is_extracted "$out" "$name" "$p"; then
            printf '%s\n' "$p"
        fi
    done <"$products" >"$run/todo"
    todo=$(wc -l <"$run/todo")
    {
        printf 'out=%q\n' "$out"
        printf 'base=%q\n' "$base"
        printf 'tool=%q\n' "$tool"
    } >"$run/config"
    if [ "$total" -eq 0 ]; then
        die "no products found"
    fi
    echo "$total products, $((total - todo)) already extracted, $todo to extract"
    if [ "$todo" -eq 0 ]; then
        if [ "$dry" -eq 1 ]; then
            discard_run
            echo "nothing to submit"
            return 0
        fi
        pending_run=
        ln -sfn -- "${run##*/}" "$out/.slurm/last"
        gather "$run"
        return
    fi

    # Batches small enough to fit the array into the cluster's limit.
    local max tasks
    max=$(max_array_size)
    if [ $(((todo + batch - 1) / batch)) -gt "$max" ]; then
        batch=$(((todo + max - 1) / max))
        echo "batches of $batch products, to stay within MaxArraySize=$max"
    fi
    printf 'batch=%q\n' "$batch" >>"$run/config"
    tasks=$(((todo + batch - 1) / batch))

    local array_cmd gather_cmd
    array_cmd=(sbatch --parsable --job-name=fts_cam_dump --array="0-$((tasks - 1))%$throttle"
        --ntasks=1 --output="$run/logs/task-%A_%a.out" "${sbatch_opts[@]}" "$self" --task "$run")
    gather_cmd=(sbatch --parsable --job-name=fts_cam_dump_gather --ntasks=1
        --output="$run/logs/gather-%j.out" "${sbatch_opts[@]}")
    if [ "$dry" -eq 1 ]; then
        echo "would submit $tasks array tasks of up to $batch products:"
        printf ' %q' "${array_cmd[@]}"
        echo
        echo "and the status gathering:"
        printf ' %q' "${gather_cmd[@]}" --dependency=afterany:JOBID "$self" --gather "$run"
        echo
        discard_run
        return 0
    fi

    local array_id gather_id
    array_id=$("${array_cmd[@]}") || die "sbatch refused the job array"
    array_id=${array_id%%;*}
    pending_run=
    ln -sfn -- "${run##*/}" "$out/.slurm/last"
    echo "job array $array_id: $tasks task(s) of up to $batch products, at most $throttle at once"
    gather_cmd+=(--dependency="afterany:$array_id")
    if [ "$wait" -eq 0 ]; then
        gather_id=$("${gather_cmd[@]}" "$self" --gather "$run") || die "sbatch refused the gather job; run $prog --gather $out once the array has ended"
        echo "gather job ${gather_id%%;*}: writes $out/status.txt when the array has ended"
        return 0
    fi
    echo "waiting for the array and the gather job"
    "${gather_cmd[@]}" --wait "$self" --gather "$run" >/dev/null
    local rc=$?
    cat "$run"/logs/gather-*.out 2>/dev/null
    return "$rc"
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
