#!/usr/bin/env bash
# Makes the full Debian 12 guest for the cases of the installed package, under OUT (in build/):
#   - the project's Debian package, packed by cpack from the build tree as ./package.sh packs it;
#   - a root file system made by debootstrap from Debian's packages (systemd, udev, logind and
#     Debian's kernel with its modules), on the mirror this machine's apt uses, kept between
#     runs and made again when the package list or this script changes;
#   - the package's dependencies, downloaded into the root's apt cache (the guest has no
#     network, and its apt installs the package from there), fetched again when they change;
#   - an ext4 image of the root that QEMU boots as a throw-away copy, and the kernel to boot;
#   - whether KVM starts a guest here, or TCG must run it.
# Exits 77 with the reason in OUT/skip-reason when this machine cannot make or boot the guest.
# Usage: make_guest.sh BUILD_DIR OUT
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build_dir="$1" out="$2"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
rm -f "$out/skip-reason"

skip() {
    echo "Skipped: $*" | tee "$out/skip-reason"
    exit 77
}

# What the guest runs on: systemd as init with udev and logind (a seat session for "uaccess"),
# D-Bus for logind, the kernel with dummy_hcd, libcomposite and FunctionFS, ACLs to read the
# seat user's access, and jq to read the records.
packages=(systemd systemd-sysv udev dbus libpam-systemd linux-image-amd64 kmod acl procps jq)

missing=()
for tool in debootstrap mke2fs qemu-system-x86_64 qemu-img cpack dpkg-deb sha256sum; do
    command -v "$tool" >/dev/null || missing+=("$tool")
