#!/usr/bin/env bash
# Build fts_cam_dump and run its whole test suite twice: a plain build and an
# AddressSanitizer + UndefinedBehaviorSanitizer build.  On a fresh Debian 12
# machine it first installs the packages it needs (only those missing).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc 2>/dev/null || echo 2)

# shellcheck source=scripts/packages.sh
. "$root/scripts/packages.sh"
ensure_packages cmake make g++ pkg-config libhdf5-dev libgtest-dev hdf5-tools valgrind util-linux \
    clang libclang-rt-14-dev

build_and_test() {
    local dir=$1
    shift
    cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600
}

echo "== plain build =="
build_and_test "$root/build/plain" -DFTS_SANITIZE=OFF

echo "== AddressSanitizer + UBSan build =="
build_and_test "$root/build/asan" -DFTS_SANITIZE=ON
