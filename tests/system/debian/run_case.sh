#!/usr/bin/env bash
# Boots the Debian guest made by make_guest.sh and runs one case of cases/ in it, with the case
# library and FILES in the shared folder. The case "install" installs the project's package with
# apt into an overlay of the image (installed.qcow2, made anew each time); every other case boots a
# throw-away copy of that overlay, so that each starts from the freshly installed package and
# leaves nothing behind. Prints the case's output and timing; exits with the case's status (0
# passed, 77 skipped with its reason, anything else failed).
# Usage: run_case.sh OUT CASE [FILE...]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
out="$(cd "$1" && pwd)" case="$2"
shift 2

if [ -f "$out/skip-reason" ]; then
    cat "$out/skip-reason"
    exit 77
fi
needed=(guest.img vmlinuz initrd.img accel vk35r-upgrade.deb)
[ "$case" = install ] || needed+=(installed.qcow2)
for made in "${needed[@]}"; do
    if [ ! -f "$out/$made" ]; then
        echo "Skipped: the guest was not made ($out/$made is missing; test_system_debian_guest and test_system_debian_install make it)."
        exit 77
    fi
done

run="$out/runs/$case"
# The case's own limit inside the guest (apt's installation takes about 110 s under TCG on a
# machine of 15 cores); the guest's boot and power-off come on top.
case_limit=240
[ "$case" = install ] && case_limit=420
accel="$(cat "$out/accel")"
cpu=max
[ "$accel" = kvm ] && cpu=host
[ "$accel" = tcg ] && accel=tcg,thread=multi

# One boot of the case, from a fresh folder (and for "install" a fresh overlay); sets
# qemu_status and seconds.
boot() {
    rm -rf "$run"
    mkdir -p "$run/case" "$run/result"
    cp "$here/cases/lib.sh" "$here/cases/$case.sh" "$run/case/"
    mv "$run/case/$case.sh" "$run/case/run.sh"
    for file in "$@"; do cp "$file" "$run/case/"; done
    echo "$case_limit" >"$run/case/time-limit"
    local disk="file=$out/installed.qcow2,format=qcow2,snapshot=on"
    if [ "$case" = install ]; then
        cp "$out/vk35r-upgrade.deb" "$run/case/"
        rm -f "$out/installed.qcow2"
        qemu-img create -q -f qcow2 -F raw -b "$out/guest.img" "$out/installed.qcow2"
        disk="file=$out/installed.qcow2,format=qcow2"
    fi
    local started=$SECONDS
    set +e
    timeout $((case_limit + 120)) qemu-system-x86_64 -accel "$accel" -cpu "$cpu" -smp 2 -m 2048 \
        -display none -vga std -no-reboot -monitor none -nic none \
        -serial file:"$run/console.log" -serial file:"$run/journal.log" \
        -kernel "$out/vmlinuz" -initrd "$out/initrd.img" \
        -append "root=/dev/vda rw console=ttyS0 quiet loglevel=3 systemd.show_status=0 panic=-1 vk35r.case=1" \
        -drive "$disk",if=virtio \
        -virtfs local,path="$run",mount_tag=host,security_model=none,id=host \
        >"$run/qemu.log" 2>&1
    qemu_status=$?
    set -e
    seconds=$((SECONDS - started))
}

# A boot that gave no result at all (the guest's own limit on the case writes one) is the
# guest's or QEMU's failure, not the case's: it is shown, and the case is booted once more.
for attempt in 1 2; do
    boot "$@"
    [ -f "$run/result/status" ] && break
    # A guest that started wrote its firmware's banner to the console at once; without it, QEMU
    # refused to run a guest on this machine.
    if [ "$qemu_status" -ne 0 ] && [ "$qemu_status" -ne 124 ] && [ "$qemu_status" -ne 137 ] &&
        ! grep -q 'SeaBIOS' "$run/console.log" 2>/dev/null; then
        echo "Skipped: QEMU could not start the guest (status $qemu_status): $(head -c 400 "$run/qemu.log")"
        exit 77
    fi
    cat "$run/result/out.log" 2>/dev/null || true
    echo "--- the guest's console (last lines):"
    tail -n 20 "$run/console.log" 2>/dev/null || true
    echo "--- the guest's journal (last lines):"
    tail -n 40 "$run/journal.log" 2>/dev/null | tr -d '\r' || true
    echo "The guest gave no result (QEMU status $qemu_status after $seconds s, boot $attempt of 2)."
    if [ "$attempt" -eq 2 ]; then
        echo "FAIL: the case gave no result; the guest's console and journal are in $run/."
        exit 1
    fi
    rm -rf "$out/runs/$case.no-result"
    mv "$run" "$out/runs/$case.no-result"
    echo "The guest's console and journal are in $out/runs/$case.no-result/; booting it once more."
done
cat "$run/result/out.log"
status="$(cat "$run/result/status")"
echo "Case $case: $(awk '{ printf "%.1f", $1 / 1000 }' "$run/result/milliseconds") s in the guest," \
    "$seconds s with its boot on $(cat "$out/accel")."
if [ "$status" -ne 0 ] && [ "$status" -ne 77 ]; then
    echo "The guest's journal is in $run/result/journal.txt."
    [ "$case" = install ] && rm -f "$out/installed.qcow2"
fi
exit "$status"
