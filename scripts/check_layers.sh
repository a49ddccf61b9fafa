#!/usr/bin/env bash
# Check the includes between the units of src/: each `#include "..."` must
# point to a unit of the same layer or of a layer below (leaves, then the
# product, then one worker, then the archive command), and the units must
# not include each other in a circle.  Every file of src/ must be in the
# table below: a new unit is given its layer here.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)

layers=(leaves product worker archive)
declare -A layer=(
    # Leaves: exit statuses, small utilities, the run link, output, chunk
    # decoding, the status-line format.
    [exit_status.h]=0
    [product_path.h]=0
    [util.h]=0 [util.cpp]=0
    [run_link.h]=0 [run_link.cpp]=0
    [output.h]=0 [output.cpp]=0
    [library_report.h]=0 [library_report.cpp]=0
    [shown_text.h]=0 [shown_text.cpp]=0
    [chunk_decode.h]=0 [chunk_decode.cpp]=0
    [thread_seal.h]=0 [thread_seal.cpp]=0
    [status_line.h]=0 [status_line.cpp]=0
    # The product: the store's records (main.h), the four required units
    # and their helpers.
    [main.h]=1
    [global.h]=1 [global.cpp]=1
    [storage.h]=1 [storage.cpp]=1
    [product_copy.h]=1 [product_copy.cpp]=1
    [stream_chunks.h]=1 [stream_chunks.cpp]=1
    [read_fts_dataset.h]=1 [read_fts_dataset.cpp]=1
    [writers_ahead.h]=1 [writers_ahead.cpp]=1
    [out_fts_point.h]=1 [out_fts_point.cpp]=1
    # One worker: confinement, supervision, fts_cam_dump's driver.
    [confine_types.h]=2
    [confine.h]=2 [confine.cpp]=2
    [confine_landlock.h]=2 [confine_landlock.cpp]=2
    [confine_seccomp.h]=2 [confine_seccomp.cpp]=2
    [supervise.h]=2 [supervise.cpp]=2
    [main.cpp]=2
    # The archive command.
    [archive_state.h]=3 [archive_state.cpp]=3
    [archive_list.h]=3 [archive_list.cpp]=3
    [journal.h]=3 [journal.cpp]=3
    [claims.h]=3 [claims.cpp]=3
    [place_output.h]=3 [place_output.cpp]=3
    [progress_line.h]=3 [progress_line.cpp]=3
    [failure_note.h]=3 [failure_note.cpp]=3
    [scheduler.h]=3 [scheduler.cpp]=3
    [dry_run.h]=3 [dry_run.cpp]=3
    [dump_all.h]=3 [dump_all.cpp]=3
)

# The unit a file belongs to: its name less the extension; main.h, the
# store's records, is a unit of its own apart from main.cpp.
unitOf() {
    case $1 in
    main.h) echo main.h ;;
    *) echo "${1%.*}" ;;
    esac
}

failed=0
edges=$(mktemp)
trap 'rm -f "$edges"' EXIT
for path in "$root"/src/*.h "$root"/src/*.cpp; do
    file=$(basename "$path")
    if [ -z "${layer[$file]+set}" ]; then
        echo "check_layers: src/$file is not in the table of layers" >&2
        failed=1
        continue
    fi
    while read -r included; do
        if [ -z "${layer[$included]+set}" ]; then
            echo "check_layers: src/$file includes \"$included\", which is not in the table" >&2
            failed=1
            continue
        fi
        if [ "${layer[$included]}" -gt "${layer[$file]}" ]; then
            echo "check_layers: src/$file (${layers[${layer[$file]}]}) includes \"$included\"" \
                "(${layers[${layer[$included]}]}): an include pointing up" >&2
            failed=1
        fi
        from=$(unitOf "$file")
        to=$(unitOf "$included")
        if [ "$from" != "$to" ]; then
            echo "$from $to" >>"$edges"
        fi
    done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$path")
done
# tsort names the units of a circle on standard error.
if ! tsort "$edges" >/dev/null 2>"$edges.err"; then
    echo "check_layers: units include each other in a circle:" >&2
    cat "$edges.err" >&2
    failed=1
fi
rm -f "$edges.err"
if [ "$failed" -ne 0 ]; then
    exit 1
fi
echo "check_layers: $(wc -l <"$edges") includes between units, all pointing down, no circle"
