#!/usr/bin/env bash
# Test of fuzz/classify.sh: findings are sorted by the module their frames
# lie in, the same with and without symbolization.
#
#   fuzz/test_classify.sh FUZZ_BUILD_DIR TEST_DATA_DIR
#
# Cases: the inputs kept in the test data because the HDF5 library crashed
# or looped on them (the free-list loop one is stopped by the fuzzer's
# timeout, whose report starts with the fuzzer's own frames), one the
# library only complains about, and a target with a fault planted in the
# tool's code.  Each case runs twice: as the machine symbolizes, and with
# symbolization off, as on a machine without llvm-symbolizer, where every
# frame is only a module and an offset.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=fuzz/common.sh
. "$here/common.sh"
if [ $# -ne 2 ]; then
    usage_from_header
    exit 2
fi
fuzz=$1
data=$2
work=$(mktemp -d)
export_scratch classify
trap 'rm -rf "$work" "$FTS_FUZZ_TMP"' EXIT
printf 'any input' >"$work/input"

# target, input, expected verdict.  "crash": an input kept because the HDF5
# library crashed on it; releases that mended the fault run it cleanly, so
# it must be "library" where it still fails and "none" where it does not.
# The free-list loop input fails on every release seen (1.10.8, 1.14.5).
cases=(
    "product $data/VORNEDFTS_local_heap_undefined_address.h5 crash"
    "product $data/VORNEDFTS_local_heap_huge_size.h5 crash"
    "product $data/VORNEDFTS_shared_message_without_table.h5 crash"
    "product $data/VORNEDFTS_compact_layout_empty.h5 crash"
    "product $data/VORNEDFTS_local_heap_free_list_loop.h5 library"
    "product $data/VORNEDFTS_bad_header_checksum.h5 none"
    "planted_fault $work/input tool"
)

failures=0
for c in "${cases[@]}"; do
    read -r target input want <<<"$c"
    for mode in symbolized unsymbolized; do
        options=${ASAN_OPTIONS:-}
        [ "$mode" = symbolized ] || options="${options:+$options:}symbolize=0"
        report="$work/$(basename "$input").$mode.report"
        got=$(ASAN_OPTIONS=$options bash "$here/classify.sh" --timeout 3 \
            "$fuzz/fts_fuzz_$target" "$input" "$report")
        if [ "$want" = "$got" ] || { [ "$want" = crash ] && [ "$got" = library ]; }; then
            echo "ok: $target $(basename "$input") ($mode): $got"
        elif [ "$want" = crash ] && [ "$got" = none ]; then
            echo "ok: $target $(basename "$input") ($mode): none (this HDF5 release no longer fails on it)"
        else
            echo "FAILED: $target $(basename "$input") ($mode): $got, expected $want" >&2
            cat "$report" >&2
            failures=$((failures + 1))
        fi
    done
done
echo "$failures case(s) failed"
[ "$failures" -eq 0 ]
