# Helpers of the cases that run in the small guest (busybox sh, no udev daemon). Each case is a
# shell function; `fail` notes a broken expectation and the case goes on, so that one run says
# everything that is wrong. run.sh prints, for each case:
#   CASE NAME PASS|FAIL MS
#   | detail lines (the failed expectations, then the tool's output), for a failed case
# Files of the running case live in $case_dir; units are started with `unit` and ended by
# `end_units` when the case ends.

failures=""
unit_pids=""
unit_names=""
unit_counter=0

fail() {
    failures="${failures}$*
"
}

# expect_eq WHAT EXPECTED ACTUAL
expect_eq() {
    [ "$2" = "$3" ] || fail "$1: expected [$2], got [$3]"
}

# expect_line WHAT FILE REGEX: some line of FILE matches the extended regex.
expect_line() {
    grep -Eq -- "$3" "$2" || fail "$1: no line of $(basename "$2") matches [$3]"
}

# expect_text WHAT FILE TEXT: FILE holds TEXT, as it stands.
expect_text() {
    grep -Fq -- "$3" "$2" || fail "$1: $(basename "$2") does not hold [$3]"
}

# expect_no_line WHAT FILE REGEX
expect_no_line() {
    ! grep -Eq -- "$3" "$2" || fail "$1: a line of $(basename "$2") matches [$3]: $(grep -E -- "$3" "$2" | head -n 1)"
}

