#!/usr/bin/env bash
# Build fts_cam_dump against another HDF5 release and run its test suite
# there.  The release is given as a source tarball of the C library, which is
# built once and kept in a cache outside the clone (keyed by the tarball's
# content), or as the prefix of an installed HDF5.  The tool is built with the
# project's default options (so the HDF5 library is linked statically when it
# can be, shared otherwise) in build/compat-<version>/.
#
# Usage: scripts/compat.sh HDF5 [CTEST ARGUMENT ...]
#   HDF5  hdf5-X.Y.Z.tar.gz|.tar.bz2|.tar.xz, or a directory holding
#         include/hdf5.h and lib/ (an install prefix)
# Further arguments go to ctest (e.g. -R ReadProduct).
#
# Environment: FTS_HDF5_CACHE (default ${XDG_CACHE_HOME:-~/.cache}/fts_cam_dump/hdf5)
# holds the built releases; delete a folder there to build it again.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -le 2 ] || jobs=2

usage() {
    sed -n '9,16s/^# \{0,1\}//p' "$0"
}

fail() {
    echo "compat: $*" >&2
    exit 1
}

if [ $# -lt 1 ] || [ "$1" = -h ] || [ "$1" = --help ]; then
    usage
    [ $# -ge 1 ] && exit 0
    exit 2
fi
hdf5=$1
shift

# shellcheck source=scripts/packages.sh
. "$root/scripts/packages.sh"
# The HDF5 build's and the test suite's packages (scripts/packages.sh).
ensure_packages "${TEST_PACKAGES[@]}" "${COMPAT_PACKAGES[@]}"

# The version of the HDF5 headers under a prefix, as "X.Y.Z".
header_version() {
    awk '/^#define H5_VERS_(MAJOR|MINOR|RELEASE)[ \t]/ { v[$2] = $3 }
         END { if (length(v) == 3) print v["H5_VERS_MAJOR"] "." v["H5_VERS_MINOR"] "." v["H5_VERS_RELEASE"] }' \
        "$1/include/H5public.h"
}

# Build the C library from a source tarball into the cache, unless it is
# there already, and print its prefix.  The build goes to a scratch folder
# that is renamed into place only when it is complete, under a lock, so that
# an interrupted or concurrent build never leaves a half-built library there.
build_hdf5() {
    local tarball=$1
    local cache=${FTS_HDF5_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/fts_cam_dump/hdf5}
    local sum name key dest scratch src
    sum=$(sha256sum "$tarball" | cut -c1-64)
    name=$(basename "$tarball")
    name=${name%.tar.*}
    # The recipe below and the machine's system are part of the key: a change
    # of either gives a library of its own.
    key=$(printf '%s\n' "$sum" "recipe 1" "$(uname -m)" \
        "$(. /etc/os-release && echo "$ID $VERSION_ID")" | sha256sum | cut -c1-16)
    dest=$cache/$name-$key
    mkdir -p "$cache"
    exec 9>"$dest.lock"
    flock 9
    if [ -f "$dest/prefix/include/hdf5.h" ]; then
        echo "== HDF5 $name: cached in $dest" >&2
    else
        echo "== HDF5 $name: building into $dest (a few minutes; log in $dest.log)" >&2
        scratch=$(mktemp -d "$cache/.build-XXXXXX")
        # Everything needed to read and write the products of the tests,
        # nothing else; libaec's package file is ours, as Debian's libaec-dev
        # may ship none and 1.14 finds SZIP only through one.
        if ! {
            tar -xf "$tarball" -C "$scratch" &&
                src=$(find "$scratch" -mindepth 1 -maxdepth 1 -type d | head -n 1) &&
                [ -f "$src/CMakeLists.txt" ] &&
                cmake -S "$src" -B "$scratch/build" -DCMAKE_BUILD_TYPE=Release \
                    -DCMAKE_INSTALL_PREFIX="$scratch/prefix" -DCMAKE_INSTALL_LIBDIR=lib \
                    -DBUILD_SHARED_LIBS=ON -DBUILD_STATIC_LIBS=ON -DBUILD_TESTING=OFF \
                    -DHDF5_BUILD_TOOLS=OFF -DHDF5_BUILD_EXAMPLES=OFF -DHDF5_BUILD_CPP_LIB=OFF \
                    -DHDF5_BUILD_FORTRAN=OFF -DHDF5_BUILD_HL_LIB=OFF -DHDF5_BUILD_JAVA=OFF \
                    -DHDF5_ENABLE_Z_LIB_SUPPORT=ON -DHDF5_ENABLE_SZIP_SUPPORT=ON \
                    -DHDF5_ENABLE_SZIP_ENCODING=ON -Dlibaec_DIR="$root/scripts/cmake" &&
                cmake --build "$scratch/build" -j "$jobs" &&
                cmake --install "$scratch/build"
        } >"$dest.log" 2>&1; then
            tail -n 30 "$dest.log" >&2
            rm -rf "$scratch"
            fail "building HDF5 from $tarball failed (log: $dest.log)"
        fi
        rm -rf "$dest"
        mkdir "$dest"
        mv "$scratch/prefix" "$dest/prefix"
        rm -rf "$scratch"
    fi
    exec 9>&-
    echo "$dest/prefix"
}

if [ -f "$hdf5" ]; then
    prefix=$(build_hdf5 "$(cd "$(dirname "$hdf5")" && pwd)/$(basename "$hdf5")")
elif [ -f "$hdf5/include/hdf5.h" ]; then
    prefix=$(cd "$hdf5" && pwd)
else
    fail "$hdf5 is neither an HDF5 source tarball nor an install prefix (no include/hdf5.h)"
fi
version=$(header_version "$prefix")
[ -n "$version" ] || fail "no HDF5 version in $prefix/include/H5public.h"

build=$root/build/compat-$version
echo "== fts_cam_dump against HDF5 $version ($prefix), in $build"
mkdir -p "$build"
# Some tests run the tool as an unprivileged user, who must be able to load a
# shared library too; the cache may lie in a private home (root's), so a
# library built here is used from a copy in the build folder.
if [ -f "$hdf5" ]; then
    rm -rf "$build/hdf5"
    cp -a "$prefix" "$build/hdf5"
    prefix=$build/hdf5
fi
if ! cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DFTS_WERROR=ON \
    -DHDF5_ROOT="$prefix" >"$build/configure.log" 2>&1; then
    cat "$build/configure.log" >&2
    fail "configuring the build failed"
fi
grep -E '^-- fts_cam_dump:' "$build/configure.log" || true
cmake --build "$build" -j "$jobs"

# The binary must carry (static) or load (shared) this very library, not the
# system's: its version string is compiled into the library.
lib=$(ldd "$build/fts_cam_dump" | awk '/libhdf5/ { print $3; exit }')
if [ -n "$lib" ]; then
    how="shared, $lib"
    where=$lib
else
    how=static
    where=$build/fts_cam_dump
fi
grep -aq "HDF5 library version: $version" "$where" ||
    fail "fts_cam_dump is not built with HDF5 $version ($how)"
echo "== fts_cam_dump uses HDF5 $version ($how)"

# The Debian package is made against Debian's HDF5 and checked by the plain
# build of scripts/test.sh, not here.
ctest --test-dir "$build" -j "$jobs" --output-on-failure --timeout 600 -E '^package_deb$' "$@"
