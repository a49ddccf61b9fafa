#!/usr/bin/env bash
# scripts/slurm_extract.sh on a real Slurm cluster of one node, started here
# for the test: munged, slurmctld and slurmd run as root from a private
# folder (their own munge key, slurm.conf, free ports, state and logs) and
# are stopped by their process ids on every way out.  The node declares its
# memory, so that the README's example options (--time, --mem) are the ones
# submitted.
#
# Without the cluster: refused input, each with its exact message and
# nothing made; a dry run that makes nothing; batches fitted to
# MaxArraySize and to a per-user limit of queued jobs (sacctmgr, squeue and
# scontrol stood in for).
#
# On the cluster, a folder of sample products (one broken, one with spaces
# in its name, one with a newline, quotes and a dollar sign, one of the same
# name in a subfolder, one without points, a checksum file beside one):
# - the dry run's commands, pasted, extract it: every image against the
#   ones the sample maker encoded, the status files, Slurm's own view of
#   the task that had a failure, and the gathering job's summary naming the
#   failure by its log's line; a task requeued after the gathering gathers
#   again;
# - a task cancelled mid-run (scancel), and one that meets its time limit
#   while a product runs: what ended is kept, a product stopped is told as
#   cancelled or out of time, and a submission again extracts only what
#   had not ended;
# - a product that would take all memory, under --mem: told as the
#   product's fault, not the task's;
# - two submissions at once: the second is warned of the first's jobs and
#   extracts nothing the first ended or is extracting;
# - the same archive through a symbolic link, as a folder and as a list:
#   the same names, nothing extracted twice;
# - --wait with a NUL-separated list, and --wait stopped by Ctrl-C.
# A worker is held, where a row needs it to run on, by the library the
# command's own tests preload (tests/hold_worker.cpp).
#
# Needs root (the daemons run jobs as their users), and Slurm and munge
# installed (scripts/test.sh installs them; the test fails naming a missing
# one).  Exits 77 (skipped) when not root, or on a system that cannot run
# slurmd (no cgroup file system) or munge (a root folder closed to others).
#
# Usage: slurm_extract_test.sh SOURCE_DIR FTS_CAM_DUMP_ALL FTS_MAKE_SAMPLE HOLD_WORKER_LIB
set -euo pipefail

source=$1
tool=$2
maker=$3
hold_lib=$4
recipe=$source/scripts/slurm_extract.sh
p=slurm_extract.sh

if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: starting slurmd and munged needs root"
    exit 77
fi
# slurmd needs a cgroup file system, and munge's installation a root folder
# that its own user can enter: a booted machine has both, a bare chroot may
# lack them.
if ! awk '$2 == "/sys/fs/cgroup" { found = 1 } END { exit !found }' /proc/self/mounts; then
    echo "SKIP: nothing is mounted on /sys/fs/cgroup (a chroot?), so slurmd cannot start"
    exit 77
fi
case $(stat -c %A /) in
*x) ;;
*)
    echo "SKIP: / is closed to other users (mode $(stat -c %a /)), so munge cannot be installed"
    exit 77
    ;;
esac
# shellcheck source=scripts/packages.sh
. "$source/scripts/packages.sh"
require_packages slurmctld slurmd slurm-client munge

tmp=$(mktemp -d "${TMPDIR:-/tmp}/fts_slurm_XXXXXX")
# munged wants every folder above its socket open to all.
chmod 755 "$tmp"
cluster=$tmp/cluster
mkdir -p "$cluster/state" "$cluster/spool"
daemons=()
live_fd=

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Whether a file was written again is told by a mark put on it beforehand:
# a modification time, to the nanosecond, that no run writes.  (Neither an
# inode number, which the file system gives again once a file is removed,
# nor a time in whole seconds can tell it.)
mark=1000000000.123456789
mark_files() {
    touch -m -d "@$mark" -- "$@"
}
# Print those of the files given that still carry the mark, one per line.
marked() {
    local f
    for f; do
        [ "$(stat -c %.9Y -- "$f")" != "$mark" ] || echo "$f"
    done
}

