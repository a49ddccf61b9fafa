#!/usr/bin/env bash
# Run a fuzz target once on an input and say where its finding lies.
#
#   fuzz/classify.sh [--timeout SECONDS] BINARY INPUT [REPORT]
#
# The target's output, with the sanitizer's report, goes to REPORT
# (INPUT.report by default); the verdict is printed as one word:
#
#   none     the input ran without a finding
#   library  the fault lies in the HDF5 library
#   tool     the fault lies in the tool's own code
#   target   the fault lies in the fuzz target itself (one of its checks)
#   unknown  the report has no stack to judge by (in three runs)
#
# The verdict is taken from the report's first stack (where the fault
# happened) by the module each frame lies in, not by function names, so it
# is the same whether or not a symbolizer is installed: going from the
# fault outwards, the first frame inside the loaded HDF5 library
# (libhdf5*) or inside the tool's code (libfts_tool*, the fuzz build keeps
# it in a module of its own) decides.  Frames of the C library, of the
# sanitizer and fuzzer runtimes and of the target are passed over on the
# way; a stack made of nothing else is the target's.  Allocation calls and
# copies the library makes through the sanitizer's interceptors therefore
# count as the library's.
set -euo pipefail

usage() {
    # shellcheck source=fuzz/common.sh
    . "$(dirname "$0")/common.sh"
    usage_from_header
    exit 2
}

timeout=30
while [ $# -gt 0 ]; do
    case "$1" in
        --timeout) timeout=$2; shift 2 ;;
        -*) usage ;;
        *) break ;;
    esac
done
[ $# -eq 2 ] || [ $# -eq 3 ] || usage
[[ "$timeout" =~ ^[0-9]+$ ]] || usage
binary=$1
input=$2
report=${3:-$input.report}

# Every frame ends with the module it lies in, symbolized or not.
format='stack_trace_format="    #%n %p %F %L [module %m]"'

# Run the input once into the report; print the verdict.
run_and_judge() {
    local status=0 line seen_first=0 verdict=unknown
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}$format" \
        UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}$format" \
        "$binary" -rss_limit_mb=3072 -timeout="$timeout" "$input" >"$report" 2>&1 || status=$?
    if [ "$status" -eq 0 ]; then
        echo none
        return
    fi
    while IFS= read -r line; do
        [[ "$line" =~ ^\ +#([0-9]+)\  ]] || continue
        if [ "${BASH_REMATCH[1]}" = 0 ]; then
            # A second stack (where memory was freed or allocated) is no
            # longer where the fault happened.
            [ "$seen_first" -eq 0 ] || break
            seen_first=1
        fi
        verdict=target
        [[ "$line" =~ \[module\ (.*)\]$ ]] || continue
        case "${BASH_REMATCH[1]##*/}" in
            libhdf5*) verdict=library; break ;;
            libfts_tool*) verdict=tool; break ;;
        esac
    done <"$report"
    echo "$verdict"
}

# A timeout's stack is taken wherever the alarm interrupts the process, and
# now and then it cannot be unwound from there ("<empty stack>"): such a
# run is repeated, twice at most.
for _ in 1 2 3; do
    verdict=$(run_and_judge)
    [ "$verdict" = unknown ] || break
done
echo "$verdict"
