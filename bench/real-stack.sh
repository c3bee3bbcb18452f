#!/usr/bin/env bash
# The real-stack figures (real-stack.md): boots the small guest of the system tests with three
# dummy_hcd units and four processors, runs bench/real_stack/run.sh there, and prints its
# figures. Needs the default build (./test.sh system or cmake --build build) and QEMU.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
guest="$root/tests/system/guest"
out="$root/build/system/bench"
rm -rf "$out"
mkdir -p "$out/suite"
cp "$root/bench/real_stack/run.sh" "$root/tests/system/initramfs_cases/lib.sh" "$out/suite/"
"$guest/fetch-kernel.sh" "$root/build/system/kernel"
"$guest/make-initramfs.sh" "$out/initramfs.cpio.gz" "$root/build/system/kernel" "$out/suite" \
    "$root/build/vk35r-upgrade" "$root/build/tests/system/vk35r-ffs-unit" \
    "$root/build/vk35r-bare-loop"
"$guest/run-qemu.sh" "$root/build/system/kernel" "$out/initramfs.cpio.gz" "$out/results.txt" \
    "$out/console.log" 600 3 4
head -n 1 "$out/console.log.qemu"
grep -E '^BENCH' "$out/results.txt"
