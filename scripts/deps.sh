# Sourced by the set-up scripts: makes sure every package the build, the
# tests and the demo need is installed.
LUM_PACKAGES="cmake ninja-build g++ clang libclang-rt-14-dev pkg-config
 qt6-base-dev qt6-base-dev-tools qt6-l10n-tools
 zlib1g-dev libbz2-dev liblzma-dev libzstd-dev
 tar libarchive-tools 7zip zip unzip binutils gzip bzip2 xz-utils zstd
 python3 doxygen file pigz libdeflate-dev"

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
