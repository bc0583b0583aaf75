# Sourced by the set-up scripts: makes sure every package the build, the
# tests and the demo need is installed.

# What building and installing the library needs; the README's apt-get line
# lists the same (scripts/check_tree.sh compares them).
LUM_BUILD_PACKAGES="cmake make g++ pkg-config qt6-base-dev qt6-l10n-tools
 zlib1g-dev libbz2-dev liblzma-dev libzstd-dev libdeflate-dev liblz4-dev libssl-dev python3"
LUM_PACKAGES="$LUM_BUILD_PACKAGES ninja-build clang libclang-rt-14-dev
 clang-format clang-tidy qt6-base-dev-tools
 tar libarchive-tools 7zip zip unzip binutils gzip bzip2 xz-utils zstd
 doxygen file pigz lz4 lzip ncompress"

lum_ensure_packages() {
    local missing=()
    local pkg
    for pkg in $LUM_PACKAGES; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$pkg")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "Missing packages. Install them with:" >&2
        echo "  sudo apt-get install -y ${missing[*]}" >&2
        exit 1
    fi
    echo "Installing: ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
}

# The generator option for configuring the build folder $1: Ninja for a new
# folder, none for one configured before, which keeps its own (a user's
# "cmake -S . -B build" made Makefiles).
lum_generator() {
    [ -f "$1/CMakeCache.txt" ] || echo "-GNinja"
}
