# --diagnose says the right thing with the installed rule and without it: with it, the unit is
# ready for the user at the seat; without it, the verdict names the missing rule and a fix, and
# the fix it gives, run as it stands, gives that user access: for the user at the seat and for a
# line's user at no seat (who needs the group form).
. ./lib.sh
load_gadget_modules || skip "this kernel has no dummy_hcd or gadget framework"
wait_for 60 seat_active || { fail "logind has an active session of the user at seat0"; need; }

plug unit 'dummy_udc.0' A1B2C3 4096
node="$(wait_for_node A1B2C3)" || { fail "the unit's node appears"; need; }
bus_address="${node:13:3}:${node:17:3}"
report="$(at_seat 'vk35r-upgrade --diagnose')"
expect_status "--diagnose at the seat, with the rule" 0 $?
expect_text "it finds the user at the seat" "$report" '^User: desk, at seat seat0'
expect_text "it sees the running udev daemon" "$report" '^udev daemon: running$'
expect_text "it finds the packaged rule and its tag" "$report" \
    '^udev rule: /usr/lib/udev/rules.d/60-vk35r.rules \(.*uaccess'
expect_text "its verdict: ready" "$report" "^Verdict: ready, $bus_address can be upgraded\."

# Without the rule: the unit attached again, so that nothing the rule gave is left on its node.
unplug unit
mv /usr/lib/udev/rules.d/60-vk35r.rules /root/
udevadm control --reload-rules
plug unit 'dummy_udc.0' A1B2C3 4096
node="$(wait_for_node A1B2C3)" || { fail "the unit's node appears again"; need; }
bus_address="${node:13:3}:${node:17:3}"
report="$(at_seat 'vk35r-upgrade --diagnose')"
expect_status "--diagnose at the seat, without the rule" 3 $?
expect_text "it finds no rule" "$report" '^udev rule: none names 0483:2025'
expect_text "its verdict names the missing rule" "$report" \
    "^Verdict: $bus_address cannot be opened \(LIBUSB_ERROR_ACCESS.*\): the udev rule that gives access is not installed\. Fix: echo '.*uaccess.*' \| sudo tee /etc/udev/rules.d/60-vk35r.rules && "
fix="$(sed -n 's/^Verdict: .* Fix: \(.*\)\.$/\1/p' <<<"$report")"
sh -c "${fix//sudo /}" >/dev/null 2>&1
udevadm settle
list="$(at_seat 'vk35r-upgrade --list')"
expect_text "after the verdict's fix the user at the seat opens the unit" "$list" \
    "^$bus_address port [0-9]+-[0-9.]+ VK35R \(serial A1B2C3\)$"
report="$(at_seat 'vk35r-upgrade --diagnose')"
expect_status "--diagnose at the seat after the fix" 0 $?

# A line's user at no seat, without any rule.
unplug unit
rm /etc/udev/rules.d/60-vk35r.rules
udevadm control --reload-rules
plug unit 'dummy_udc.0' A1B2C3 4096
node="$(wait_for_node A1B2C3)" || { fail "the unit's node appears once more"; need; }
report="$(runuser -u liner -- vk35r-upgrade --diagnose 2>&1)"
expect_status "--diagnose of the line's user at no seat, without the rule" 3 $?
expect_text "it finds a login at no seat, in plugdev" "$report" '^User: liner, at no seat .*groups.* plugdev'
expect_text "its verdict asks for the group form" "$report" \
    "has no seat, so the rule must give a group access\. Fix: echo '.*GROUP=\"plugdev\", MODE=\"0660\"' \| sudo tee /etc/udev/rules.d/60-vk35r.rules && "
fix="$(sed -n 's/^Verdict: .* Fix: \(.*\)\.$/\1/p' <<<"$report")"
sh -c "${fix//sudo /}" >/dev/null 2>&1
udevadm settle
report="$(runuser -u liner -- vk35r-upgrade --diagnose 2>&1)"
expect_status "--diagnose of the line's user after the fix" 0 $?
expect_text "its verdict: ready" "$report" "^Verdict: ready, "
unplug unit
mv /root/60-vk35r.rules /usr/lib/udev/rules.d/
finish
