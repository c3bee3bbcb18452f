#!/usr/bin/env bash
# Packs the small guest's initramfs: busybox, the kernel modules of the USB host and gadget
# stacks (dummy_hcd, configfs, libcomposite, usb_f_fs and what they need), the given executables
# with every shared library they load, a suite of cases, and this folder's init. No udev.
# Usage: make-initramfs.sh OUT.cpio.gz KERNEL_DIR SUITE_DIR EXECUTABLE...
#   KERNEL_DIR  as fetch-kernel.sh leaves it
#   SUITE_DIR   copied to /suite in the guest; init runs /suite/run.sh (see init)
#   EXECUTABLE  copied to /opt/vk35r/bin, its libraries (ldd) to their own paths
set -euo pipefail

out="$(realpath -m "$1")"
kernel="$(realpath "$2")"
suite="$(realpath "$3")"
shift 3
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
release="$(cat "$kernel/release")"
modules="$kernel/modules/$release"

root="$(mktemp -d "${out}.root.XXXXXX")"
trap 'rm -rf "$root"' EXIT
mkdir -p "$root"/{bin,sbin,etc,proc,sys,dev,tmp,run,root,opt/vk35r/bin,lib/modules/"$release"}
cp "$kernel/busybox" "$root/bin/busybox"
for applet in $("$kernel/busybox" --list); do
    [ -e "$root/bin/$applet" ] || ln -s busybox "$root/bin/$applet"
done

# The modules and everything they depend on, uncompressed, with a modules.dep of their own.
wanted=(dummy_hcd libcomposite usb_f_fs configfs)
declare -A taken=()
dep_lines=()
take_module() {
    local name="$1" line path deps
    line="$(grep -E "(^|/)${name}\.ko(\.xz|\.zst|\.gz)?:" "$modules/modules.dep" | head -n 1)" || true
    if [ -z "$line" ]; then
        echo "The kernel $release has no module $name" >&2
        exit 1
    fi
    path="${line%%:*}"
    [ -n "${taken[$path]:-}" ] && return
    taken[$path]=1
    deps="${line#*:}"
    local plain="${path%.xz}"
    plain="${plain%.zst}"
    plain="${plain%.gz}"
    mkdir -p "$root/lib/modules/$release/$(dirname "$plain")"
    case "$path" in
    *.xz) xz -dc "$modules/$path" >"$root/lib/modules/$release/$plain" ;;
    *.zst) zstd -qdc "$modules/$path" >"$root/lib/modules/$release/$plain" ;;
    *.gz) gzip -dc "$modules/$path" >"$root/lib/modules/$release/$plain" ;;
    *) cp "$modules/$path" "$root/lib/modules/$release/$plain" ;;
    esac
    dep_lines+=("$plain:$(echo "$deps" | sed -E 's/\.ko\.(xz|zst|gz)/.ko/g')")
    local dep
    for dep in $deps; do
        dep="$(basename "$dep")"
        take_module "${dep%%.ko*}"
    done
}
for module in "${wanted[@]}"; do
    take_module "$module"
done
printf '%s\n' "${dep_lines[@]}" >"$root/lib/modules/$release/modules.dep"

# The executables and their libraries, at the paths the dynamic loader looks in.
copy_with_parents() {
    mkdir -p "$root$(dirname "$1")"
    cp -L "$1" "$root$1"
}
for executable in "$@"; do
    cp -L "$executable" "$root/opt/vk35r/bin/"
    for library in $(ldd "$executable" | awk '/=> \// {print $3} /^\t\/[^ ]+ \(/ {print $1}'); do
        [ -e "$root$library" ] || copy_with_parents "$library"
    done
done

printf 'root:x:0:0:root:/root:/bin/sh\n' >"$root/etc/passwd"
printf 'root:x:0:\n' >"$root/etc/group"
echo guest >"$root/etc/hostname"
cp -r "$suite" "$root/suite"
cp "$here/init" "$root/init"
chmod +x "$root/init"

(cd "$root" && find . | LC_ALL=C sort | "$kernel/busybox" cpio -o -H newc 2>/dev/null) |
    gzip -1 >"$out.tmp"
mv "$out.tmp" "$out"
