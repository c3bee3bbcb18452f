# The cases of the small guest: the shipped executable on the guest kernel's USB host (usbcore,
# the hub driver, usbfs, devtmpfs nodes) with no udev daemon, against vk35r-ffs-unit units on
# dummy_hcd. Each case_NAME is one CTest test (system_initramfs_NAME); see lib.sh.
# The guest boots with three controllers: dummy_udc.0, .1 and .2.

MIB=1048576

# --list and --list --json: the kernel's bus, address and port, and each serial; a serial's
# control characters are shown escaped in the lines and kept exact in the JSON.
case_list() {
    unit plain 0 64 --serial=SYS-LIST-1
    unit odd 1 64 "--serial=$(printf 'ODD\033[2J\001')"
    wait_device SYS-LIST-1 10 || fail "the kernel did not enumerate the first unit"
    wait_device "$(printf 'ODD\033[2J\001')" 10 || fail "the kernel did not enumerate the second unit"
    local plain_place odd_place
    plain_place="$(kernel_place SYS-LIST-1)"
    odd_place="$(kernel_place "$(printf 'ODD\033[2J\001')")"
    vk35r-upgrade --list >list.out 2>list.err
    expect_eq "--list status" 0 $?
    expect_eq "--list lines" 2 "$(wc -l <list.out)"
    expect_line "--list, first unit" list.out \
        "^${plain_place% *} port ${plain_place#* } VK35R \\(serial SYS-LIST-1\\)\$"
    expect_line "--list, second unit" list.out \
        "^${odd_place% *} port ${odd_place#* } VK35R \\(serial ODD\\\\x1b\\[2J\\\\x01\\)\$"
    expect_no_line "--list writes no control character" list.out "$(printf '\033')"
    vk35r-upgrade --list --json >json.out 2>json.err
    expect_eq "--list --json status" 0 $?
    local bus address
    for place in "$plain_place SYS-LIST-1" "$odd_place ODD\\u001b[2J\\u0001"; do
        set -- $place
        bus=$((1${1%:*} - 1000))
        address=$((1${1#*:} - 1000))
        expect_text "--list --json, unit on port $2" json.out \
            "{\"access\":true,\"address\":$address,\"bus\":$bus,\"port\":\"$2\",\"product\":\"VK35R\",\"serial\":\"$3\"}"
    done
}

# An exact upgrade of 1 MiB, twice in a row on the same unit: both runs confirmed, their
# records, and the unit received exactly the frames of both, byte for byte.
case_upgrade_twice() {
    image image.bin $MIB
    frames image.bin >one.frames
    cat one.frames one.frames >two.frames
    unit u 0 $MIB --serial=SYS-TWICE
    wait_device SYS-TWICE 10 || fail "the kernel did not enumerate the unit"
    local place
    place="$(kernel_place SYS-TWICE)"
    for run in 1 2; do
        vk35r-upgrade --upgrade image.bin --report report.jsonl >run$run.out 2>run$run.err
        expect_eq "run $run status" 0 $?
        expect_line "run $run first line" run$run.out "^Unit ${place% *} port ${place#* } VK35R \\(serial SYS-TWICE\\)\$"
        expect_line "run $run confirmed" run$run.out '\] Upgrade data verification successful$'
        expect_line "run $run progress" run$run.out "Write Progress: $((MIB + 24))/$((MIB + 24)) \\(100.0%\\)"
        expect_eq "run $run standard error" "Success: Firmware upgrade successful!" "$(cat run$run.err)"
        expect_eq "run $run record result" '"confirmed"' "$(json_field report.jsonl $run result)"
        expect_eq "run $run record bytes" $((MIB + 24)) "$(json_field report.jsonl $run bytes_sent)"
        expect_eq "run $run record port" "\"${place#* }\"" "$(json_field report.jsonl $run port)"
        expect_eq "run $run record serial" '"SYS-TWICE"' "$(json_field report.jsonl $run serial)"
        expect_eq "run $run record status" 0 "$(json_field report.jsonl $run exit_status)"
    done
    expect_wire "two upgrades" u.wire two.frames
    expect_eq "unit confirmations" 2 "$(grep -c '^confirmed$' u.log)"
}

# A full-speed unit (64-byte packets, so each 1024-byte chunk is sixteen of them): the kernel
# enumerates it at 12 Mbit/s, and the upgrade is exact.
case_upgrade_full_speed() {
    image image.bin 65536
    frames image.bin >all.frames
    unit u 0 65536 --serial=SYS-FULL --full-speed
    wait_device SYS-FULL 10 || fail "the kernel did not enumerate the unit"
    expect_eq "the kernel's speed" 12 "$(cat "$(device_dir SYS-FULL)/speed")"
    vk35r-upgrade --upgrade image.bin >run.out 2>run.err
    expect_eq "status" 0 $?
    expect_line "confirmed" run.out '\] Upgrade data verification successful$'
    expect_wire "frames" u.wire all.frames
}

# A unit that answers a step wrongly or not at all: the run fails with the documented status,
# line and reason, and the unit received each frame up to that step once.
run_refused() { # STEP KNOB REASON LINE
    image image.bin 65536
    unit u 0 65536 --serial=SYS-REFUSED "--$2=$1"
    wait_device SYS-REFUSED 10 || fail "the kernel did not enumerate the unit"
    vk35r-upgrade --upgrade image.bin --report report.jsonl >run.out 2>run.err
    expect_eq "status" 1 $?
    expect_line "the run's verdict" run.out "\\] $4\$"
    expect_no_line "no success" run.out 'successful!$'
    expect_eq "record result" '"failed"' "$(json_field report.jsonl 1 result)"
    expect_eq "record reason" "\"$3\"" "$(json_field report.jsonl 1 reason)"
    expect_eq "record status" 1 "$(json_field report.jsonl 1 exit_status)"
    frames image.bin >all.frames
    local length
    case "$1" in
    1) length=12 ;;
    2) length=24 ;;
    3) length=$((65536 + 24)) ;;
    esac
    head -c "$length" all.frames >sent.frames
    expect_wire "frames up to step $1" u.wire sent.frames
}
case_rejected_image() {
    run_refused 3 wrong-reply rejected "Upgrade data verification failed"
}
case_no_answer() {
    run_refused 1 no-reply no_answer "Upgrade header verification failed"
}