# Print the cluster's logs; for a failed run.
show_logs() {
    local f
    for f in "$cluster"/*.log "$tmp"/out*/.slurm/*/logs/*; do
        [ -f "$f" ] || continue
        echo "--- $f" >&2
        tail -n 30 "$f" >&2
    done
}

# Cancel the jobs still known to the controller, stop the daemons (newest
# first) by their process ids, and remove the work folder.
cleanup() {
    local rc=$? i pid n ids
    trap - EXIT
    if [ "$rc" -ne 0 ]; then
        show_logs
    fi
    if [ ${#daemons[@]} -eq 3 ] && kill -0 "${daemons[1]}" 2>/dev/null; then
        ids=$(squeue -h -o %i 2>/dev/null || true)
        if [ -n "$ids" ]; then
            # shellcheck disable=SC2086
            scancel $ids 2>/dev/null || true
            for n in $(seq 20); do
                [ -z "$(squeue -h -o %i 2>/dev/null)" ] && break
                sleep 0.5
            done
        fi
    fi
    for ((i = ${#daemons[@]} - 1; i >= 0; i--)); do
        pid=${daemons[i]}
        kill "$pid" 2>/dev/null || continue
        for n in $(seq 50); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.2
        done
        kill -9 "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$tmp"
    exit "$rc"
}
trap cleanup EXIT

# ---------------------------------------------------------------- products

src=$tmp/archive
enc=$tmp/encoded
mkdir -p "$src/sub" "$enc/sub"
# make NAME POINTS START: a sample product below $src, its encoded images
# in $enc/NAME without ".h5".
make() {
    "$maker" -o "$src/$1" -n "$2" -W 48 -H 32 -s "$3" -j "$enc/${1%.h5}" >/dev/null
}
odd="odd \$HOME \"q\" 'x'"$'\n'"VORNEDFTS.h5"
make FTS_L1B_VORNEDFTS_a.h5 4 20261215T000000Z
make "FTS L1B VORNEDFTS with space.h5" 3 20261215T010000Z
make sub/FTS_L1B_VORNEDFTS_a.h5 5 20261215T020000Z
make FTS_L1B_VORNEDFTS_empty.h5 0 20261215T030000Z
make "$odd" 2 20261215T050000Z
mkdir -p "$enc/FTS_L1B_VORNEDFTS_empty"
# Broken: the first half of a product (an HDF5 file the library cannot open).
"$maker" -o "$tmp/whole.h5" -n 2 -W 48 -H 32 2>/dev/null
head -c "$(($(stat -c %s "$tmp/whole.h5") / 2))" "$tmp/whole.h5" >"$src/FTS_L1B_VORNEDFTS_broken.h5"
# Not products: other names beside them (a checksum file with the marker is
# not an HDF5 file).
echo notes >"$src/notes.txt"
echo 0 >"$src/FTS_L1B_VORNEDFTS_a.h5.md5"
# Its worker allocates without end, until the memory a run may take.
loop=$source/tests/data/VORNEDFTS_local_heap_free_list_loop.h5

# The name of the work folder of output name $1 (fts_cam_dump_all's
# claims: two 64-bit FNV-1a hashes of its bytes, forwards and backwards).
workname() {
    local s=$1 n=${#1} i h1 h2 c
    h1=$((0xcbf29ce484222325))
    h2=$((0x84222325cbf29ce4))
    for ((i = 0; i < n; i++)); do
        printf -v c '%d' "'${s:i:1}"
        h1=$(((h1 ^ c) * 0x100000001b3))
        printf -v c '%d' "'${s:n-1-i:1}"
        h2=$(((h2 ^ c) * 0x100000001b3))
    done
    printf '%016x%016x' "$h1" "$h2"
}
# hold NAME: in the jobs submitted until unhold, hold the worker of the
# product of output name NAME until $tmp/hold/release exists (or a minute
# has passed); $tmp/hold/held says it holds.
hold() {
    rm -rf "$tmp/hold"
    mkdir -p "$tmp/hold"
    export LD_PRELOAD=$hold_lib FTS_HOLD_DIR=$tmp/hold FTS_HOLD_LOG="$(workname "$1").log" \
        FTS_HOLD_UNBLOCKED=1
}
unhold() {
    unset LD_PRELOAD FTS_HOLD_DIR FTS_HOLD_LOG FTS_HOLD_UNBLOCKED
}
await_held() {
    local n
    for n in $(seq 300); do
        [ -f "$tmp/hold/held" ] && return 0
        sleep 0.2
    done
    fail "no worker was held"
}

# ------------------------------------------------- checks without a cluster

# refused STDERR ARG...: the recipe must fail with exactly STDERR and make
# nothing (OUT_ROOT is $tmp/o).
refused() {
    local want=$1 status=0
    shift
    "$recipe" "$@" >"$tmp/refused.out" 2>"$tmp/refused.err" || status=$?
    [ "$status" -eq 2 ] || fail "$* exited with $status"
    [ "$(cat "$tmp/refused.err")" = "$want" ] ||
        fail "$* said \"$(cat "$tmp/refused.err")\", not \"$want\""
    [ ! -e "$tmp/o" ] || fail "$* made $tmp/o"
}
mkdir -p "$tmp/empty" "$tmp/pair/x_VORNEDFTS"
for f in x_VORNEDFTS.h5 x_VORNEDFTS.log.h5 x_VORNEDFTS/y_VORNEDFTS.h5; do
    cp "$tmp/whole.h5" "$tmp/pair/$f"
done
printf '%s\n' "$src/FTS_L1B_VORNEDFTS_a.h5" >"$tmp/list"
printf '%s\n' "$src/sub" "$tmp/missing.h5" "$src/FTS_L1B_VORNEDFTS_a.h5" >"$tmp/badlist"
md5_line="fts_cam_dump_all: 1 file with the marker is not an HDF5 file and was passed over: $src/FTS_L1B_VORNEDFTS_a.h5.md5."
refused "$p: $tmp/none: no such folder" --tool "$tool" "$tmp/none" "$tmp/o"
refused "fts_cam_dump_all: no product in $tmp/empty: no HDF5 file below it, at any depth, has VORNEDFTS in its name.
$p: no products found" --tool "$tool" "$tmp/empty" "$tmp/o"
refused "fts_cam_dump_all: $tmp/pair/x_VORNEDFTS.h5 and $tmp/pair/x_VORNEDFTS/y_VORNEDFTS.h5 would share an output folder: $tmp/o/x_VORNEDFTS/y_VORNEDFTS lies inside $tmp/o/x_VORNEDFTS.
fts_cam_dump_all: $tmp/pair/x_VORNEDFTS.h5 and $tmp/pair/x_VORNEDFTS.log.h5 would share the output $tmp/o/x_VORNEDFTS.log.
$p: nothing was submitted" --tool "$tool" "$tmp/pair" "$tmp/o"
refused "fts_cam_dump_all: $src/FTS_L1B_VORNEDFTS_a.h5 does not lie below $src/sub.
fts_cam_dump_all: nothing was extracted.
$p: nothing was submitted" --tool "$tool" --list "$tmp/list" --base "$src/sub" "$tmp/o"
refused "fts_cam_dump_all: $src/sub: not a regular file.
fts_cam_dump_all: $tmp/missing.h5: No such file or directory; passed over.
fts_cam_dump_all: nothing was extracted.
$p: nothing was submitted" --tool "$tool" --list "$tmp/badlist" "$tmp/o"
refused "$p: --batch needs a whole number of at least 1, not '0'" --tool "$tool" --batch 0 "$src" "$tmp/o"
refused "$p: --throttle needs a whole number of at least 1, not 'x'" --tool "$tool" --throttle x "$src" "$tmp/o"
refused "$p: $tmp/none/fts_cam_dump_all: no such file" --tool "$tmp/none/fts_cam_dump_all" "$src" "$tmp/o"
refused "$p: $tmp/list is not an executable file" --tool "$tmp/list" "$src" "$tmp/o"
refused "$p: OUT_ROOT must be another folder than FOLDER" --tool "$tool" "$src" "$src"
refused "$p: fts_cam_dump_all_missing not found on PATH; give fts_cam_dump_all with --tool PATH" \
    --tool fts_cam_dump_all_missing "$src" "$tmp/o"
refused "$p: give no --output=x.out: the logs are kept in OUT_ROOT/.slurm/<submission>/logs/" \
    --tool "$tool" "$src" "$tmp/o" -- --time=10 --output=x.out

# Batches fitted to the cluster's limits, as scontrol, sacctmgr and squeue
# tell them (stood in for here): the array's size, then the jobs the user
# may have queued (an association's or the default QOS's limit) less those
# queued already and the gathering job.
stubs=$tmp/stubs
mkdir -p "$stubs"
cat >"$stubs/scontrol" <<'STUB'
#!/bin/sh
echo "MaxArraySize            = 4"
STUB
cat >"$stubs/sacctmgr" <<'STUB'
#!/bin/sh
case "$*" in
*assoc*) printf '%b' "$ASSOC" ;;
*qos*) printf '%b' "$QOS" ;;
esac
STUB
cat >"$stubs/squeue" <<'STUB'
#!/bin/sh
printf '%b' "$QUEUED"
STUB
chmod +x "$stubs"/*
# limits ASSOC QOS QUEUED WANT...: a dry run of --batch 1 over the six
# products prints the lines WANT... before the commands.
limits() {
    local status=0 want
    ASSOC=$1 QOS=$2 QUEUED=$3 PATH=$stubs:$PATH "$recipe" --tool "$tool" --batch 1 --dry-run \
        "$src" "$tmp/o" >"$tmp/limits.out" 2>/dev/null || status=$?
    shift 3
    want=$(printf '%s\n' "6 products, 0 already extracted, 6 to extract" "$@")
    [ "$status" -eq 0 ] && [ "$(head -n $(($# + 1)) "$tmp/limits.out")" = "$want" ] ||
        fail "limits: $(cat "$tmp/limits.out")"
}
limits '3|\n' 'normal|\n' '101\n' \
    "batches of 2 products, to stay within MaxArraySize=4" \
    "batches of 6 products, to stay within your limit of 3 queued jobs (1 queued now)" \
    "would submit an array of 1 tasks of up to 6 products, at most 20 at once, and a job that gathers their status; pasted, these commands do it:"
limits '|lowq\n' 'normal|\nlowq|3\n' '' \
    "batches of 2 products, to stay within MaxArraySize=4" \
    "batches of 3 products, to stay within your limit of 3 queued jobs (0 queued now)" \
    "would submit an array of 2 tasks of up to 3 products, at most 20 at once, and a job that gathers their status; pasted, these commands do it:"
limits '' '' '' \
    "batches of 2 products, to stay within MaxArraySize=4" \
    "would submit an array of 3 tasks of up to 2 products, at most 20 at once, and a job that gathers their status; pasted, these commands do it:"
ASSOC='1|\n' QOS='' QUEUED='' PATH=$stubs:$PATH refused \
    "$md5_line
$p: you may have 1 jobs queued and have 0: no room for an array task and the gathering job" \
    --tool "$tool" --dry-run "$src" "$tmp/o"

# A dry run, the tool found on PATH, makes nothing: not OUT_ROOT, nor a
# temporary file.  The array gets --signal before the user's options, the
# gathering job none of them.  Its commands are pasted below, once the
# cluster is up.
out=$tmp/out
mkdir -p "$tmp/tmpdir"
TMPDIR=$tmp/tmpdir PATH=$(dirname "$tool"):$PATH "$recipe" --batch 2 --throttle 2 --dry-run \
    "$src" "$out" -- --time=01:00:00 --mem=2G >"$tmp/dry.out" 2>"$tmp/dry.err" ||
    fail "dry run: $(cat "$tmp/dry.out" "$tmp/dry.err")"
cat "$tmp/dry.out"
[ "$(head -n 2 "$tmp/dry.out")" = "6 products, 0 already extracted, 6 to extract
would submit an array of 3 tasks of up to 2 products, at most 2 at once, and a job that gathers their status; pasted, these commands do it:" ] ||
    fail "dry run: $(cat "$tmp/dry.out")"
[ "$(cat "$tmp/dry.err")" = "$md5_line" ] || fail "dry run said: $(cat "$tmp/dry.err")"
[ "$(wc -l <"$tmp/dry.out")" -eq 5 ] || fail "dry run: $(cat "$tmp/dry.out")"
grep -q -- ' --signal=B:TERM@120 --time=01:00:00 --mem=2G ' "$tmp/dry.out" ||
    fail "dry run: no --signal before the user's options: $(cat "$tmp/dry.out")"
! grep -q -- 'fts_gath.*--mem' "$tmp/dry.out" || fail "dry run: the gathering job gets --mem"
[ ! -e "$out" ] || fail "a dry run made $out"
[ -z "$(ls -A "$tmp/tmpdir")" ] || fail "a dry run left $(ls -A "$tmp/tmpdir")"
run1=$(sed -n 's/.* --prepare \([^ ]*\) .*/\1/p' "$tmp/dry.out")
[ -n "$run1" ] || fail "dry run: no submission folder"

# ----------------------------------------------------------- the cluster

# A free TCP port pair: neither port listened on (per /proc/net/tcp*).
free_ports() {
    local used port hex
    used=" "
    while read -r _ local _ state _; do
        [ "$state" = 0A ] || continue
        hex=${local##*:}
        used+="$((16#$hex)) "
    done < <(cat /proc/net/tcp /proc/net/tcp6 2>/dev/null)
    for _ in $(seq 100); do
        port=$((20000 + RANDOM % 30000))
        case $used in
        *" $port "* | *" $((port + 1)) "*) continue ;;
        esac
        echo "$port"
        return 0
    done
    fail "no free port pair found"
}
port=$(free_ports)
host=$(uname -n)
host=${host%%.*}

dd if=/dev/urandom of="$cluster/munge.key" bs=1024 count=1 status=none
chmod 400 "$cluster/munge.key"
cat >"$cluster/slurm.conf" <<EOF
ClusterName=ftstest
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$port
SlurmdPort=$((port + 1))
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$cluster/munge.socket
CredType=cred/munge
StateSaveLocation=$cluster/state
SlurmdSpoolDir=$cluster/spool
SlurmctldPidFile=$cluster/slurmctld.pid
SlurmdPidFile=$cluster/slurmd.pid
SlurmctldLogFile=$cluster/slurmctld.log
SlurmdLogFile=$cluster/slurmd.log
MailProg=/bin/true
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU_Memory
SchedulerType=sched/builtin
SlurmdParameters=config_overrides
ReturnToService=2
NodeName=fts1 NodeAddr=127.0.0.1 NodeHostname=$host CPUs=2 RealMemory=4096 State=UNKNOWN
PartitionName=fts Nodes=fts1 Default=YES MaxTime=INFINITE State=UP
EOF
export SLURM_CONF=$cluster/slurm.conf

munged -F --socket="$cluster/munge.socket" --key-file="$cluster/munge.key" \
    --log-file="$cluster/munged.log" --pid-file="$cluster/munged.pid" \
    --seed-file="$cluster/munged.seed" >"$cluster/munged.out" 2>&1 &
daemons+=($!)
for _ in $(seq 50); do
    [ -S "$cluster/munge.socket" ] && break
    kill -0 "${daemons[0]}" 2>/dev/null || fail "munged ended: $(cat "$cluster/munged.out")"
    sleep 0.1
done
slurmctld -D >"$cluster/slurmctld.out" 2>&1 &
daemons+=($!)
slurmd -D -N fts1 >"$cluster/slurmd.out" 2>&1 &
daemons+=($!)
# The node is up once it takes jobs.
for n in $(seq 100); do
    state=$(sinfo -h -n fts1 -o %t 2>/dev/null || true)
    [ "$state" = idle ] && break
    [ "$n" -lt 100 ] || fail "the node did not come up (state '$state')"
    sleep 0.2
done

# Wait until no job is left and FILE exists.
settle() {
    local n
    for n in $(seq 600); do
        [ -z "$(squeue -h -o %i)" ] && [ -f "$1" ] && return 0
        [ "$n" -lt 600 ] || fail "the jobs did not end within two minutes"
        sleep 0.2
    done
}

# The state and exit code Slurm shows for array task ARRAY_TASK.
task_state() {
    scontrol -o show job "$1" | grep -o 'JobState=[A-Z_]* .*ExitCode=[0-9:]*' |
        sed 's/JobState=\([A-Z_]*\) .*ExitCode=/\1 /'
}

# The process ids of array task ARRAY TASK's batch script and
# fts_cam_dump_all processes, the tool's worker last (by its parent, the
# tool); waits until the worker is there.
task_pids() {
    local n env pid exe parent e found
    for n in $(seq 300); do
        found=()
        worker=
        for env in /proc/[0-9]*/environ; do
            pid=${env#/proc/}
            pid=${pid%/environ}
            e=$({ tr '\0' '\n' <"$env"; } 2>/dev/null) || continue
            case $'\n'$e$'\n' in
            *$'\n'"SLURM_ARRAY_JOB_ID=$1"$'\n'*) ;;
            *) continue ;;
            esac
            case $'\n'$e$'\n' in
            *$'\n'"SLURM_ARRAY_TASK_ID=$2"$'\n'*) ;;
            *) continue ;;
            esac
            exe=$(readlink "/proc/$pid/exe" 2>/dev/null) || continue
            parent=$(awk '{ sub(/.*\) /, ""); print $2 }' "/proc/$pid/stat" 2>/dev/null) || continue
            if [ "$exe" = "$tool" ] && [ "$(readlink "/proc/$parent/exe" 2>/dev/null)" = "$tool" ]; then
                worker=$pid
            elif [ "$exe" = "$tool" ] || [ "${exe##*/}" = bash ]; then
                found+=("$pid")
            fi
        done
        if [ -n "$worker" ]; then
            echo "${found[@]}" "$worker"
            return 0
        fi
        sleep 0.2
    done
    fail "no worker of task $2 of array $1 came up"
}

