#!/usr/bin/env bash
# Unpacks Debian's own kernel (the version linux-image-amd64 depends on), its modules and a static
# busybox into DIR, from the packages of the machine's own apt sources, without installing them.
# Usage: fetch-kernel.sh DIR
# Leaves DIR/vmlinuz, DIR/modules/<release>/ (with a modules.dep made by busybox's depmod),
# DIR/busybox and DIR/release (the kernel release). Does nothing when DIR already holds the
# release that linux-image-amd64 depends on now.
set -euo pipefail

dir="$1"
mkdir -p "$dir"
dir="$(cd "$dir" && pwd)"

kernel_package() {
    apt-cache depends linux-image-amd64 2>/dev/null |
        sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*-amd64\)$/\1/p' | head -n 1
}
package="$(kernel_package)"
if [ -z "$package" ]; then
    # A machine whose package lists were never fetched, or were cleaned away.
    if [ "$(id -u)" -eq 0 ]; then
        apt-get update -qq >/dev/null
    elif command -v sudo >/dev/null; then
        sudo apt-get update -qq >/dev/null
    fi
    package="$(kernel_package)"
fi
if [ -z "$package" ]; then
    echo "apt knows no linux-image-amd64 (run apt-get update?)" >&2
    exit 1
fi
release="${package#linux-image-}"
if [ -f "$dir/release" ] && [ "$(cat "$dir/release")" = "$release" ] && [ -f "$dir/vmlinuz" ] &&
    [ -x "$dir/busybox" ]; then
    exit 0
fi

work="$dir/unpack"
rm -rf "$work" "$dir/modules" "$dir/vmlinuz" "$dir/busybox" "$dir/release"
mkdir -p "$work/debs" "$work/root"
# apt's sandbox user may not write here; the download is checked against the archive all the same.
(cd "$work/debs" && apt-get download -o APT::Sandbox::User=root "$package" busybox-static >/dev/null)
for deb in "$work"/debs/*.deb; do
    dpkg-deb -x "$deb" "$work/root"
done
cp "$work/root/boot/vmlinuz-$release" "$dir/vmlinuz"
cp "$work/root/bin/busybox" "$dir/busybox"
mkdir -p "$dir/modules"
mv "$work/root/lib/modules/$release" "$dir/modules/$release"
# The package's modules.dep is made when it is installed; busybox makes one here.
mkdir -p "$work/depmod/lib/modules"
ln -s "$dir/modules/$release" "$work/depmod/lib/modules/$release"
"$dir/busybox" depmod -b "$work/depmod" "$release"
rm -rf "$work"
echo "$release" >"$dir/release"
