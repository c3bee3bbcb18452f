# The library of the cases run in the Debian guest, sourced by each case (run.sh in the shared
# folder, which is the working directory). Each check prints "ok: ..." or "FAIL: ..."; `finish`
# ends the case with the status the host reads.
set -uo pipefail
export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8
failures=0
gadgets=/sys/kernel/config/usb_gadget

ok() { echo "ok: $*"; }
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
skip() {
    echo "Skipped: $*"
    exit 77
}
# A check that must hold for the case to go on.
need() {
    [ "$failures" -eq 0 ] && return
    echo "$failures check(s) failed; the case cannot go on."
    exit 1
}
finish() {
    if [ "$failures" -eq 0 ]; then
        echo "All checks passed."
        exit 0
    fi
    echo "$failures check(s) failed."
    exit 1
}

# expect DESCRIPTION COMMAND...: the command succeeds.
expect() {
    local what="$1"
    shift
    if "$@"; then ok "$what"; else fail "$what"; fi
}
# expect_text DESCRIPTION TEXT REGEX: TEXT holds a line matching the extended REGEX.
expect_text() {
    if grep -qE -- "$3" <<<"$2"; then
        ok "$1"
    else
        fail "$1: no line matches /$3/ in:"
        sed 's/^/    | /' <<<"$2"
    fi
}
# expect_no_text DESCRIPTION TEXT REGEX: no line of TEXT matches.
expect_no_text() {
    if grep -qE -- "$3" <<<"$2"; then
        fail "$1: these lines match /$3/:"
        grep -E -- "$3" <<<"$2" | sed 's/^/    | /'
    else
        ok "$1"
    fi
}
# expect_status DESCRIPTION WANTED GOT
expect_status() {
    if [ "$2" = "$3" ]; then ok "$1 (status $3)"; else fail "$1: status $3, expected $2"; fi
}

# Waits up to SECONDS for COMMAND to succeed.
wait_for() {
    local seconds="$1"
    shift
    local until=$((SECONDS + seconds))
    while ! "$@"; do
        [ "$SECONDS" -ge "$until" ] && return 1
        sleep 0.2
    done
}

# Installs the project's package as the README says, its dependencies coming from Debian's
# packages (the guest's apt finds them in its cache, downloaded from the same mirror).
install_package() {
    local started=$SECONDS output
    if ! output="$(apt-get install -y ./vk35r-upgrade.deb 2>&1)"; then
        echo "$output" | tail -n 30
        fail "apt installs the package"
        need
    fi
    ok "apt installs the package ($((SECONDS - started)) s)"
}

# The user at the seat: logind's session of the first console is active on seat0.
seat_active() {
    [ "$(loginctl show-user desk --property=State --value 2>/dev/null)" = active ] &&
        loginctl show-session "$(loginctl show-user desk --property=Display --value)" \
            --property=Seat --value 2>/dev/null | grep -qx seat0
}
# at_seat SCRIPT: runs the shell script SCRIPT as the user at the seat, inside that user's login
# session on seat0 (its environment has XDG_SEAT, as a desktop's has); prints what it printed and
# returns its status.
seat_requests=0
at_seat() {
    if [ ! -d /run/seat ]; then
        install -d -o desk -m 0755 /run/seat
    fi
    seat_requests=$((seat_requests + 1))
    local request="/run/seat/$seat_requests"
    printf '%s\n' "$1" >"$request.sh.part" && chmod 0644 "$request.sh.part" &&
        mv "$request.sh.part" "$request.sh"
    if ! wait_for 120 test -f "$request.status"; then
        echo "(the seat user's session did not run the request)"
        return 125
    fi
    cat "$request.out"
    return "$(cat "$request.status")"
}

# A USB device controller and host in one (dummy_hcd), and the gadget framework.
load_gadget_modules() {
    modprobe dummy_hcd num="${1:-1}" && modprobe libcomposite && modprobe usb_f_ss_lb &&
        wait_for 10 test -d "$gadgets"
}
# plug_loopback NAME SERIAL [UDC]: a gadget 0483:2025 with a vendor-class interface of one bulk
# OUT and one bulk IN endpoint (the kernel's loopback function), bound to a device controller:
# the guest's USB host enumerates it as a unit that is plugged in. Enough for what opening a
# unit needs; the unit's protocol is not spoken.
plug_loopback() {
    local gadget="$gadgets/$1"
    mkdir -p "$gadget/strings/0x409" "$gadget/configs/c.1/strings/0x409" "$gadget/functions/Loopback.0"
    echo 0x0483 >"$gadget/idVendor"
    echo 0x2025 >"$gadget/idProduct"
    echo "$2" >"$gadget/strings/0x409/serialnumber"
    echo VK35R >"$gadget/strings/0x409/product"
    echo Test >"$gadget/strings/0x409/manufacturer"
    [ -e "$gadget/configs/c.1/Loopback.0" ] || ln -s "$gadget/functions/Loopback.0" "$gadget/configs/c.1/"
    echo "${3:-dummy_udc.0}" >"$gadget/UDC"
}
# unplug NAME: the gadget leaves its controller, which the host sees as the unit pulled out.
unplug() {
    echo "" >"$gadgets/$1/UDC"
    udevadm settle
}
# The device node of the attached 0483:2025 device with SERIAL, once udev has handled it.
usb_node() {
    local device
    for device in /sys/bus/usb/devices/*; do
        [ "$(cat "$device/idVendor" 2>/dev/null)" = 0483 ] &&
            [ "$(cat "$device/idProduct" 2>/dev/null)" = 2025 ] &&
            [ "$(cat "$device/serial" 2>/dev/null)" = "$1" ] || continue
        printf '/dev/bus/usb/%03d/%03d\n' "$(cat "$device/busnum")" "$(cat "$device/devnum")"
        return 0
    done
    return 1
}
# Waits for the device with SERIAL and for udev to have applied the rules to it; prints its node.
wait_for_node() {
    wait_for 20 usb_node "$1" >/dev/null || return 1
    udevadm settle
    usb_node "$1"
}