# ------------------------------------------------------ the first submission

# Every product's output, as the recipe names it (path below the folder,
# less the extension), and the images in it.
names=("FTS L1B VORNEDFTS with space" FTS_L1B_VORNEDFTS_a FTS_L1B_VORNEDFTS_empty
    "${odd%.h5}" sub/FTS_L1B_VORNEDFTS_a)
check_images() {
    local name
    for name in "$@"; do
        [ -f "$out/$name.log" ] || fail "no log beside $name"
        diff -r "$enc/$name" "$out/$name" >&2 || fail "$name: images differ from the encoded ones"
    done
}
oddline="\"$src/odd \$HOME \\\"q\\\" 'x'\\nVORNEDFTS.h5\""
# expected BROKEN: the status file's lines, with the broken product's
# status.
expected() {
    printf '%s\n' \
        "0 $src/FTS L1B VORNEDFTS with space.h5" \
        "0 $src/FTS_L1B_VORNEDFTS_a.h5" \
        "$1 $src/FTS_L1B_VORNEDFTS_broken.h5" \
        "0 $src/FTS_L1B_VORNEDFTS_empty.h5" \
        "0 $oddline" \
        "0 $src/sub/FTS_L1B_VORNEDFTS_a.h5"
}
# wait_for FILE LINE: until FILE holds LINE (two minutes at most).
wait_for() {
    local n
    for n in $(seq 600); do
        grep -qxF -- "$2" "$1" 2>/dev/null && return 0
        sleep 0.2
    done
    fail "$1 did not come to hold \"$2\": $(cat "$1" 2>/dev/null)"
}

