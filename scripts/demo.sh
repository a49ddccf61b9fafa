#!/usr/bin/env bash
# First run: build fts_cam_dump and fts_cam_dump_all, make a sample product
# with real JPEG camera images, extract them with the tool and check that
# they come out unchanged; then extract a small archive of three products
# (in dated folders, with a checksum file beside one) with fts_cam_dump_all.
# On a fresh Debian 12 or 13 machine it first installs the packages it needs (only
# those missing).  Everything it makes is left under demo-output/, which is
# replaced on every run.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=build/demo
out=demo-output
product=$out/FTS_L1B_VORNEDFTS_demo.h5
points=24

# shellcheck source=scripts/packages.sh
. "$root/scripts/packages.sh"
ensure_packages cmake make g++ pkg-config libhdf5-dev libseccomp-dev libdeflate-dev libjpeg62-turbo-dev libjpeg-turbo-progs

fail() {
    echo "demo: $*" >&2
    exit 1
}

echo "== Building fts_cam_dump, fts_cam_dump_all and the sample maker in $build"
mkdir -p "$build"
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DFTS_BUILD_TESTS=OFF &&
    cmake --build "$build" -j 2 --target fts_cam_dump fts_cam_dump_all fts_make_sample; } \
    >"$build/demo-build.log" 2>&1; then
    cat "$build/demo-build.log" >&2
    fail "the build failed (log above)"
fi

echo "== Making a sample product with $points camera images"
rm -rf "$out"
mkdir -p "$out/images"
"$build/tools/fts_make_sample" -n "$points" -o "$product" -j "$out/encoded"

echo "== Extracting them: fts_cam_dump $product $out/images"
status=0
"$build/fts_cam_dump" "$product" "$out/images" >"$out/fts_cam_dump.log" || status=$?
head -n 6 "$out/fts_cam_dump.log" | sed 's/^/   | /'
echo "   | ... ($(wc -l <"$out/fts_cam_dump.log") lines in all, in $out/fts_cam_dump.log)"
[ "$status" -eq 0 ] || fail "fts_cam_dump exited with status $status"

echo "== Checking the images"
count=0
for encoded in "$out"/encoded/*.jpg; do
    name=$(basename "$encoded")
    cmp -s "$encoded" "$out/images/$name" || fail "$out/images/$name differs from $encoded"
    djpeg "$out/images/$name" >/dev/null || fail "$out/images/$name does not decode"
    count=$((count + 1))
done
[ "$count" -eq "$points" ] || fail "expected $points images, found $count"
[ "$(ls "$out/images" | wc -l)" -eq "$points" ] || fail "unexpected files in $out/images"
echo "   all $count images are byte-identical (cmp) to the JPEGs the sample maker encoded,"
echo "   and all decode (djpeg)."

echo "== An archive of three products: fts_cam_dump_all $out/archive-images $out/archive"
for day in 2026/12/01 2026/12/02; do
    mkdir -p "$out/archive/$day"
done
"$build/tools/fts_make_sample" -n 4 -o "$out/archive/2026/12/01/FTS_L1B_VORNEDFTS_a.h5" >/dev/null
"$build/tools/fts_make_sample" -n 5 -o "$out/archive/2026/12/01/FTS_L1B_VORNEDFTS_b.h5" >/dev/null
"$build/tools/fts_make_sample" -n 6 -o "$out/archive/2026/12/02/FTS_L1B_VORNEDFTS_c.h5" >/dev/null
(cd "$out/archive/2026/12/01" && md5sum FTS_L1B_VORNEDFTS_a.h5 >FTS_L1B_VORNEDFTS_a.h5.md5)
echo "   first what it would do (-n):"
"$build/fts_cam_dump_all" -n "$out/archive-images" "$out/archive" 2>&1 | sed 's/^/   | /'
status=0
"$build/fts_cam_dump_all" -j 2 "$out/archive-images" "$out/archive" 2>"$out/archive.log" ||
    status=$?
sed 's/^/   | /' "$out/archive.log"
[ "$status" -eq 0 ] || fail "fts_cam_dump_all exited with status $status"
archived=$(find "$out/archive-images" -name '*.jpg' | wc -l)
[ "$archived" -eq 15 ] || fail "expected 15 images from the archive, found $archived"
echo "   $archived images in $out/archive-images/2026/12/*/, one folder and one log per"
echo "   product, and their statuses in $out/archive-images/status.txt."

first=$(ls "$out/images" | head -n 1)
last=$(ls "$out/images" | tail -n 1)
echo
echo "Done. Under $root/$out:"
printf '  %-28s %s\n' \
    "$(basename "$product")" "the sample product (HDF5)" \
    "images/" "the $count images fts_cam_dump extracted ($first ... $last)" \
    "encoded/" "the same images as the sample maker encoded them" \
    "fts_cam_dump.log" "the tool's standard output" \
    "archive/" "three products in dated folders, and a checksum file" \
    "archive-images/" "what fts_cam_dump_all extracted from them, with status.txt" \
    "archive.log" "fts_cam_dump_all's standard error"
cat <<EOF

Open one, e.g.:  xdg-open $out/images/$first
Run it again:    $build/fts_cam_dump $product $out/images
The archive:     $build/fts_cam_dump_all $out/archive-images $out/archive
                 (run again, it skips what it extracted)
Bigger samples:  $build/tools/fts_make_sample --help
EOF
