# Sourced by the project's scripts: install Debian packages that are missing.
# Runs apt-get only when at least one package is not installed yet.

ensure_packages() {
    local missing=()
    local p
    for p in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$p")
        fi
    done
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

# Install clang with the pieces that go with its version: the sanitizer and
# libFuzzer runtimes (libclang-rt-N-dev) and llvm-N, whose llvm-symbolizer
# turns the addresses of sanitizer reports into function names and lines.
# N is the major version of the clang the suite installs (14 on Debian 12,
# 19 on Debian 13), so no release's names are written down here.
ensure_clang_packages() {
    ensure_packages clang
    local major
    major=$(clang -dumpversion | cut -d. -f1)
    ensure_packages "libclang-rt-$major-dev" "llvm-$major"
}
