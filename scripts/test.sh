#!/usr/bin/env bash
# Check the layers of the sources' includes (scripts/check_layers.sh), build
# fts_cam_dump and run its whole test suite twice: a plain build and an
# AddressSanitizer + UndefinedBehaviorSanitizer build, with a build of both
# programs with link-time optimization and -Wodr between; then build the libFuzzer
# targets with clang and run their checks (fuzz/check.sh: the seeds and the
# kept corpus replayed, then a fixed number of inputs from a fixed seed, the
# same on every machine).  On a fresh Debian 12 or 13 machine it first
# installs every package the builds and the tests need (only those missing),
# in one step.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
jobs=$(nproc 2>/dev/null || echo 2)

# shellcheck source=scripts/packages.sh
. "$root/scripts/packages.sh"
# Every package the builds and the tests need, in one step before the first
# build: no test installs anything (see scripts/packages.sh).
ensure_packages "${TEST_PACKAGES[@]}"

# The sources are laid out as clang-format 14 (Debian 12's, which CI runs)
# lays them out.  Other versions break some lines differently, so with them
# a difference is shown but does not fail the run.
if git rev-parse --git-dir >/dev/null 2>&1; then
    echo "== source format =="
    format_major=$(clang-format --version | sed -n 's/.*version \([0-9]*\).*/\1/p')
    if [ "$format_major" = 14 ]; then
        git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
    elif ! git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror; then
        echo "note: clang-format $format_major lays out the lines above otherwise than" \
            "clang-format 14, whose layout the sources follow; not counted as a failure"
    fi
fi

# The Markdown files: tables that render, relative links that lead to a
# file (and a heading) that exists, a README of at most 320 lines; and the
# check itself on small pages.
echo "== documentation =="
bash "$root/tests/check_docs_test.sh"
bash "$root/scripts/check_docs.sh"

# The includes between the units of src/ point down their layers, and no
# units include each other in a circle.
echo "== layers of src/ =="
bash "$root/scripts/check_layers.sh"

build_and_test() {
    local dir=$1
    shift
    cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFTS_WERROR=ON "$@" >/dev/null
    cmake --build "$dir" -j "$jobs"
    # Finding no test fails, and so does a skipped test: a test that cannot
    # do its work here fails instead of skipping.  The one exception, for a
    # user other than root, is the Slurm test, whose daemons only root can
    # start (it says so in its output).
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600 --no-tests=error |
        tee "$dir/ctest.log"
    local allowed='^$'
    if [ "$(id -u)" -ne 0 ]; then
        allowed=' - slurm_extract (Skipped)$'
    fi
    if grep '(Skipped)$' "$dir/ctest.log" | grep -qv -- "$allowed"; then
        echo "test.sh: tests were skipped in $dir (listed above)" >&2
        return 1
    fi
}

echo "== plain build =="
build_and_test "$root/build/plain" -DFTS_SANITIZE=OFF -DFTS_FUZZ=OFF -DFTS_BUILD_TESTS=ON \
    -DFTS_BUILD_TOOLS=ON

# Both programs built once with link-time optimization, where the compiler
# sees every unit linked into a program together and reports two different
# definitions of one name (-Wodr), as an error.  Building is the check.
echo "== link-time-optimized build (-flto -Wodr) =="
cmake -S "$root" -B "$root/build/lto" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFTS_WERROR=ON \
    -DFTS_LTO_ODR=ON -DFTS_SANITIZE=OFF -DFTS_FUZZ=OFF -DFTS_BUILD_TESTS=OFF -DFTS_BUILD_TOOLS=OFF \
    >/dev/null
cmake --build "$root/build/lto" -j "$jobs" --target fts_cam_dump fts_cam_dump_all

echo "== AddressSanitizer + UBSan build =="
build_and_test "$root/build/asan" -DFTS_SANITIZE=ON -DFTS_FUZZ=OFF -DFTS_BUILD_TESTS=ON \
    -DFTS_BUILD_TOOLS=ON

echo "== libFuzzer targets =="
build_and_test "$root/build/fuzz" -DFTS_FUZZ=ON -DFTS_BUILD_TESTS=OFF \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
