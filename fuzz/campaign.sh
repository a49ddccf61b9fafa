#!/usr/bin/env bash
# Run one of the fuzz targets.
#
#   fuzz/campaign.sh [--build DIR] [--out DIR] [--jobs N] TARGET SECONDS
#
# TARGET is `dump` (the dump stage on arbitrary store contents) or `product`
# (whole product files through the reading and dump stages).
#
# The fuzzer goes on past findings, keeping each in OUT/artifacts/.  At the
# end every finding is run once more and sorted by fuzz/classify.sh: inside
# the HDF5 library (a known limit of the library, reported but not failed
# on; see doc/limits.md) or anywhere else, i.e. in the tool or in the checks of
# the target (a failure: exit status 1).
#
# It builds the fuzz build first, runs at the lowest priority, minimises the
# corpus it grew into OUT/corpus.min and writes OUT/summary.txt with the
# final figures.  The test suite's fuzz check, the same on every machine,
# is fuzz/check.sh.
#
# Defaults: --build build/fuzz, --out build/fuzz-campaign/TARGET, --jobs 1.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=fuzz/common.sh
. "$root/fuzz/common.sh"
build="$root/build/fuzz"
out=""
jobs=1
while [ $# -gt 0 ]; do
    case "$1" in
        --build) build=$2; shift 2 ;;
        --out) out=$2; shift 2 ;;
        --jobs) jobs=$2; shift 2 ;;
        -*) echo "campaign.sh: unknown option $1" >&2; exit 2 ;;
        *) break ;;
    esac
done
take_target "$build" "$@"
seconds=$count
out=${out:-$root/build/fuzz-campaign/$target}

# shellcheck source=scripts/packages.sh
. "$root/scripts/packages.sh"
ensure_packages cmake make libhdf5-dev libseccomp-dev libgtest-dev clang libclang-rt-dev llvm
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFTS_FUZZ=ON \
    -DFTS_BUILD_TESTS=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" >/dev/null
[ -x "$binary" ] || { echo "campaign.sh: $binary is not built" >&2; exit 1; }

# The targets work in a private directory in tmpfs; one per run, removed at
# the end with whatever crashed processes left in it.
export_scratch "$target"
trap 'rm -rf "$FTS_FUZZ_TMP"' EXIT

rm -rf "$out"
mkdir -p "$out/corpus" "$out/artifacts"
corpora=("$out/corpus" "$seeds")
[ -d "$kept" ] && corpora+=("$kept")

common=(-rss_limit_mb=3072 -timeout=30 -close_fd_mask=3 -print_final_stats=1
    "-artifact_prefix=$out/artifacts/")
[ -f "$root/fuzz/$target.dict" ] && common+=("-dict=$root/fuzz/$target.dict")

echo "fuzzing $target for $seconds s ($jobs job(s)); log: $out/fuzz.log"
status=0
nice -n 19 "$binary" "${common[@]}" -fork="$jobs" -ignore_crashes=1 \
    -ignore_timeouts=1 -ignore_ooms=1 -max_total_time="$seconds" "${corpora[@]}" \
    >"$out/fuzz.log" 2>&1 || status=$?
grep -E '^#[0-9]+' "$out/fuzz.log" | tail -n 1 || true
# The fuzzer's own status also reflects a finding met by its last job; what
# matters here is that it ran its course.  Findings are judged below.
if ! grep -q '^INFO: fuzzed for' "$out/fuzz.log"; then
    tail -n 30 "$out/fuzz.log"
    echo "campaign.sh: the fuzzer stopped before its time (status $status)" >&2
    exit 1
fi

failed=0
findings=()
for f in "$out"/artifacts/*; do
    [ -f "$f" ] || continue
    [[ "$f" == *.report ]] && continue
    # An input that merely took long on a busy machine is no finding.
    [[ "$(basename "$f")" == slow-unit-* ]] && continue
    judge_finding "$binary" "$f" || failed=1
    findings+=("$(basename "$f"): $verdict")
done

# Minimise what the campaign grew (seeds and kept corpus included).
mkdir -p "$out/corpus.min"
nice -n 19 "$binary" "${common[@]}" -merge=1 "$out/corpus.min" "${corpora[@]}" \
    >"$out/merge.log" 2>&1 || true
{
    echo "target: $target"
    echo "seconds: $seconds"
    echo "fuzzer exit status: $status"
    echo "last status line:"
    grep -E '^#[0-9]+' "$out/fuzz.log" | tail -n 1 || true
    grep -E '^(stat::|INFO: .*execs|Done)' "$out/fuzz.log" | tail -n 5 || true
    echo "corpus grown: $(find "$out/corpus" -type f | wc -l) files"
    echo "corpus minimised: $(find "$out/corpus.min" -type f | wc -l) files," \
        "$(find "$out/corpus.min" -type f -printf '%s\n' | awk '{ n += $1 } END { print n + 0 }') bytes"
    echo "findings: ${#findings[@]}"
    for f in "${findings[@]}"; do
        echo "  $f"
    done
} | tee "$out/summary.txt"
exit "$failed"