# The dry run's commands, pasted as they are.
bash -c "$(tail -n 3 "$tmp/dry.out")" >"$tmp/run1.out" 2>&1 || fail "pasted commands: $(cat "$tmp/run1.out")"
cat "$tmp/run1.out"
settle "$run1/status.txt"
diff <(expected 40) "$run1/status.txt" >&2 || fail "submission's status file after the first submission"
diff <(expected 40) "$out/status.txt" >&2 || fail "fts_cam_dump_all's status file after the first submission"
[ "$(readlink "$out/.slurm/last")" = "${run1##*/}" ] || fail "last submission"
check_images "${names[@]}"
grep -qF "[ERROR] H5Fopen() failure." "$out/FTS_L1B_VORNEDFTS_broken.log" ||
    fail "broken product's log: $(cat "$out/FTS_L1B_VORNEDFTS_broken.log")"
array=$(cat "$run1/array")
# The shares are in name order: the broken product is the second task's.
[ "$(task_state "${array}_0")" = "COMPLETED 0:0" ] || fail "task 0: $(task_state "${array}_0")"
[ "$(task_state "${array}_1")" = "FAILED 40:0" ] || fail "task 1: $(task_state "${array}_1")"
[ "$(task_state "${array}_2")" = "COMPLETED 0:0" ] || fail "task 2: $(task_state "${array}_2")"
gathered="$run1/status.txt: 6 products: 5 extracted, 1 failed
  $src/FTS_L1B_VORNEDFTS_broken.h5: [ERROR] H5Fopen() failure.
