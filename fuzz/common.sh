# Sourced by the fuzz scripts: their usage text, their scratch directory and
# the sorting of findings.

# Print the comment block at the head of the running script (its usage).
usage_from_header() {
    awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0" >&2
}

# Take the two operands TARGET COUNT of a fuzz script (after its options)
# from "$@", or print its usage and exit with status 2.  Sets `target`,
# `count` and, beneath BUILD (the fuzz build) and the checkout, `binary`,
# `seeds` (written by the build) and `kept` (the kept corpus).
take_target() {
    local build=$1
    shift
    if [ $# -ne 2 ] || { [ "$1" != dump ] && [ "$1" != product ]; } ||
        ! [[ "$2" =~ ^[0-9]+$ ]]; then
        usage_from_header
        exit 2
    fi
    target=$1
    count=$2
    binary="$build/fuzz/fts_fuzz_$target"
    seeds="$build/fuzz/seeds/$target"
    kept="$(dirname "${BASH_SOURCE[0]}")/corpus/$target"
}

# Export FTS_FUZZ_TMP, the private directory in tmpfs (or $TMPDIR) where the
# targets work; NAME makes it unique.  The caller removes it.
export_scratch() {
    local base=/dev/shm
    [ -d "$base" ] && [ -w "$base" ] || base=${TMPDIR:-/tmp}
    export FTS_FUZZ_TMP="$base/fts-fuzz-$1-$$"
}

# Run BINARY on the finding FILE again, keep the report in FILE.report and
# set `verdict` to where the finding lies (see classify.sh).  Returns 0 for
# a finding inside the HDF5 library; any other is told on standard error,
# with its report, and returns 1.
judge_finding() {
    local binary=$1 file=$2
    verdict=$(bash "$(dirname "${BASH_SOURCE[0]}")/classify.sh" "$binary" "$file" "$file.report")
    case "$verdict" in
        library)
            echo "finding inside the HDF5 library: $file (report: $file.report)"
            return 0
            ;;
        none)
            echo "FINDING that does not come back when run again: $file" >&2
            ;;
        *)
            echo "FINDING in the $verdict: $file (report: $file.report)" >&2
            cat "$file.report" >&2
            ;;
    esac
    return 1
}