# Milliseconds since the guest booted (busybox's date has no %N).
now_ms() {
    local uptime rest
    read -r uptime rest </proc/uptime
    echo $((${uptime%.*} * 1000 + 1${uptime#*.} * 10 - 1000))
}

# wait_for FILE REGEX SECONDS: until a line of FILE matches; false when the time is up.
wait_for() {
    local end=$(($(now_ms) + $3 * 1000))
    while [ "$(now_ms)" -lt "$end" ]; do
        [ -f "$1" ] && grep -Eq -- "$2" "$1" && return 0
        sleep 0.05
    done
    return 1
}

# wait_size FILE BYTES SECONDS: until FILE holds at least BYTES.
wait_size() {
    local end=$(($(now_ms) + $3 * 1000))
    while [ "$(now_ms)" -lt "$end" ]; do
        [ -f "$1" ] && [ "$(stat -c %s "$1")" -ge "$2" ] && return 0
        sleep 0.02
    done
    return 1
}

# image FILE BYTES: an image of random bytes.
image() {
    head -c "$2" /dev/urandom >"$1"
}

# frames IMAGE: the three frames the host sends for IMAGE, as they follow each other on the wire.
frames() {
    printf '\037\033\037\000\000\001\360\000'
    dd if="$1" bs=1 count=4 2>/dev/null
    printf '\037\033\037\000\000\001\360\001'
    dd if="$1" bs=1 skip=4 count=4 2>/dev/null
    printf '\037\033\037\000\000\001\360\002'
    tail -c +9 "$1"
}

# expect_wire WHAT WIRE EXPECTED: the unit received exactly the bytes of EXPECTED.
expect_wire() {
    if ! cmp -s "$2" "$3"; then
        fail "$1: the unit received $(stat -c %s "$2" 2>/dev/null || echo no) bytes, not the $(stat -c %s "$3") expected: $(cmp "$2" "$3" 2>&1 | head -n 1)"
    fi
}

# The sysfs directory of the device whose serial is SN, once the kernel has enumerated it.
device_dir() {
    local dir
    for dir in /sys/bus/usb/devices/*; do
        [ -f "$dir/idVendor" ] && [ "$(cat "$dir/idVendor")" = 0483 ] || continue
        [ "$(cat "$dir/serial" 2>/dev/null)" = "$1" ] && echo "$dir" && return 0
    done
    return 1
}

# wait_device SN SECONDS: until the kernel lists a unit with serial SN (and its node exists).
wait_device() {
    local end=$(($(now_ms) + $2 * 1000)) dir
    while [ "$(now_ms)" -lt "$end" ]; do
        if dir="$(device_dir "$1")"; then
            [ -e "/dev/bus/usb/$(printf %03d "$(cat "$dir/busnum")")/$(printf %03d "$(cat "$dir/devnum")")" ] && return 0
        fi
        sleep 0.05
    done
    return 1
}

# wait_no_device SECONDS: until the kernel lists no unit at all.
wait_no_device() {
    local end=$(($(now_ms) + $1 * 1000))
    while [ "$(now_ms)" -lt "$end" ]; do
        grep -lqs '^0483$' /sys/bus/usb/devices/*/idVendor || return 0
        sleep 0.05
    done
    return 1
}

# "001:002 1-1" for the unit with serial SN, as the kernel numbers it.
kernel_place() {
    local dir
    dir="$(device_dir "$1")" || return 1
    printf '%03d:%03d %s-%s\n' "$(cat "$dir/busnum")" "$(cat "$dir/devnum")" "$(cat "$dir/busnum")" "$(cat "$dir/devpath")"
}

# unit NAME UDC_INDEX DATA_LENGTH [knobs...]: starts a unit, bound to dummy_udc.UDC_INDEX unless
# --unplugged; its wire is $case_dir/NAME.wire, its log $case_dir/NAME.log.
unit() {
    local name="$1" udc="dummy_udc.$2" length="$3"
    shift 3
    unit_counter=$((unit_counter + 1))
    local gadget="${name}_$unit_counter"
    rm -f "$case_dir/$name.ready"
    vk35r-ffs-unit --name="$gadget" --udc="$udc" --data-length="$length" \
        --wire="$case_dir/$name.wire" --log="$case_dir/$name.log" --ready="$case_dir/$name.ready" \
        "$@" 2>>"$case_dir/$name.log" &
    unit_pids="$unit_pids $!"
    unit_names="$unit_names $gadget"
    eval "gadget_of_$name=$gadget"
    wait_for "$case_dir/$name.log" '^ready' 10 || fail "unit $name did not start: $(cat "$case_dir/$name.log")"
}

# plug NAME UDC_INDEX / pull NAME: binds a unit's gadget to a controller, or unbinds it.
plug() {
    local gadget
    eval "gadget=\$gadget_of_$1"
    echo "dummy_udc.$2" >"/sys/kernel/config/usb_gadget/$gadget/UDC"
}
pull() {
    local gadget
    eval "gadget=\$gadget_of_$1"
    echo >"/sys/kernel/config/usb_gadget/$gadget/UDC"
}

end_units() {
    local pid
    for pid in $unit_pids; do
        kill -TERM "$pid" 2>/dev/null
    done
    for pid in $unit_pids; do
        wait "$pid" 2>/dev/null
    done
    unit_pids=""
    unit_names=""
    wait_no_device 10 || fail "a unit stayed on the bus after its case"
}

# json_field FILE N KEY: the raw value of KEY in line N of a JSON Lines file (numbers, true,
# false, null, or a string with its quotes), for the flat objects the tool writes.
json_field() {
    sed -n "${2}p" "$1" | sed -E "s/.*\"$3\":(\"([^\"\\\\]|\\\\.)*\"|[^,}]*).*/\\1/"
}

# run_case NAME: runs the function case_NAME and prints its result.
run_case() {
    local name="$1" started status
    case_dir="/tmp/cases/$name"
    rm -rf "$case_dir"
    mkdir -p "$case_dir"
    failures=""
    started="$(now_ms)"
    (
        cd "$case_dir" || exit 1
        "case_$name"
        end_units
        printf '%s' "$failures" >"$case_dir/failures"
    ) >"$case_dir/case.out" 2>&1
    status=$?
    [ "$status" -eq 0 ] || fail "the case's shell ended with status $status"
    [ -f "$case_dir/failures" ] || fail "the case ended before it was done"
    [ -f "$case_dir/failures" ] && failures="$failures$(cat "$case_dir/failures")"
    local elapsed=$(($(now_ms) - started))
    if [ -z "$failures" ]; then
        echo "CASE $name PASS $elapsed"
    else
        echo "CASE $name FAIL $elapsed"
        printf '%s' "$failures" | sed 's/^/| /'
        for file in "$case_dir"/*.out "$case_dir"/*.err "$case_dir"/*.log; do
            [ -s "$file" ] || continue
            echo "| --- $(basename "$file")"
            grep -v 'Write Progress' "$file" | tail -n 40 | sed 's/^/| /'
        done
    fi
}
