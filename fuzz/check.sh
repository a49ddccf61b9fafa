#!/usr/bin/env bash
# The test suite's fuzz check of one target: the same result for the same
# tree on any machine, however fast.
#
#   fuzz/check.sh [--build DIR] [--out DIR] TARGET RUNS
#
# TARGET is `dump` or `product` (see fuzz/campaign.sh).  First every seed
# (written by the build) and every input of the kept corpus (fuzz/corpus/)
# is replayed once.  Then libFuzzer tries RUNS more inputs in one process
# (no fork), with a fixed seed, starting from the kept corpus, with address
# randomisation off where the system allows: what it tries does not depend
# on the machine's speed (it can still drift a little from run to run, as
# libFuzzer counts its leak re-checks as runs and takes some mutations from
# values compared at run time).  Each finding is sorted by
# fuzz/classify.sh; one inside the HDF5 library is reported (a known limit
# of the library), any other makes the check fail (exit status 1).  A
# finding stops the fuzzer, as it does without fork.
#
# Defaults: --build build/fuzz, --out build/fuzz-check/TARGET.  Nothing is
# built here; time-bound campaigns are fuzz/campaign.sh.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=fuzz/common.sh
. "$root/fuzz/common.sh"
build="$root/build/fuzz"
out=""
while [ $# -gt 0 ]; do
    case "$1" in
        --build) build=$2; shift 2 ;;
        --out) out=$2; shift 2 ;;
        -*) usage_from_header; exit 2 ;;
        *) break ;;
    esac
done
take_target "$build" "$@"
runs=$count
out=${out:-$root/build/fuzz-check/$target}
[ -x "$binary" ] || { echo "check.sh: $binary is not built" >&2; exit 1; }
[ -d "$seeds" ] || { echo "check.sh: no seeds in $seeds" >&2; exit 1; }

# The targets work in a private directory in tmpfs, removed at the end with
# whatever crashed processes left in it.
export_scratch "check-$target"
trap 'rm -rf "$FTS_FUZZ_TMP"' EXIT

rm -rf "$out"
mkdir -p "$out/corpus" "$out/artifacts" "$out/findings"
common=(-rss_limit_mb=3072 -timeout=30)

failed=0
library=0
# Sort one finding; FILE is the input, kept in findings/ with its report.
judge() {
    local copy
    copy="$out/findings/$(basename "$1")"
    cp "$1" "$copy"
    if judge_finding "$binary" "$copy"; then
        library=$((library + 1))
    else
        failed=1
    fi
}

# Replay: all inputs in one process, as long as none has a finding; after
# one, the rest are run on in a new process.
mapfile -t inputs < <(find "$seeds" "$kept" -maxdepth 1 -type f ! -name stamp 2>/dev/null | sort)
echo "replaying ${#inputs[@]} inputs (seeds and kept corpus of $target)"
left=("${inputs[@]}")
round=0
while [ ${#left[@]} -gt 0 ]; do
    round=$((round + 1))
    log="$out/replay.$round.log"
    if "$binary" "${common[@]}" "${left[@]}" >"$log" 2>&1; then
        break
    fi
    crashed=$(sed -n 's/^Running: //p' "$log" | tail -n 1)
    if [ -z "$crashed" ]; then
        tail -n 30 "$log" >&2
        echo "check.sh: the replay stopped before running an input" >&2
        exit 1
    fi
    judge "$crashed"
    rest=()
    passed=1
    for f in "${left[@]}"; do
        if [ "$passed" -eq 1 ]; then
            [ "$f" = "$crashed" ] && passed=0
        else
            rest+=("$f")
        fi
    done
    left=("${rest[@]}")
done

# Fuzz from the kept inputs that ran clean (the seeds are written anew by
# every build and carry its time stamps, so they would make runs differ).
for f in "${inputs[@]}"; do
    if [[ "$f" == "$kept"/* ]] && ! [ -e "$out/findings/$(basename "$f")" ]; then
        cp "$f" "$out/corpus/"
    fi
done
fuzz_args=("${common[@]}" -seed=1 -runs="$runs" -close_fd_mask=3 "-artifact_prefix=$out/artifacts/")
[ -f "$root/fuzz/$target.dict" ] && fuzz_args+=("-dict=$root/fuzz/$target.dict")
echo "fuzzing $target: $runs runs, seed 1, from $(find "$out/corpus" -type f | wc -l) kept inputs; log: $out/fuzz.log"
# With the addresses of the process laid out afresh on each run, the HDF5
# library's allocations, and with them the leak checks libFuzzer counts as
# runs, vary a little; without address randomisation they do not.
fixed=()
setarch "$(uname -m)" -R true 2>/dev/null && fixed=(setarch "$(uname -m)" -R)
"${fixed[@]}" "$binary" "${fuzz_args[@]}" "$out/corpus" >"$out/fuzz.log" 2>&1 || true
grep -E '^#[0-9]+' "$out/fuzz.log" | tail -n 1 || true
findings=0
for f in "$out"/artifacts/*; do
    [ -f "$f" ] || continue
    # An input that merely took long on a busy machine is no finding.
    [[ "$(basename "$f")" == slow-unit-* ]] && continue
    findings=$((findings + 1))
    judge "$f"
done
if [ "$findings" -eq 0 ] && ! grep -q '^Done [0-9]* runs' "$out/fuzz.log"; then
    tail -n 30 "$out/fuzz.log" >&2
    echo "check.sh: the fuzzer stopped before its runs were done, with no finding" >&2
    exit 1
fi
echo "findings inside the HDF5 library: $library"
exit "$failed"
