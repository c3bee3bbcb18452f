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
        fail "$1: no line matches /$3/ in (the last 30 lines):"
        tail -n 30 <<<"$2" | sed 's/^/    | /' 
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
    if ! output="$(apt install -y ./vk35r-upgrade.deb 2>&1)"; then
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
at_seat() {
    if [ ! -d /run/seat ]; then
        install -d -o desk -m 0755 /run/seat
    fi
    local request="/run/seat/$(date +%s%N)"
    printf '%s\n' "$1" >"$request.sh.part" && chmod 0644 "$request.sh.part" &&
        mv "$request.sh.part" "$request.sh"
    if ! wait_for 120 test -f "$request.status"; then
        echo "(the seat user's session did not run the request)"
        return 125
    fi
    cat "$request.out"
    return "$(cat "$request.status")"
}

# N USB device controllers with a host each (dummy_hcd, high speed) and the gadget framework
# with FunctionFS, on which vk35r-ffs-unit serves a unit.
load_gadget_modules() {
    modprobe dummy_hcd num="${1:-1}" is_high_speed=1 && modprobe libcomposite && modprobe usb_f_fs &&
        wait_for 10 test -d "$gadgets"
}
# plug NAME UDC SERIAL DATA_LENGTH [KNOB...]: a unit (0483:2025) named NAME bound to the device
# controller UDC (dummy_udc.N), answering the upgrade protocol for a data frame of DATA_LENGTH
# bytes; what it receives goes to NAME.wire, what it does to NAME.log. The guest's USB host
# enumerates it as a unit plugged in.
declare -A unit_pids
plug() {
    local name="$1" udc="$2" serial="$3" length="$4"
    shift 4
    rm -f "$name.ready" "$name.wire"
    ./vk35r-ffs-unit --name="$name" --udc="$udc" --serial="$serial" --data-length="$length" \
        --wire="$name.wire" --log="$name.log" --ready="$name.ready" "$@" 2>>"$name.log" &
    unit_pids[$name]=$!
    wait_for 20 test -e "$name.ready" || { fail "the unit $name comes up"; need; }
}
# unplug NAME: the unit takes its gadget apart, which the host sees as the unit pulled out.
unplug() {
    kill -TERM "${unit_pids[$1]}" && wait "${unit_pids[$1]}"
    udevadm settle
}
# An image of SIZE bytes, and the bytes the tool sends a unit for it: the header and length
# frames (12 bytes each, the image's first and second 4 bytes after the step header) and the data
# frame (the image with its first 8 bytes replaced by the step header).
make_image() {
    head -c "$2" /dev/urandom >"$1"
}
expected_wire() {
    {
        printf '\x1f\x1b\x1f\x00\x00\x01\xf0\x00'
        head -c 4 "$1"
        printf '\x1f\x1b\x1f\x00\x00\x01\xf0\x01'
        tail -c +5 "$1" | head -c 4
        printf '\x1f\x1b\x1f\x00\x00\x01\xf0\x02'
        tail -c +9 "$1"
    }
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

# The station service's instance NAME, configured as the README says: the example configuration
# with the instance's name, for the image IMAGE and its SHA-256 (or the SHA256 given).
configure_station() {
    local name="$1" image="$2" sha256="${3:-$(sha256sum "$2" | cut -d' ' -f1)}"
    mkdir -p /etc/vk35r
    sed -e "s/NAME/$name/g" -e "s|^IMAGE=.*|IMAGE=$image|" -e "s/^SHA256=.*/SHA256=$sha256/" \
        /usr/share/doc/vk35r-upgrade/examples/station.conf >"/etc/vk35r/$name.conf"
}
# The record of the unit with SERIAL in REPORT, once there is one.
record_of() {
    jq -c --arg serial "$2" 'select(.serial == $serial)' "$1" 2>/dev/null | grep .
}
# What the instance NAME wrote to the journal, one message a line.
journal_of() {
    journalctl --no-pager -o cat SYSLOG_IDENTIFIER="vk35r-station@$1"
}
# The journal's entries of NAME's output hold text on one line each and no terminal code: no
# entry is stored as bytes (which the journal does for what is not text), none holds a control
# character.
expect_plain_journal() {
    local entries
    entries="$(journalctl --no-pager -o json SYSLOG_IDENTIFIER="vk35r-station@$1")"
    expect_text "the station's output is in the journal" "$entries" '"MESSAGE"'
    expect_no_text "every journal entry of the station is text" \
        "$(jq -c 'select((.MESSAGE | type) != "string") | .MESSAGE' <<<"$entries")" '.'
    expect_no_text "no journal entry of the station holds a terminal code or a control character" \
        "$(jq -r '.MESSAGE | strings' <<<"$entries" | LC_ALL=C grep -n $'[\x01-\x08\x0b-\x1f\x7f]' | cat -v)" '.'
}
