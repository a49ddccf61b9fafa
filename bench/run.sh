#!/usr/bin/env bash
# Benchmark fts_cam_dump against tar and an h5py script on synthetic products
# in tmpfs (/dev/shm) and, for the uncompressed ones, on disk (/var/tmp), and
# print a table of median wall times, ratios and peak memory.  On a fresh
# Debian machine it first installs the packages it needs (only those
# missing), then builds the tool in Release mode into build/bench.  Options
# go to bench/bench.py:
#   --quick     one timed round, and only products of at most 20k x 16 KiB
#   --reps N    timed rounds per product (default 5 for the 20k product, 3 else)
#   --only TEXT run only the products whose name contains TEXT
#   --runs      print every timed run
#   --workdir D make the tmpfs work folder in D instead of /dev/shm
#   --diskdir D make the disk work folder in D instead of /var/tmp
#   --no-disk   leave out the disk rows
#   --large     only check two products whose images add up to more than
#               2 GiB (contiguous and deflated): tool against tar
#   --archive   only the archive rows: fts_cam_dump_all against the h5py pool
#               script and the xargs recipe (doc/archives.md), its fixed cost
#               per product and its memory for a list of 100,000 products,
#               same files
#   --keep      leave the work folders in place
#   --prime-heap instead, what priming the worker's heap gains: the tool
#               against a build without it (bench/prime_heap.py)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc 2>/dev/null || echo 2)

# shellcheck source=scripts/packages.sh
. "$root/scripts/packages.sh"
ensure_packages cmake make g++ pkg-config libhdf5-dev libseccomp-dev libdeflate-dev python3 python3-h5py python3-numpy \
    tar time strace procps findutils

cmake -S "$root" -B "$root/build/bench" -DCMAKE_BUILD_TYPE=Release -DFTS_BUILD_TESTS=OFF \
    -DFTS_SANITIZE=OFF >/dev/null
cmake --build "$root/build/bench" -j "$jobs" --target fts_cam_dump fts_cam_dump_all >/dev/null

echo "== machine =="
echo "nproc: $(nproc)"
echo "CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
echo "kernel: $(uname -r)"
echo "tmpfs: $(df -h --output=size,avail /dev/shm | tail -1 | awk '{print $1 " (" $2 " free)"}') at /dev/shm"
echo "disk: $(df -h --output=fstype,size,avail /var/tmp | tail -1 | awk '{print $1 ", " $2 " (" $3 " free)"}') at /var/tmp"
echo "transparent huge pages: $(cat /sys/kernel/mm/transparent_hugepage/enabled 2>/dev/null || echo n/a)"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo

# Debian's python3, which has h5py (a python3 earlier on PATH may not).
if [ "${1:-}" = --prime-heap ]; then
    shift
    cmake -S "$root" -B "$root/build/bench-unprimed" -DCMAKE_BUILD_TYPE=Release \
        -DFTS_BUILD_TESTS=OFF -DFTS_BUILD_TOOLS=OFF -DFTS_PRIME_HEAP=OFF >/dev/null
    cmake --build "$root/build/bench-unprimed" -j "$jobs" >/dev/null
    /usr/bin/python3 "$root/bench/prime_heap.py" "$root/build/bench/fts_cam_dump" \
        "$root/build/bench-unprimed/fts_cam_dump" "$@"
else
    /usr/bin/python3 "$root/bench/bench.py" "$root/build/bench/fts_cam_dump" "$@"
fi

echo
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