# The OUT endpoint halts before a chunk of the data frame and stays halted until the host
# clears it: the tool clears it, sends that chunk again, and the upgrade is exact.
run_halted() { # CHUNK
    image image.bin 65536
    frames image.bin >all.frames
    unit u 0 65536 --serial=SYS-HALT --halt-out-at="$1"
    wait_device SYS-HALT 10 || fail "the kernel did not enumerate the unit"
    vk35r-upgrade --upgrade image.bin >run.out 2>run.err
    expect_eq "status" 0 $?
    expect_line "the unit halted" u.log "^halted OUT before chunk $1\$"
    expect_line "the tool retried the chunk" run.out "^Block $1 Retrying 1/1\\.\\.\\.\$"
    expect_line "confirmed" run.out '\] Upgrade data verification successful$'
    expect_wire "frames" u.wire all.frames
}
case_halt_until_cleared() {
    run_halted 5
}
case_halt_at_the_first_data_chunk() {
    run_halted 1
}

# The unit leaves the bus (its UDC written empty) after 300000 bytes of 1 MiB: the run fails as
# left_bus, and the bytes the tool counts as sent are the ones the unit received.
case_unit_leaves() {
    image image.bin $MIB
    unit u 0 $MIB --serial=SYS-LEAVES --leave-after=300000
    wait_device SYS-LEAVES 10 || fail "the kernel did not enumerate the unit"
    vk35r-upgrade --upgrade image.bin --report report.jsonl >run.out 2>run.err
    expect_eq "status" 1 $?
    expect_line "the unit left" u.log '^left after [0-9]+ bytes$'
    expect_eq "record result" '"failed"' "$(json_field report.jsonl 1 result)"
    expect_eq "record reason" '"left_bus"' "$(json_field report.jsonl 1 reason)"
    expect_eq "bytes sent as the unit received them" "$(stat -c %s u.wire)" \
        "$(json_field report.jsonl 1 bytes_sent)"
    frames image.bin | head -c "$(stat -c %s u.wire)" >sent.frames
    expect_wire "frames so far" u.wire sent.frames
}

