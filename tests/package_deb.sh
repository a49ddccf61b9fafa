#!/usr/bin/env bash
# The Debian package: build it with cpack from a built tree, check its
# control fields and contents, have lintian check it (no error, no warning),
# check that the binary is hardened, unpack it with dpkg-deb -x (nothing is
# installed on the machine) and run the unpacked binary on a sample product,
# comparing the extracted images byte for byte with the encoded ones.
#
# The package links the shared HDF5 library (and so depends on Debian's
# HDF5 runtime package), unlike the default build, which links it
# statically: it is configured and built here in a tree of its own, with
# Debian's hardened build flags.
#
# Usage: package_deb.sh CMAKE CPACK SOURCE_DIR FTS_MAKE_SAMPLE VERSION
set -euo pipefail

cmake=$1
cpack=$2
source=$3
make_sample=$4
version=$5

# shellcheck source=scripts/packages.sh
. "$source/scripts/packages.sh"
require_packages lintian dpkg-dev file groff-base

tmp=$(mktemp -d "${TMPDIR:-/tmp}/fts_deb_XXXXXX")
trap 'rm -rf "$tmp"' EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

build=$tmp/build
if ! { "$cmake" -S "$source" -B "$build" -DCMAKE_BUILD_TYPE=Release -DFTS_STATIC_HDF5=OFF \
    -DFTS_DEB_BUILDFLAGS=ON -DFTS_BUILD_TESTS=OFF -DFTS_BUILD_TOOLS=OFF && "$cmake" --build "$build" -j 2; } >"$tmp/build.log" 2>&1; then
    cat "$tmp/build.log" >&2
    fail "building the package's tree failed"
fi
if ! "$cpack" -G DEB -B "$tmp/pkg" --config "$build/CPackConfig.cmake" >"$tmp/cpack.log" 2>&1; then
    cat "$tmp/cpack.log" >&2
    fail "cpack -G DEB failed"
fi
arch=$(dpkg --print-architecture)
deb=$tmp/pkg/fts-cam-dump_${version}_${arch}.deb
[ -f "$deb" ] || fail "no $(basename "$deb"); cpack made: $(ls "$tmp/pkg")"

# Control fields.
field() {
    dpkg-deb -f "$deb" "$1"
}
[ "$(field Package)" = fts-cam-dump ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"

# Contents: both commands, their manual pages, the licence and the
# changelog, nothing else.
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sort)
want=$'./usr/bin/fts_cam_dump\n./usr/bin/fts_cam_dump_all\n./usr/share/doc/fts-cam-dump/changelog.gz\n./usr/share/doc/fts-cam-dump/copyright\n./usr/share/man/man1/fts_cam_dump.1.gz\n./usr/share/man/man1/fts_cam_dump_all.1.gz'
[ "$files" = "$want" ] || fail "package files:"$'\n'"$files"

# lintian: no error and no warning (informational tags are allowed).
if ! lintian --fail-on error,warning "$deb" >"$tmp/lintian.log" 2>&1; then
    cat "$tmp/lintian.log" >&2
    fail "lintian finds errors or warnings"
fi

dpkg-deb -x "$deb" "$tmp/root"
bin=$tmp/root/usr/bin/fts_cam_dump
all=$tmp/root/usr/bin/fts_cam_dump_all
[ -x "$bin" ] || fail "unpacked binary is not executable"
[ -x "$all" ] || fail "unpacked fts_cam_dump_all is not executable"

# The changelog's latest entry is this version; the copyright file carries
# the licence's terms.
doc=$tmp/root/usr/share/doc/fts-cam-dump
first=$(zcat "$doc/changelog.gz" | sed -n 1p)
[[ $first == "fts-cam-dump ($version) "* ]] || fail "changelog starts: $first"
grep -q '^ THE SOFTWARE IS PROVIDED "AS IS"' "$doc/copyright" || fail "copyright lacks the licence"

# Hardened as dpkg-buildflags asks: read-only relocations bound at start,
# fortified calls, stack protector, position-independent.
for b in "$bin" "$all"; do
    elf=$(readelf -hldW --dyn-syms "$b")
    grep -q GNU_RELRO <<<"$elf" || fail "$(basename "$b"): no RELRO segment"
    grep -Eq 'BIND_NOW|FLAGS_1.* NOW' <<<"$elf" || fail "$(basename "$b"): not linked with -z now"
    grep -q '__[a-z]*printf_chk' <<<"$elf" || fail "$(basename "$b"): no fortified calls"
    grep -q '__stack_chk_fail' <<<"$elf" || fail "$(basename "$b"): no stack protector"
    grep -q 'Type:.*DYN' <<<"$elf" || fail "$(basename "$b"): not position-independent"
done

# Depends names the Debian package that ships the HDF5 library the binary
# is linked with (libhdf5-103-1 on Debian 12).
lib=$(ldd "$bin" | awk '/libhdf5/ { print $3; exit }')
[ -n "$lib" ] || fail "the binary does not link libhdf5"
libpkg=$(dpkg -S "$(readlink -f "$lib")" | head -n 1 | cut -d: -f1)
depends=$(field Depends)
grep -Eq "(^|, )${libpkg}( |,|$)" <<<"$depends" || fail "Depends lacks $libpkg: $depends"

# The manual pages render without a warning.
for page in fts_cam_dump fts_cam_dump_all; do
    zcat "$tmp/root/usr/share/man/man1/$page.1.gz" |
        groff -man -Tascii -P-cbou -ww >"$tmp/man.txt" 2>"$tmp/man.err"
    [ ! -s "$tmp/man.err" ] || fail "groff warnings on $page.1: $(cat "$tmp/man.err")"
    grep -Eq "$page +- extract the camera images" "$tmp/man.txt" || fail "$page.1 has no NAME line"
done

# The unpacked binary extracts a sample product's images unchanged.
"$make_sample" -n 6 -W 80 -H 60 -o "$tmp/FTS_L1B_VORNEDFTS_pkg.h5" -j "$tmp/encoded" >/dev/null
mkdir "$tmp/out"
status=0
"$bin" "$tmp/FTS_L1B_VORNEDFTS_pkg.h5" "$tmp/out" >"$tmp/run.log" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "unpacked fts_cam_dump exited with $status: $(cat "$tmp/run.log")"
[ "$(ls "$tmp/out" | wc -l)" -eq 6 ] || fail "expected 6 images, got: $(ls "$tmp/out")"
diff -r "$tmp/encoded" "$tmp/out" >&2 || fail "extracted images differ from the encoded ones"

# The unpacked fts_cam_dump_all extracts the same images from a folder
# holding the product, and records its status.
mkdir "$tmp/archive"
cp "$tmp/FTS_L1B_VORNEDFTS_pkg.h5" "$tmp/archive/"
status=0
"$all" "$tmp/all" "$tmp/archive" >"$tmp/run_all.log" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "unpacked fts_cam_dump_all exited with $status: $(cat "$tmp/run_all.log")"
diff -r "$tmp/encoded" "$tmp/all/FTS_L1B_VORNEDFTS_pkg" >&2 ||
    fail "fts_cam_dump_all's images differ from the encoded ones"
[ "$(cat "$tmp/all/status.txt")" = "0 $tmp/archive/FTS_L1B_VORNEDFTS_pkg.h5" ] ||
    fail "fts_cam_dump_all's status.txt: $(cat "$tmp/all/status.txt")"

echo "$(basename "$deb"): fields, files, Depends ($libpkg), manual pages and 6-image runs of both commands OK"
