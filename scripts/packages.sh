# Sourced by the project's scripts: the Debian packages each command needs,
# and the functions that install them (scripts) or insist on them (tests).
# Tests never install anything: the test command installs every package
# they need in one step before the first build, so that no two tests run by
# ctest side by side ever meet in apt-get's lock.

# What the test command needs, tests included: the compiler and the libraries
# (libhdf5-dev, libseccomp-dev, libdeflate-dev, libgtest-dev; libjpeg62-turbo-dev: the sample
# maker and its tests), hdf5-filter-plugin (a plugin filter under
# confinement), hdf5-tools, groff-base (the manual page check), dpkg-dev, file and
# lintian (the Debian package test), valgrind, util-linux, mount and strace
# (the fault-injection tests), bsdutils (script(1), the terminal of
# fts_cam_dump_all's progress-line test), slurmctld, slurmd, slurm-client and munge (the
# one-node cluster of the Slurm test), clang-format (the source layout), and
# clang with its sanitizer and libFuzzer runtimes and llvm (whose
# llvm-symbolizer names the frames of sanitizer reports) for the fuzz
# targets; `libclang-rt-dev` and `llvm` follow the release's default clang.
TEST_PACKAGES=(
    cmake make g++ pkg-config libhdf5-dev libseccomp-dev libdeflate-dev libgtest-dev hdf5-tools
    hdf5-filter-plugin
    libjpeg62-turbo-dev dpkg-dev file lintian groff-base clang-format
    valgrind util-linux mount strace bsdutils
    slurmctld slurmd slurm-client munge
    clang libclang-rt-dev llvm
)

# What scripts/compat.sh needs besides: the compression libraries the HDF5
# builds link for their deflate and SZIP filters, and the tarballs' unpackers.
COMPAT_PACKAGES=(xz-utils bzip2 zlib1g-dev libaec-dev)

# The packages among the arguments that are not installed, one per line.
missing_packages() {
    local p
    for p in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
            echo "$p"
        fi
    done
}

# Install the packages among the arguments that are missing, in one apt-get
# run (none when all are there).
ensure_packages() {
    local missing
    mapfile -t missing < <(missing_packages "$@")
    if [ ${#missing[@]} -eq 0 ]; then
        return 0
    fi
    echo "Installing missing packages: ${missing[*]}"
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        sudo=(sudo)
    fi
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# For tests: fail, with one line naming the first missing package, unless
# every package among the arguments is installed.
require_packages() {
    local missing
    mapfile -t missing < <(missing_packages "$@")
    if [ ${#missing[@]} -ne 0 ]; then
        echo "FAIL: package ${missing[0]} is not installed (scripts/test.sh installs it; or: apt-get install ${missing[*]})" >&2
        exit 1
    fi
}
