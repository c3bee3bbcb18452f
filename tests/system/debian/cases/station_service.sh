# The station as the packaged service, vk35r-station@line1 with /etc/vk35r/line1.conf made from
# the example as the README says: two units plugged in one after the other, each flashed with the
# exact image, recorded and logged; its output in the journal a line at a time with no terminal
# codes; then `systemctl stop` while two units are mid-flash leaves both stopped and recorded,
# and the service stopped cleanly.
. ./lib.sh
load_gadget_modules 2 || skip "this kernel has no dummy_hcd or gadget framework"
size=262144
mkdir -p /srv/vk35r
make_image /srv/vk35r/firmware.bin "$size"
expected_wire /srv/vk35r/firmware.bin >expected.wire
configure_station line1 /srv/vk35r/firmware.bin
report=/var/lib/vk35r/line1/flashed.jsonl

systemctl start vk35r-station@line1
expect_status "the station's service is running" active "$(systemctl is-active vk35r-station@line1)"
wait_for 30 sh -c 'journalctl -o cat SYSLOG_IDENTIFIER=vk35r-station@line1 | grep -q "^Station: flashing"' ||
    fail "the station says nothing in the journal after it starts"
expect_text "the station watches for units through hotplug, udev running" "$(journal_of line1)" \
    "^Station: flashing /srv/vk35r/firmware.bin \\($size bytes, SHA-256 [0-9a-f]{64}\\) to each unit as it is plugged in; units found by hotplug\\."

for unit in 1 2; do
    udc="dummy_udc.$((unit - 1))"
    plug "unit$unit" "$udc" "S$unit" "$size"
    if ! wait_for 120 record_of "$report" "S$unit" >/dev/null; then
        fail "the station records unit $unit"
        continue
    fi
    record="$(record_of "$report" "S$unit")"
    expect_text "unit $unit on $udc is confirmed, for the station line1" \
        "$(jq -c '{result, reason, station, bytes_sent}' <<<"$record")" \
        "^\{\"result\":\"confirmed\",\"reason\":null,\"station\":\"line1\",\"bytes_sent\":$((size + 24))\}$"
    expect "unit $unit received exactly the image's frames" cmp -s expected.wire "unit$unit.wire"
    unplug "unit$unit"
done
expect_status "two units' logs in the log directory" 2 "$(ls /var/log/vk35r/line1 | wc -l)"

journal="$(journal_of line1)"
for unit in 1 2; do
    expect_text "the journal names unit $unit as it starts" "$journal" \
        "^[0-9]{3}:[0-9]{3} .*Unit [0-9]{3}:[0-9]{3} port [0-9]+-[0-9.]+ .*serial S$unit"
    expect_text "the journal has unit $unit's PASS line" "$journal" \
        "^PASS [0-9]{3}:[0-9]{3} port [0-9]+-[0-9.]+ serial S$unit [0-9.]+ s$"
done
expect_plain_journal line1

# Stopped while two units are in the middle of their data frames.
for unit in 3 4; do
    plug "unit$unit" "dummy_udc.$((unit - 3))" "S$unit" "$size" --pace=50000
done
mid_flash() { [ "$(stat -c %s unit3.wire 2>/dev/null || echo 0)" -gt 8192 ] &&
    [ "$(stat -c %s unit4.wire 2>/dev/null || echo 0)" -gt 8192 ]; }
wait_for 60 mid_flash || fail "both units are being flashed"
# systemd says how the station's process ended only at its debug level, and forgets it once the
# stopped instance is unloaded.
systemd-analyze log-level debug
started=$SECONDS
systemctl stop vk35r-station@line1
ok "systemctl stop returned after $((SECONDS - started)) s"
for unit in 3 4; do
    expect_text "unit $unit is recorded as stopped" \
        "$(record_of "$report" "S$unit" | jq -c '{result, reason}')" \
        '^\{"result":"stopped","reason":"stopped"\}$'
    expect "unit $unit did not receive the whole image" \
        test "$(stat -c %s "unit$unit.wire")" -lt "$((size + 24))"
done
journal="$(journal_of line1)"
for unit in 3 4; do
    expect_text "the journal has unit $unit's STOPPED line" "$journal" \
        "^STOPPED [0-9]{3}:[0-9]{3} port [0-9]+-[0-9.]+ serial S$unit [0-9.]+ s: Upgrade stopped: [0-9]+ of $((size + 24)) bytes reached the device$"
done
expect_text "the journal has the station's totals" "$journal" \
    '^Station: 4 units: 2 passed, 0 failed, 2 stopped, 0 skipped'
systemd-analyze log-level info
systemd_says="$(journalctl --no-pager -o cat _PID=1 | grep 'vk35r-station@line1.service: ')"
expect_text "the station ended with 143" "$systemd_says" \
    'vk35r-station@line1.service: Main process exited, code=exited, status=143/'
expect_text "which its unit counts as a clean stop" "$systemd_says" \
    'vk35r-station@line1.service: Deactivated successfully\.$'
expect_no_text "and not as a failure" "$systemd_says" 'Failed with result'
expect_status "four records in the report" 4 "$(wc -l <"$report")"
expect_plain_journal line1
unplug unit3
unplug unit4
finish