# A signal mid-flash: the tool finishes the transfer in progress, says how many bytes reached
# the unit (as many as it received), exits with the signal's status and leaves the unit free.
run_signalled() { # SIGNAL STATUS
    image image.bin $MIB
    unit u 0 $MIB --serial=SYS-SIGNAL --pace=2000
    wait_device SYS-SIGNAL 10 || fail "the kernel did not enumerate the unit"
    # A shell's background job starts with SIGINT ignored, which the tool keeps; the run is
    # started as from a terminal's foreground, where Ctrl+C reaches it.
    # Busybox runs its own env applet for a bare "env"; this is the one copied in from the host.
    /opt/vk35r/bin/env --default-signal=INT vk35r-upgrade --upgrade image.bin --report report.jsonl >run.out 2>run.err &
    local tool=$!
    wait_size u.wire 200000 20 || fail "the flash did not get under way"
    kill -"$1" $tool
    wait $tool
    expect_eq "status after SIG$1" "$2" $?
    local received
    received="$(stat -c %s u.wire)"
    expect_line "the stop line" run.out "\\] Upgrade stopped: $received of $((MIB + 24)) bytes reached the device\$"
    expect_eq "record result" '"stopped"' "$(json_field report.jsonl 1 result)"
    expect_eq "record bytes" "$received" "$(json_field report.jsonl 1 bytes_sent)"
    frames image.bin | head -c "$received" >sent.frames
    expect_wire "frames so far" u.wire sent.frames
    vk35r-upgrade --list >after.out 2>&1
    expect_line "the unit is free again" after.out 'VK35R \(serial SYS-SIGNAL\)$'
}
case_sigint_mid_flash() {
    run_signalled INT 130
}
case_sigterm_mid_flash() {
    run_signalled TERM 143
}

# --all with three units, one on each controller: three PASS lines, three records, three exact
# wires.
case_all_three() {
    image image.bin 262144
    frames image.bin >all.frames
    for n in 0 1 2; do
        unit u$n $n 262144 --serial=SYS-ALL-$n
    done
    for n in 0 1 2; do
        wait_device SYS-ALL-$n 10 || fail "the kernel did not enumerate unit $n"
    done
    vk35r-upgrade --upgrade image.bin --all --report report.jsonl >run.out 2>run.err
    expect_eq "status" 0 $?
    for n in 0 1 2; do
        local place
        place="$(kernel_place SYS-ALL-$n)"
        expect_line "unit $n passed" run.out "^PASS ${place% *} port ${place#* } serial SYS-ALL-$n [0-9.]+ s\$"
        expect_wire "unit $n" u$n.wire all.frames
    done
    expect_eq "records" 3 "$(grep -c '"result":"confirmed"' report.jsonl)"
}

# A station with no udev daemon: it says it polls, then flashes units plugged in one after
# another, each pulled after its result; a unit that restarts after its upgrade comes back to
# its port and is skipped; the station ends after three units flashed.
case_station_without_udev() {
    image image.bin 65536
    frames image.bin >all.frames
    unit a 0 65536 --serial=SYS-ST-A --unplugged
    unit b 0 65536 --serial=SYS-ST-B --unplugged --restart
    unit c 1 65536 --serial=SYS-ST-C --unplugged
    vk35r-upgrade --upgrade image.bin --station --count 3 --report report.jsonl >station.out 2>station.err &
    local station=$!
    wait_for station.out '^Station: ' 10 || fail "the station did not start"
    expect_line "the station says how it watches" station.out '^Station: .*units found by polling\.'
    expect_line "the station says why it polls" station.out '^Station: the device list is read every 200 ms: no udev daemon runs here'

    plug a 0
    wait_for station.out '^PASS .* serial SYS-ST-A ' 10 || fail "unit A plugged in was not flashed"
    pull a
    plug b 0
    wait_for station.out '^PASS .* serial SYS-ST-B ' 10 || fail "unit B plugged in was not flashed"
    wait_for b.log '^back$' 10 || fail "unit B did not restart"
    wait_for station.out '^SKIP .* serial SYS-ST-B: confirmed earlier in this session; not flashed again$' 10 ||
        fail "unit B's restart was not taken for the same unit"
    pull b
    plug c 1
    wait_for station.out '^PASS .* serial SYS-ST-C ' 10 || fail "unit C plugged in was not flashed"
    local status=0 waited=0
    while kill -0 $station 2>/dev/null && [ $waited -lt 100 ]; do
        sleep 0.1
        waited=$((waited + 1))
    done
    if kill -0 $station 2>/dev/null; then
        fail "the station did not end after three units"
        kill -TERM $station
    fi
    wait $station
    status=$?
    expect_eq "station status" 0 $status
    expect_line "totals" station.out '^Station: 4 units: 3 passed, 0 failed, 0 stopped, 1 skipped$'
    for n in a b c; do
        expect_wire "unit $n" $n.wire all.frames
    done
    expect_eq "records" 4 "$(wc -l <report.jsonl)"
    expect_eq "restart record" 1 "$(grep -c '"reason":"restarted"' report.jsonl)"
}
