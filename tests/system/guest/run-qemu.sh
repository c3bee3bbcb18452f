#!/usr/bin/env bash
# Boots Debian's kernel with an initramfs in QEMU and waits for the guest to power off.
# Usage: run-qemu.sh KERNEL_DIR INITRD RESULTS CONSOLE_LOG TIMEOUT_S [UNITS [CPUS [APPEND]]]
#   RESULTS      the guest's second serial port (ttyS1), written as it comes
#   CONSOLE_LOG  the kernel's console (ttyS0)
#   UNITS        dummy_hcd controllers (vk35r.units=UNITS on the kernel's command line; 1)
#   CPUS         the guest's processors (2)
#   APPEND       more of the kernel's command line (e.g. vk35r.cases=list,all_three)
# Takes KVM where /dev/kvm boots a guest (a probe boot of busybox alone, a few seconds), else
# QEMU's own translator (TCG); VK35R_ACCEL=kvm or tcg skips the probe. VK35R_GUEST_MEMORY sets
# the guest's MiB (1024), VK35R_QEMU_ARGS more of QEMU's arguments (split at spaces; e.g. a
# root disk: -drive file=root.img,format=raw,if=virtio). The guest says it is done by writing a
# line "GUEST-DONE" to its second serial port (ttyS1), as the small guest's init does.
# Exits 0 when the guest said GUEST-DONE on RESULTS, 77 (with the reason on standard error) when
# QEMU is missing or this machine refuses to run a guest, 1 when the guest failed or timed out.
set -uo pipefail

kernel="$1"
initrd="$2"
results="$3"
console="$4"
timeout_s="$5"
units="${6:-1}"
cpus="${7:-2}"
append="${8:-}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

qemu="$(command -v qemu-system-x86_64)" || {
    echo "qemu-system-x86_64 is not installed (scripts/setup.sh system installs it)" >&2
    exit 77
}

boot() { # ACCEL INITRD RESULTS CONSOLE TIMEOUT APPEND...
    local accel="$1" image="$2" out="$3" log="$4" seconds="$5"
    shift 5
    local cpu=max
    [ "$accel" = kvm ] && cpu=host
    : >"$out"
    timeout --kill-after=5 "$seconds" "$qemu" -accel "$accel" -cpu "$cpu" -machine q35 \
        -smp "$cpus" -m "${VK35R_GUEST_MEMORY:-1024}" -display none -no-reboot -nodefaults -monitor none \
        -serial "file:$log" -serial "file:$out" \
        -kernel "$kernel/vmlinuz" -initrd "$image" \
        -append "console=ttyS0 panic=-1 loglevel=4 $*" ${VK35R_QEMU_ARGS:-} >>"$log.qemu" 2>&1
}

accel="${VK35R_ACCEL:-}"
if [ -z "$accel" ]; then
    accel=tcg
    if [ -r /dev/kvm ] && [ -w /dev/kvm ]; then
        probe_dir="$(mktemp -d "${results}.probe.XXXXXX")"
        mkdir -p "$probe_dir/suite"
        printf 'echo PROBE-OK\n' >"$probe_dir/suite/run.sh"
        "$here/make-initramfs.sh" "$probe_dir/probe.cpio.gz" "$kernel" "$probe_dir/suite" &&
            boot kvm "$probe_dir/probe.cpio.gz" "$probe_dir/out" "$probe_dir/console" 6 \
                vk35r.units=1 &&
            grep -q PROBE-OK "$probe_dir/out" && accel=kvm
        rm -rf "$probe_dir"
    fi
fi
echo "accelerator: $accel" >"$console.qemu"

started=$(date +%s%N)
boot "$accel" "$initrd" "$results" "$console" "$timeout_s" "vk35r.units=$units" $append
status=$?
elapsed_ms=$((($(date +%s%N) - started) / 1000000))
echo "guest ran ${elapsed_ms} ms under $accel (status $status)" >>"$console.qemu"

if grep -q '^GUEST-DONE' "$results"; then
    exit 0
fi
if [ ! -s "$console" ]; then
    # QEMU did not start a guest at all: this machine refuses it.
    echo "QEMU could not start a guest here ($accel):" >&2
    tail -n 5 "$console.qemu" >&2
    exit 77
fi
if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    echo "The guest did not finish within ${timeout_s} s; its console: $console" >&2
else
    echo "The guest stopped before its cases were done (QEMU status $status); its console: $console" >&2
fi
exit 1
