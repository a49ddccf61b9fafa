#!/usr/bin/env bash
# Build fts_cam_dump and run its whole test suite twice: a plain build and an
# AddressSanitizer + UndefinedBehaviorSanitizer build; then build the libFuzzer
# targets with clang and run each for FTS_FUZZ_SECONDS (default 60).  On a
# fresh Debian 12 machine it first installs the packages it needs (only those
# missing).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc 2>/dev/null || echo 2)

# shellcheck source=scripts/packages.sh
. "$root/scripts/packages.sh"
# libjpeg62-turbo-dev: the sample maker and its tests; dpkg-dev and file:
# dpkg-shlibdeps for the Debian package; groff-base: its manual page check;
# valgrind, util-linux and mount: the fault-injection tests; clang, its
# runtimes and symbolizer: the fuzz targets.
ensure_packages cmake make g++ pkg-config libhdf5-dev libgtest-dev hdf5-tools \
    libjpeg62-turbo-dev dpkg-dev file groff-base clang-format \
    valgrind util-linux mount
ensure_clang_packages

if git rev-parse --git-dir >/dev/null 2>&1; then
    echo "== source format =="
    git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
fi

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

seconds=${FTS_FUZZ_SECONDS:-60}
echo "== libFuzzer targets, $seconds s each =="
build_and_test "$root/build/fuzz" -DFTS_FUZZ=ON -DFTS_BUILD_TESTS=OFF \
    -DFTS_FUZZ_SECONDS="$seconds" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
