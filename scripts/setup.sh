#!/usr/bin/env bash
# Shared set-up of ./run.sh, ./test.sh, ./bench.sh and ./package.sh: installs what this machine
# lacks, then configures and builds one CMake preset. Usage: scripts/setup.sh [preset] (default:
# "default"; "system" builds the default one, with what the system tests need).
set -euo pipefail

preset="${1:-default}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# The last line builds and checks the Debian package and renders the manual page; the one before
# runs the test of the executable once more under a Wayland compositor (weston in a virtual X
# server).
debian_packages=(build-essential cmake pkg-config qt6-base-dev qt6-base-dev-tools qt6-base-private-dev
                 libgl-dev fonts-dejavu-core
                 libusb-1.0-0-dev umockdev libumockdev-dev
                 weston qt6-wayland xvfb xauth
                 dpkg-dev file desktop-file-utils appstream groff-base)
# The clang preset builds with clang, as macOS does; the fuzz preset with clang and its libFuzzer.
if [ "$preset" = clang ]; then
    debian_packages+=(clang)
elif [ "$preset" = fuzz ]; then
    debian_packages+=(clang libclang-rt-dev)
fi
# The system tests run the default build in QEMU guests; the guests' kernel and busybox are
# unpacked from Debian's packages into the build tree, not installed.
configure_preset="$preset"
if [ "$preset" = system ]; then
    debian_packages+=(qemu-system-x86 debootstrap qemu-utils)
    configure_preset=default
fi
# qtbase holds what the tool needs (Widgets, Test, macdeployqt); "qt" is every Qt module.
homebrew_packages=(cmake pkg-config qtbase libusb)

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_debian() {
    local missing=()
    for package in "${debian_packages[@]}" "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return
    echo "Installing ${missing[*]} ..."
    as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >/dev/null
}

install_homebrew() {
    if ! xcode-select -p >/dev/null 2>&1; then
        echo "A compiler is missing: run 'xcode-select --install', then try again." >&2
        exit 1
    fi
    local missing=()
    for package in "${homebrew_packages[@]}"; do
        brew list --versions "$package" >/dev/null 2>&1 || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return
    echo "Installing ${missing[*]} ..."
    brew install "${missing[@]}"
}

case "$(uname -s)" in
Linux)
    if ! command -v dpkg-query >/dev/null || ! command -v apt-get >/dev/null; then
        echo "Only Debian-like systems (apt-get) are set up automatically; install" \
            "${debian_packages[*]} or their equivalents by hand." >&2
        command -v cmake >/dev/null || exit 1
    else
        install_debian ${EXTRA_DEBIAN_PACKAGES:-}
    fi
    jobs="$(nproc)"
    ;;
Darwin)
    command -v brew >/dev/null || { echo "Homebrew is needed: https://brew.sh" >&2; exit 1; }
    install_homebrew
    export CMAKE_PREFIX_PATH="$(brew --prefix qtbase)${CMAKE_PREFIX_PATH:+:$CMAKE_PREFIX_PATH}"
    jobs="$(sysctl -n hw.ncpu)"
    ;;
*)
    echo "Unsupported system: $(uname -s)" >&2
    exit 1
    ;;
esac

cd "$root"
build_dir="build"
[ "$configure_preset" = default ] || build_dir="build-$configure_preset"
if [ ! -f "$build_dir/CMakeCache.txt" ]; then
    echo "Configuring $build_dir ..."
    cmake --preset "$configure_preset" >/dev/null
fi
log="$build_dir/build.log"
if ! cmake --build --preset "$preset" -j "$jobs" >"$log" 2>&1; then
    grep -E -A3 'error|Error' "$log" | head -n 60 >&2
    echo "The build failed; the whole output is in $log." >&2
    exit 1
fi
grep -E 'warning:' "$log" | head -n 20 || true
