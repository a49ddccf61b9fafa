#!/usr/bin/env bash
# scripts/slurm_extract.sh on a real Slurm cluster of one node, started here
# for the test: munged, slurmctld and slurmd run as root from a private
# folder (their own munge key, slurm.conf, free ports, state and logs) and
# are stopped by their process ids on every way out.
#
# A folder of sample products (one broken, one with spaces in its name, one
# of the same name in a subfolder, one without points) is extracted as a job
# array; the gathered status file and every extracted image are checked
# against the images the sample maker encoded.  A second submission, with the
# broken product replaced, must extract that product alone.  Refused input
# and the gathering of products whose run never finished are checked without
# the cluster.
#
# Needs root (the daemons run jobs as their users), and Slurm and munge
# installed (scripts/test.sh installs them; the test fails naming a missing
# one).  Exits 77 (skipped) when not root, or on a system that cannot run
# slurmd (no cgroup file system) or munge (a root folder closed to others).
#
# Usage: slurm_extract_test.sh SOURCE_DIR FTS_CAM_DUMP FTS_MAKE_SAMPLE
set -euo pipefail

source=$1
tool=$2
maker=$3
recipe=$source/scripts/slurm_extract.sh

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

fail() {
    echo "FAIL: $*" >&2
    exit 1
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
make FTS_L1B_VORNEDFTS_a.h5 4 20261215T000000Z
make "FTS L1B VORNEDFTS with space.h5" 3 20261215T010000Z
make sub/FTS_L1B_VORNEDFTS_a.h5 5 20261215T020000Z
make FTS_L1B_VORNEDFTS_empty.h5 0 20261215T030000Z
mkdir -p "$enc/FTS_L1B_VORNEDFTS_empty"
echo "not an HDF5 file" >"$src/FTS_L1B_VORNEDFTS_broken.h5"
# Not products: other names beside them.
echo notes >"$src/notes.txt"
echo 0 >"$src/FTS_L1B_VORNEDFTS_a.h5.md5"

# ------------------------------------------------- checks without a cluster

# refused MESSAGE ARG...: the recipe must fail with MESSAGE on stderr and
# submit nothing.
refused() {
    local want=$1 status=0
    shift
    "$recipe" "$@" >"$tmp/refused.out" 2>"$tmp/refused.err" || status=$?
    [ "$status" -ne 0 ] || fail "accepted: $*"
    grep -qF -- "$want" "$tmp/refused.err" ||
        fail "$* said \"$(cat "$tmp/refused.err")\", not \"$want\""
    [ ! -e "$tmp/o/.slurm" ] || fail "$* left a submission folder"
}
mkdir -p "$tmp/empty" "$tmp/pair"
: >"$tmp/pair/x_VORNEDFTS.h5"
: >"$tmp/pair/x_VORNEDFTS"
printf '%s\n' "$src/FTS_L1B_VORNEDFTS_a.h5" >"$tmp/list"
refused "no such folder" --tool "$tool" "$tmp/none" "$tmp/o"
refused "no products found" --tool "$tool" "$tmp/empty" "$tmp/o"
refused "share the output name(s): x_VORNEDFTS" --tool "$tool" --name '*VORNEDFTS*' "$tmp/pair" "$tmp/o"
refused "lies outside $src/sub" --tool "$tool" --list "$tmp/list" --base "$src/sub" "$tmp/o"
refused "--batch needs a whole number" --tool "$tool" --batch 0 "$src" "$tmp/o"
refused "--throttle needs a whole number" --tool "$tool" --throttle x "$src" "$tmp/o"
refused "$tmp/none/fts_cam_dump: no such file" --tool "$tmp/none/fts_cam_dump" "$src" "$tmp/o"
refused "$tmp/list is not an executable file" --tool "$tmp/list" "$src" "$tmp/o"
refused "another folder than FOLDER" --tool "$tool" "$src" "$src"
refused "not found on PATH" --tool fts_cam_dump_missing "$src" "$tmp/o"

# A dry run names the array it would submit and leaves no submission behind.
out=$tmp/out
"$recipe" --tool "$tool" --batch 2 --throttle 2 --dry-run "$src" "$out" >"$tmp/dry.out" 2>&1 ||
    fail "dry run: $(cat "$tmp/dry.out")"
grep -qx "5 products, 0 already extracted, 5 to extract" "$tmp/dry.out" ||
    fail "dry run: $(cat "$tmp/dry.out")"
grep -q -- "--array=0-2%2 " "$tmp/dry.out" || fail "dry run: $(cat "$tmp/dry.out")"
[ ! -e "$out/.slurm" ] || fail "a dry run left $out/.slurm"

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
SelectTypeParameters=CR_CPU
SchedulerType=sched/builtin
SlurmdParameters=config_overrides
ReturnToService=2
NodeName=fts1 NodeAddr=127.0.0.1 NodeHostname=$host CPUs=2 State=UNKNOWN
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

# ------------------------------------------------------ the first submission

# Every product's output, as the recipe names it (path below the folder,
# without ".h5"), and the images in it.
names=("FTS L1B VORNEDFTS with space" FTS_L1B_VORNEDFTS_a FTS_L1B_VORNEDFTS_empty
    sub/FTS_L1B_VORNEDFTS_a)
check_images() {
    local name
    for name in "$@"; do
        [ -f "$out/$name.log" ] || fail "no log beside $name"
        diff -r "$enc/$name" "$out/$name" >&2 || fail "$name: images differ from the encoded ones"
    done
}

# Submitted without --wait, the tool found on PATH: wait for the status file
# and for the cluster to run dry.
PATH=$(dirname "$tool"):$PATH "$recipe" --batch 2 --throttle 2 "$src" "$out" >"$tmp/run1.out"
cat "$tmp/run1.out"
grep -qx "5 products, 0 already extracted, 5 to extract" "$tmp/run1.out" || fail "first submission"
grep -q "job array [0-9]*: 3 task(s) of up to 2 products, at most 2 at once" "$tmp/run1.out" ||
    fail "first submission"
for n in $(seq 600); do
    [ -z "$(squeue -h -o %i)" ] && [ -f "$out/status.txt" ] && break
    [ "$n" -lt 600 ] || fail "the jobs did not end within two minutes"
    sleep 0.2
done

expected() {
    printf '%s\n' \
        "0 $src/FTS L1B VORNEDFTS with space.h5" \
        "0 $src/FTS_L1B_VORNEDFTS_a.h5" \
        "$1 $src/FTS_L1B_VORNEDFTS_broken.h5" \
        "0 $src/FTS_L1B_VORNEDFTS_empty.h5" \
        "0 $src/sub/FTS_L1B_VORNEDFTS_a.h5"
}
diff <(expected 40) "$out/status.txt" >&2 || fail "status file after the first submission"
check_images "${names[@]}"
grep -qF "[ERROR] H5Fopen() failure." "$out/FTS_L1B_VORNEDFTS_broken.log" ||
    fail "broken product's log: $(cat "$out/FTS_L1B_VORNEDFTS_broken.log")"
logs=$(find "$out/.slurm/last/logs" -name 'task-*' | wc -l)
[ "$logs" -eq 3 ] || fail "expected 3 array tasks, found $logs task logs"
grep -q "1 failed" "$out/.slurm/last/logs"/gather-*.out || fail "gather job's summary"

# Gathering marks a product without a finished run as missing, and fails.
mv "$out/FTS_L1B_VORNEDFTS_empty.status" "$tmp/empty.status"
status=0
"$recipe" --gather "$out" >"$tmp/gather.out" || status=$?
[ "$status" -eq 1 ] || fail "gather with a product missing exited with $status"
grep -qx "missing $src/FTS_L1B_VORNEDFTS_empty.h5" "$out/status.txt" ||
    fail "no missing line: $(cat "$out/status.txt")"
grep -qx "$out/status.txt: 5 products, 3 extracted, 1 failed, 1 not run" "$tmp/gather.out" ||
    fail "gather summary: $(cat "$tmp/gather.out")"
mv "$tmp/empty.status" "$out/FTS_L1B_VORNEDFTS_empty.status"

# ----------------------------------------------------- the second submission

# The broken product replaced by a good one: a second submission, waiting
# this time and given the tool by path, extracts it alone and leaves the
# others as they were.
make FTS_L1B_VORNEDFTS_broken.h5 2 20261215T040000Z
before=$(stat -c '%n %i %Y' "$out"/*.status "$out"/sub/*.status | grep -v broken)
"$recipe" --tool "$tool" --batch 2 --throttle 2 --wait "$src" "$out" >"$tmp/run2.out" ||
    fail "second submission: $(cat "$tmp/run2.out")"
cat "$tmp/run2.out"
grep -qx "5 products, 4 already extracted, 1 to extract" "$tmp/run2.out" || fail "second submission"
diff <(expected 0) "$out/status.txt" >&2 || fail "status file after the second submission"
check_images "${names[@]}" FTS_L1B_VORNEDFTS_broken
after=$(stat -c '%n %i %Y' "$out"/*.status "$out"/sub/*.status | grep -v broken)
[ "$before" = "$after" ] || fail "products extracted before were run again"

# Asked to, it would extract them all again.
"$recipe" --tool "$tool" --force --dry-run "$src" "$out" >"$tmp/force.out" 2>&1 ||
    fail "--force: $(cat "$tmp/force.out")"
grep -qx "5 products, 0 already extracted, 5 to extract" "$tmp/force.out" ||
    fail "--force: $(cat "$tmp/force.out")"

echo "slurm_extract.sh on a one-node Slurm cluster: 2 submissions, status file and images OK"
