# One whole upgrade through the window, on the real stack: the user at the seat starts the
# installed program (on Qt's offscreen platform), and the driver library loaded into it presses
# Browse..., picks the image, presses Start Upgrade and answers the box, as in the tests of the
# built executable. The unit receives exactly the image's frames.
. ./lib.sh
load_gadget_modules || skip "this kernel has no dummy_hcd or gadget framework"
wait_for 60 seat_active || { fail "logind has an active session of the user at seat0"; need; }
size=1048576
install -d -o desk -m 0755 /tmp/window
make_image /tmp/window/image.bin "$size"
chmod 0644 /tmp/window/image.bin
expected_wire /tmp/window/image.bin >expected.wire
install -m 0644 libvk35r_tool_driver.so /tmp/window/
plug unit dummy_udc.0 W1 "$size"
wait_for_node W1 >/dev/null || { fail "the unit's node appears"; need; }

started=$SECONDS
lines="$(at_seat 'cd /tmp/window && QT_QPA_PLATFORM=offscreen LD_PRELOAD=/tmp/window/libvk35r_tool_driver.so \
    VK35R_DRIVER_PLAN=status,browse,start,box,log,close VK35R_DRIVER_IMAGE=/tmp/window/image.bin \
    timeout 180 vk35r-upgrade 2>/tmp/window/errors; echo "exit: $?"')"
ok "the window's run took $((SECONDS - started)) s"
expect_text "the program ended by itself when its window closed" "$lines" '^exit: 0$'
expect_text "the window shows the unit connected" "$lines" \
    '^status: Device connected \(VID: 0x0483, PID: 0x2025\)$'
for step in header length data; do
    expect_text "the log shows the $step verified" "$lines" "^log: .*Upgrade $step verification successful"
done
expect_text "the log shows every byte written" "$lines" \
    "^log: .*Write Progress: $((size + 24))/$((size + 24)) \(100\.0%\)"
expect_text "the box says the upgrade succeeded" "$lines" '^box: Success: Firmware upgrade successful!$'
expect "the unit received exactly the image's frames" cmp -s expected.wire unit.wire
# Qt's offscreen platform says that it cannot pass size hints on; nothing else is expected.
expect_no_text "the program wrote no error" \
    "$(grep -v '^This plugin does not support propagateSizeHints()$' /tmp/window/errors 2>&1)" '.'
unplug unit
finish
