#!/usr/bin/env bash
# Runs a suite of cases in one boot of the small guest: unpacks Debian's kernel (once, into
# KERNEL_DIR), packs an initramfs with the suite and the executables, boots it and leaves the
# suite's output in OUT_DIR/results.txt, the kernel's console in OUT_DIR/console.log.
# Usage: boot-suite.sh KERNEL_DIR SUITE_DIR OUT_DIR UNITS TIMEOUT_S EXECUTABLE...
# Exits as run-qemu.sh does: 0 when the guest ran the suite to its end, 77 when this machine
# cannot run the guest (the reason is then also the first line of results.txt, "SKIP reason"),
# 1 otherwise.
set -uo pipefail

kernel="$1"
suite="$2"
out="$3"
units="$4"
timeout_s="$5"
shift 5
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

mkdir -p "$out"
rm -f "$out/results.txt" "$out/console.log" "$out/console.log.qemu"
skip() {
    echo "$*" >&2
    echo "SKIP $*" >"$out/results.txt"
    exit 77
}

command -v qemu-system-x86_64 >/dev/null ||
    skip "qemu-system-x86_64 is not installed (scripts/setup.sh system installs it)"
command -v apt-get >/dev/null && command -v dpkg-deb >/dev/null ||
    skip "the guest's kernel comes from Debian's packages, and this machine has no apt-get"
started=$(date +%s%N)
"$here/fetch-kernel.sh" "$kernel" || exit 1
"$here/make-initramfs.sh" "$out/initramfs.cpio.gz" "$kernel" "$suite" "$@" || exit 1
prepared=$(date +%s%N)
echo "kernel and initramfs ready in $(((prepared - started) / 1000000)) ms" >&2

"$here/run-qemu.sh" "$kernel" "$out/initramfs.cpio.gz" "$out/results.guest" "$out/console.log" \
    "$timeout_s" "$units" 2>"$out/qemu.err"
status=$?
cat "$out/console.log.qemu" >&2
if [ "$status" -eq 77 ]; then
    skip "$(tr '\n' ' ' <"$out/qemu.err")"
fi
cat "$out/qemu.err" >&2
# The results port carries the suite's output; cases say CASE NAME PASS|FAIL MS.
tr -d '\r' <"$out/results.guest" >"$out/results.txt"
grep '^CASE ' "$out/results.txt" >&2
exit "$status"
