# A failing station is restarted as its unit file says: killed, it is started again after 5 s;
# one that fails on every start (an image whose SHA-256 is not the configured one) is started at
# most five times in ten minutes, and then left failed.
. ./lib.sh
mkdir -p /srv/vk35r
make_image /srv/vk35r/firmware.bin 4096
configure_station line2 /srv/vk35r/firmware.bin
expect_text "the unit file says so" "$(systemctl show vk35r-station@line2 -p Restart -p RestartUSec \
    -p StartLimitBurst -p StartLimitIntervalUSec | sort | tr '\n' ' ')" \
    '^Restart=on-failure RestartUSec=5s StartLimitBurst=5 StartLimitIntervalUSec=10min $'

systemctl start vk35r-station@line2
wait_for 30 sh -c '[ "$(systemctl show vk35r-station@line2 -p MainPID --value)" != 0 ]'
first="$(systemctl show vk35r-station@line2 -p MainPID --value)"
kill -KILL "$first"
killed_at=$SECONDS
back() {
    local pid
    pid="$(systemctl show vk35r-station@line2 -p MainPID --value)"
    [ "$pid" != 0 ] && [ "$pid" != "$first" ] && [ "$(systemctl is-active vk35r-station@line2)" = active ]
}
if wait_for 30 back; then
    ok "the killed station was started again, $((SECONDS - killed_at)) s later"
    expect "not before the unit file's 5 s" test $((SECONDS - killed_at)) -ge 5
else
    fail "the killed station was started again"
fi
expect_status "systemd counts one restart" 1 "$(systemctl show vk35r-station@line2 -p NRestarts --value)"
systemctl stop vk35r-station@line2
systemctl reset-failed vk35r-station@line2 2>/dev/null

# Fails on every start: the image is refused (status 4) before any unit is touched. systemd's
# count of restarts goes on from the one above.
configure_station line2 /srv/vk35r/firmware.bin "$(printf '%064d' 0)"
systemctl start vk35r-station@line2
given_up() { journalctl --no-pager -o cat _PID=1 | grep -q 'vk35r-station@line2.service: Start request repeated too quickly'; }
if wait_for 90 given_up; then
    ok "systemd gave the failing station up"
else
    fail "systemd gave the failing station up: $(systemctl show vk35r-station@line2 -p Result -p NRestarts)"
fi
expect_status "the station was started five times in all: the first start and four restarts" 5 \
    "$(journal_of line2 | grep -c 'has the SHA-256 [0-9a-f]*, not the 0* given with --sha256')"
expect_status "systemd's count of restarts: the one above and these four" 5 "$(systemctl show vk35r-station@line2 -p NRestarts --value)"
expect_text "each start ended with the image's refusal" \
    "$(systemctl show vk35r-station@line2 -p ExecMainStatus)" '^ExecMainStatus=4$'
expect_status "systemctl status then shows it failed" failed "$(systemctl is-active vk35r-station@line2)"
expect_plain_journal line2
finish