done
[ ${#missing[@]} -eq 0 ] || skip "the Debian guest needs ${missing[*]} (./test.sh system installs them)."
[ "$(id -u)" -eq 0 ] || skip "debootstrap and the guest's image need root (CI runs as root)."
mirror="$("$here/debian_mirror.sh")" || skip "no Debian 12 mirror in this machine's apt sources."

# The package, as a user installs it.
rm -rf "$out/cpack"
if ! cpack --config "$build_dir/CPackConfig.cmake" -G DEB -B "$out/cpack" >"$out/cpack.log" 2>&1; then
    tail -n 30 "$out/cpack.log"
    echo "FAIL: cpack could not make the package"
    exit 1
fi
deb="$(ls "$out"/cpack/vk35r-upgrade_*.deb)"
cp "$deb" "$out/vk35r-upgrade.deb"

# A download that fails is the network's doing, not the guest's: the cases are skipped then.
network_skip() {
    tail -n 5 "$1"
    skip "Debian's packages could not be downloaded from $mirror ($(grep -m1 -E 'Failed|Could not|Err:|E:' "$1" || echo 'see above'))."
}

# The root is made again when what debootstrap is asked for changes.
debootstrap_args=(--variant=minbase --include="$(IFS=,; echo "${packages[*]}")" bookworm)
root_key="$(echo "${debootstrap_args[*]}" | sha256sum | cut -c1-16)"
if [ "$(cat "$out/root.key" 2>/dev/null)" != "$root_key" ]; then
    rm -rf "$out/root" "$out/root.key" "$out/deps.key"
    echo "debootstrap bookworm from $mirror ..."
    started=$SECONDS
    if ! debootstrap "${debootstrap_args[@]}" "$out/root" "$mirror" >"$out/debootstrap.log" 2>&1; then
        grep -qE 'Failed getting release file|Couldn.t download|Failure trying to run|Temporary failure' \
            "$out/debootstrap.log" && { rm -rf "$out/root"; network_skip "$out/debootstrap.log"; }
        tail -n 20 "$out/debootstrap.log"
        echo "FAIL: debootstrap could not make the guest's root"
        exit 1
    fi
    echo "deb $mirror bookworm main" >"$out/root/etc/apt/sources.list"
    echo "$root_key" >"$out/root.key"
    echo "debootstrap took $((SECONDS - started)) s"
fi
root="$out/root"

# The package's dependencies, from the same mirror, as the guest's apt will ask for them.
deps_key="$(dpkg-deb -f "$out/vk35r-upgrade.deb" Depends | sha256sum | cut -c1-16)"
if [ "$(cat "$out/deps.key" 2>/dev/null)" != "$deps_key" ]; then
    started=$SECONDS
    cp /etc/resolv.conf "$root/etc/resolv.conf"
    cp "$out/vk35r-upgrade.deb" "$root/tmp/vk35r-upgrade.deb"
    chroot "$root" apt-get clean
    if ! chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get update >"$out/apt.log" 2>&1 ||
        ! chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get install -y --download-only \
            /tmp/vk35r-upgrade.deb >>"$out/apt.log" 2>&1; then
        rm -f "$root/tmp/vk35r-upgrade.deb"
        network_skip "$out/apt.log"
    fi
    rm -f "$root/tmp/vk35r-upgrade.deb"
    echo "$deps_key" >"$out/deps.key"
    echo "the package's dependencies took $((SECONDS - started)) s"
fi

# What the guest needs to run a case: the host's folder, the case runner, the seat user (logged
# in on the first console) and a user of the production line in the group the README names.
install -D -m 0644 "$here/guest/fstab" "$root/etc/fstab"
# The guest's disk is thrown away after each case: dpkg need not sync every file it unpacks.
echo force-unsafe-io >"$root/etc/dpkg/dpkg.cfg.d/unsafe-io"
install -d "$root/mnt/host"
install -D -m 0755 "$here/guest/run-case" "$root/usr/local/lib/vk35r-test/run-case"
install -D -m 0755 "$here/guest/seat-agent" "$root/usr/local/lib/vk35r-test/seat-agent"
install -D -m 0644 "$here/guest/vk35r-case.service" "$root/etc/systemd/system/vk35r-case.service"
install -D -m 0644 "$here/guest/autologin.conf" "$root/etc/systemd/system/getty@tty1.service.d/autologin.conf"
install -D -m 0644 "$here/guest/journal-to-serial.conf" "$root/etc/systemd/journald.conf.d/journal-to-serial.conf"
ln -sf /etc/systemd/system/vk35r-case.service "$root/etc/systemd/system/multi-user.target.wants/"
echo vk35r-guest >"$root/etc/hostname"
chroot "$root" sh -e -c '
    getent group plugdev >/dev/null || groupadd --system plugdev
    id desk >/dev/null 2>&1 || useradd --create-home --shell /usr/local/lib/vk35r-test/seat-agent desk
    id liner >/dev/null 2>&1 || useradd --create-home --groups plugdev --shell /bin/bash liner
    passwd --delete root >/dev/null
    # Timers that would start apt, scrubs or trims in the middle of a case.
    systemctl mask apt-daily.timer apt-daily-upgrade.timer dpkg-db-backup.timer \
        e2scrub_all.timer e2scrub_reap.service fstrim.timer >/dev/null 2>&1
'

# The image, made again whenever anything in the root changed.
image_key="$( (echo "$root_key $deps_key"; cat "$here"/guest/*) | sha256sum | cut -c1-16)"
if [ "$(cat "$out/image.key" 2>/dev/null)" != "$image_key" ] || [ ! -f "$out/guest.img" ]; then
    # The installed guest is an overlay of the old image, and goes with it.
    rm -f "$out/guest.img" "$out/image.key" "$out/installed.qcow2"
    mke2fs -q -t ext4 -L vk35r-guest -d "$root" "$out/guest.img" 3G
    cp "$root"/boot/vmlinuz-* "$out/vmlinuz"
    cp "$root"/boot/initrd.img-* "$out/initrd.img"
    echo "$image_key" >"$out/image.key"
fi

# KVM where it starts a guest: a kernel without a root panics at once and QEMU ends; where KVM
# is there but does not run the guest, the probe hangs and TCG runs the cases.
accel=tcg reason="no /dev/kvm"
if [ -w /dev/kvm ]; then
    reason="KVM did not boot a kernel within 10 s"
    if timeout 10 qemu-system-x86_64 -accel kvm -cpu host -m 256 -display none -no-reboot \
        -serial file:"$out/kvm-probe.log" -kernel "$out/vmlinuz" -append "console=ttyS0 panic=-1" \
        >/dev/null 2>&1 && grep -q 'Kernel panic' "$out/kvm-probe.log"; then
        accel=kvm reason="KVM booted a kernel"
    fi
fi
echo "$accel" >"$out/accel"
echo "The guest runs on $accel ($reason)."