failed: the products themselves (each log's last [ERROR] line, as above, says why)
logs: $out/<name>.log for each product; Slurm's in $run1/logs/"
[ "$(cat "$run1"/logs/gather-*.out)" = "$gathered" ] ||
    fail "gathering job's summary: $(cat "$run1"/logs/gather-*.out)"
# The submission folder follows the umask.
[ "$(stat -c %a "$run1")" = "$(printf '%o' $((0777 & ~$(umask))))" ] ||
    fail "submission folder's mode: $(stat -c %a "$run1")"

# The broken product mended and its task requeued: once it has ended, the
# task gathers again (the gathering job ran before).
make FTS_L1B_VORNEDFTS_broken.h5 2 20261215T040000Z
scontrol requeue "${array}_1"
scontrol update jobid="${array}_1" starttime=now
wait_for "$run1/status.txt" "0 $src/FTS_L1B_VORNEDFTS_broken.h5"
settle "$run1/status.txt"
diff <(expected 0) "$run1/status.txt" >&2 || fail "status file after the requeue"
check_images FTS_L1B_VORNEDFTS_broken

# ------------------------------------- a cancel, and a time limit, mid-run

# submit ARG...: a submission of $src into $out; its folder in $run, its
# array in $array.
submit() {
    "$recipe" --tool "$tool" "$@" >"$tmp/submit.out" 2>"$tmp/submit.err" ||
        fail "submission $*: $(cat "$tmp/submit.out" "$tmp/submit.err")"
    run=$out/.slurm/$(readlink "$out/.slurm/last")
    array=$(cat "$run/array")
}
# gathered_as STATUS SUMMARY...: the submission's status file, gathered
# now, says SUMMARY (its lines, before the one naming the logs), and the
# gathering exits with STATUS (0: every product extracted, else 1).
gathered_as() {
    local want=$1 status=0
    shift
    "$recipe" --gather "$run" >"$tmp/gather.out" 2>&1 || status=$?
    [ "$(cat "$tmp/gather.out")" = "$(printf '%s\n' "$@" "logs: $out/<name>.log for each product; Slurm's in $run/logs/")" ] ||
        fail "gathering said: $(cat "$tmp/gather.out")"
    [ "$status" -eq "$want" ] || fail "gathering exited with $status, not $want"
}

# Three new products in one task, one at a time: b ends, c is held when
# the task is cancelled, d never starts.  What ended is kept; a submission
# again extracts c and d only.
make FTS_L1B_VORNEDFTS_b.h5 2 20261215T060000Z
make FTS_L1B_VORNEDFTS_c.h5 2 20261215T060100Z
make FTS_L1B_VORNEDFTS_d.h5 2 20261215T060200Z
hold FTS_L1B_VORNEDFTS_c
submit --batch 3 "$src" "$out" -- --cpus-per-task=1
unhold
await_held
wait_for "$out/status.txt" "0 $src/FTS_L1B_VORNEDFTS_b.h5"
mark_files "$out/FTS_L1B_VORNEDFTS_b.log"
scancel "$array"
settle "$run/config"
gathered_as 1 "$run/status.txt: 3 products: 1 extracted, 1 cancelled or out of time, 1 never ended" \
    "  $src/FTS_L1B_VORNEDFTS_c.h5: [ERROR] the run was ended by signal 15 (SIGTERM) before the product was opened." \
    "cancelled or out of time: submit again; what ended is kept (-- --time=... for more time)" \
    "never ended: their tasks were cancelled, ran out of time or lost their node, or the products are gone; submit again"
grep -qxF "[ERROR] the run was ended by signal 15 (SIGTERM) before the product was opened." \
    "$out/FTS_L1B_VORNEDFTS_c.log" || fail "cancelled product's log: $(cat "$out/FTS_L1B_VORNEDFTS_c.log")"
submit --dry-run "$src" "$out"
[ "$(head -n 1 "$tmp/submit.out")" = "9 products, 7 already extracted, 2 to extract" ] ||
    fail "after the cancel: $(cat "$tmp/submit.out")"

# The same with a time limit (a minute): the task's --signal, or the
# limit itself, comes while c is held or before; whenever it comes, the
# command records what ended, the gathering counts as extracted exactly the
# products fts_cam_dump_all recorded with 0, and a submission again
# extracts the rest; b's log is still the first one's.
hold FTS_L1B_VORNEDFTS_c
submit --batch 3 "$src" "$out" -- --cpus-per-task=1 --time=1
unhold
settle "$run/config"
status=0
"$recipe" --gather "$run" >"$tmp/gather.out" 2>&1 || status=$?
ended=$(grep -c '^0 ' "$run/status.txt" || true)
stopped=$(grep -c '^40 ' "$run/status.txt" || true)
head -n 1 "$tmp/gather.out" | grep -q "^$run/status.txt: 2 products: $ended extracted" ||
    fail "after the time limit: $(cat "$tmp/gather.out") (status file: $(cat "$run/status.txt"))"
[ "$stopped" -eq 0 ] || grep -q "cancelled or out of time" "$tmp/gather.out" ||
    fail "after the time limit: $(cat "$tmp/gather.out")"
! grep -q "failed" "$tmp/gather.out" || fail "after the time limit: $(cat "$tmp/gather.out")"
[ "$status" -eq $((ended == 2 ? 0 : 1)) ] || fail "after the time limit: the gathering exited with $status"
if [ "$ended" -lt 2 ]; then
    submit "$src" "$out"
    [ "$(head -n 1 "$tmp/submit.out")" = "9 products, $((7 + ended)) already extracted, $((2 - ended)) to extract" ] ||
        fail "after the time limit: $(cat "$tmp/submit.out")"
    settle "$run/status.txt"
    gathered_as 0 "$run/status.txt: $((2 - ended)) products: $((2 - ended)) extracted"
fi
[ -n "$(marked "$out/FTS_L1B_VORNEDFTS_b.log")" ] || fail "b was extracted again"
check_images FTS_L1B_VORNEDFTS_b FTS_L1B_VORNEDFTS_c FTS_L1B_VORNEDFTS_d

# ------------------------------------- a product that would take all memory

# Under --mem, the looping product meets the memory a run may take (1 GiB
# and four times its size) before the task's: the gathering says the
# product, not the task, needs more.
cp "$loop" "$src/FTS_L1B_VORNEDFTS_loop.h5"
submit "$src" "$out" -- --mem=3G
settle "$run/status.txt"
gathered_as 1 "$run/status.txt: 1 products: 0 extracted, 1 needed more memory than a product may take" \
    "  $src/FTS_L1B_VORNEDFTS_loop.h5: [ERROR] the run needed more than 1024 MiB of memory while reading the product." \
    "needed more memory than a product may take: the products themselves (malformed); more memory for the task does not help"
rm -f "$src/FTS_L1B_VORNEDFTS_loop.h5"

# ------------------------------------------- two submissions at once

# The first holds e; the second, while it runs, is warned of its jobs,
# submits neither what the first ended (f) nor what it is extracting (e),
# only g, which is new since.
make FTS_L1B_VORNEDFTS_e.h5 2 20261215T070000Z
make FTS_L1B_VORNEDFTS_f.h5 2 20261215T070100Z
hold FTS_L1B_VORNEDFTS_f
submit --batch 1 "$src" "$out"
unhold
first=$array
first_run=$run
await_held
wait_for "$out/status.txt" "0 $src/FTS_L1B_VORNEDFTS_e.h5"
make FTS_L1B_VORNEDFTS_g.h5 2 20261215T070200Z
submit "$src" "$out"
grep -q "^$p: the last submission on $out still has jobs queued or running: .*$first" "$tmp/submit.err" ||
    fail "second submission, not warned: $(cat "$tmp/submit.err")"
[ "$(head -n 2 "$tmp/submit.out")" = "12 products, 10 already extracted, 1 to extract
1 being extracted by another run, left to it" ] || fail "second submission: $(cat "$tmp/submit.out")"
touch "$tmp/hold/release"
settle "$run/status.txt"
gathered_as 0 "$run/status.txt: 1 products: 1 extracted"
run=$first_run
gathered_as 0 "$run/status.txt: 2 products: 2 extracted"
check_images FTS_L1B_VORNEDFTS_e FTS_L1B_VORNEDFTS_f FTS_L1B_VORNEDFTS_g

# ---------------------------------------------- through a symbolic link

# Reached through a link, as a folder and then as a list: the same names
# (links are not resolved in either), so the list has nothing left to do.
ln -s "$src" "$tmp/link"
lout=$tmp/linked
kept_out=$out
out=$lout
submit "$tmp/link" "$lout"
settle "$run/status.txt"
out=$kept_out
grep -qF "0 $tmp/link/FTS_L1B_VORNEDFTS_a.h5" "$lout/status.txt" ||
    fail "folder through a link: $(cat "$lout/status.txt")"
printf '%s\n' "$tmp/link/FTS_L1B_VORNEDFTS_a.h5" "$tmp/link/sub/FTS_L1B_VORNEDFTS_a.h5" >"$tmp/linklist"
status=0
"$recipe" --tool "$tool" --list "$tmp/linklist" --base "$tmp/link" "$lout" >"$tmp/submit.out" 2>&1 || status=$?
[ "$status" -eq 0 ] && [ "$(cat "$tmp/submit.out")" = "2 products, 2 already extracted, 0 to extract
nothing to submit: every product is extracted (see $lout/status.txt)" ] ||
    fail "list through a link: $(cat "$tmp/submit.out")"

# ------------------------------------------------------------- --wait

# A NUL-separated list, named below --base, extracted again and waited for.
printf '%s\0' "$src/$odd" "$src/FTS_L1B_VORNEDFTS_a.h5" >"$tmp/list0"
mark_files "$out/${odd%.h5}.log" "$out/FTS_L1B_VORNEDFTS_a.log"
"$recipe" --tool "$tool" --list "$tmp/list0" --null --base "$src" --force --wait "$out" \
    -- --time=01:00:00 --mem=2G >"$tmp/wait.out" 2>&1 || fail "--wait: $(cat "$tmp/wait.out")"
cat "$tmp/wait.out"
run4=$out/.slurm/$(readlink "$out/.slurm/last")
array=$(cat "$run4/array")
gather_id=$(sed -n 's/^gathering job \([0-9]*\): .*/\1/p' "$tmp/wait.out")
[ "$(cat "$tmp/wait.out")" = "2 products, 0 already extracted, 2 to extract
job array $array: 1 tasks of up to 100 products, at most 20 at once
gathering job $gather_id: writes $run4/status.txt once the array has ended
logs: $out/<name>.log for each product; Slurm's in $run4/logs/
waiting for jobs $array and $gather_id to end (Ctrl-C stops waiting; the jobs go on)
$run4/status.txt: 2 products: 2 extracted
logs: $out/<name>.log for each product; Slurm's in $run4/logs/" ] || fail "--wait"
check_images "${odd%.h5}" FTS_L1B_VORNEDFTS_a
[ -z "$(marked "$out/${odd%.h5}.log" "$out/FTS_L1B_VORNEDFTS_a.log")" ] ||
    fail "--force did not extract them again"

# Ctrl-C while waiting ends the wait, not the jobs, and says how to cancel
# them.  (A job started in the background ignores SIGINT unless told not to.)
env --default-signal=INT "$recipe" --tool "$tool" --list "$tmp/list" --force --wait "$out" \
    -- --time=01:00:00 --mem=2G --begin=now+3600 >"$tmp/stop.out" 2>&1 &
waiter=$!
for n in $(seq 300); do
    grep -q '^waiting for jobs' "$tmp/stop.out" && break
    [ "$n" -lt 300 ] || fail "--wait did not start waiting: $(cat "$tmp/stop.out")"
    sleep 0.2
done
kill -INT "$waiter"
status=0
wait "$waiter" || status=$?
[ "$status" -eq 130 ] || fail "--wait stopped by Ctrl-C exited with $status"
ids=$(sed -n 's/^waiting for jobs \([0-9]*\) and \([0-9]*\) to end .*/\1 \2/p' "$tmp/stop.out")
[ "$(tail -n 1 "$tmp/stop.out")" = "$p: stopped waiting; jobs ${ids/ / and } go on (scancel $ids cancels them)" ] ||
    fail "Ctrl-C: $(cat "$tmp/stop.out")"
[ "$(squeue -h -o %i | wc -l)" -eq 2 ] || fail "the jobs did not go on"
# shellcheck disable=SC2086
scancel $ids
for n in $(seq 100); do
    [ -z "$(squeue -h -o %i)" ] && break
    [ "$n" -lt 100 ] || fail "the jobs were not cancelled"
    sleep 0.2
done

# Asked to, it would extract them all again.
"$recipe" --tool "$tool" --force --dry-run "$src" "$out" >"$tmp/force.out" 2>/dev/null ||
    fail "--force: $(cat "$tmp/force.out")"
[ "$(head -n 1 "$tmp/force.out")" = "12 products, 0 already extracted, 12 to extract" ] ||
    fail "--force: $(cat "$tmp/force.out")"

echo "slurm_extract.sh on a one-node Slurm cluster: submissions, status files, images, requeue, cancel, time limit, memory, overlap, links and waiting OK"
