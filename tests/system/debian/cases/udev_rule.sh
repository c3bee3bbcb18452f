# The installed udev rule gives the access the README promises: the user at the seat opens the
# unit through the rule's "uaccess" tag and another user does not; the README's group form gives
# a line's own user (at no seat) access through the group plugdev; removing the package takes
# the access away from a unit that stays attached. udev's own report of the node (udevadm info)
# and its permissions are checked beside what the tool says.
. ./lib.sh
load_gadget_modules || skip "this kernel has no dummy_hcd or gadget framework"
wait_for 60 seat_active || { fail "logind has an active session of the user at seat0"; need; }
ok "the user desk is logged in at seat0, its session active"

plug unit 'dummy_udc.0' A1B2C3 4096
node="$(wait_for_node A1B2C3)" || { fail "the unit's node appears"; need; }
bus_address="${node:13:3}:${node:17:3}"
info="$(udevadm info --query=all --name="$node")"
expect_text "udev tags the unit's node for uaccess" "$info" '^E: CURRENT_TAGS=.*:uaccess:'
expect_text "udev tags the node as a device of a seat" "$info" '^E: CURRENT_TAGS=.*:seat:'
expect_text "the node's access list gives the user at the seat read and write" \
    "$(getfacl --absolute-names --omit-header "$node")" '^user:desk:rw-$'
expect_text "the node is otherwise root's, 0664 as the kernel made it" \
    "$(stat -c '%U %G %a' "$node")" '^root root 664$'

list="$(at_seat 'vk35r-upgrade --list')"
expect_status "--list by the user at the seat" 0 $?
expect_text "the user at the seat can open the unit" "$list" \
    "^$bus_address port [0-9]+-[0-9.]+ VK35R \(serial A1B2C3\)$"
json="$(at_seat 'vk35r-upgrade --list --json')"
expect_text "--list --json says the seat user has access" \
    "$(jq -c '.[] | {access, serial}' <<<"$json" 2>&1)" '^\{"access":true,"serial":"A1B2C3"\}$'
list="$(runuser -u liner -- vk35r-upgrade --list 2>&1)"
expect_text "a user at no seat, not named by the rule, cannot open the unit" "$list" \
    "^$bus_address port .*cannot be opened: LIBUSB_ERROR_ACCESS"

# The README's form for a line that runs under its own user, in place of the packaged rule.
sed 's/TAG+="uaccess"/GROUP="plugdev", MODE="0660"/' /usr/lib/udev/rules.d/60-vk35r.rules \
    >/etc/udev/rules.d/60-vk35r.rules
expect "the group form is the packaged rule with the README's replacement" \
    grep -q '^SUBSYSTEM=="usb", .*ATTR{idProduct}=="2025", GROUP="plugdev", MODE="0660"$' \
    /etc/udev/rules.d/60-vk35r.rules
udevadm control --reload-rules && udevadm trigger
udevadm settle
expect_text "the group form gives the node to plugdev, 0660" "$(stat -c '%U %G %a' "$node")" \
    '^root plugdev 660$'
expect_no_text "udev no longer tags the node for uaccess" \
    "$(udevadm info --query=all --name="$node")" '^E: CURRENT_TAGS=.*:uaccess:'
list="$(runuser -u liner -- vk35r-upgrade --list 2>&1)"
expect_text "the line's user, in plugdev, can open the unit" "$list" \
    "^$bus_address port [0-9]+-[0-9.]+ VK35R \(serial A1B2C3\)$"

# Back to the packaged rule alone, then the package removed with the unit still attached.
rm /etc/udev/rules.d/60-vk35r.rules
udevadm control --reload-rules && udevadm trigger
udevadm settle
expect_text "the packaged rule applies again" "$(getfacl --absolute-names --omit-header "$node")" \
    '^user:desk:rw-$'
opened="$(at_seat "exec 3<>$node && echo opened")"
expect_text "the user at the seat may open the node for writing" "$opened" '^opened$'
apt-get remove -y vk35r-upgrade >/dev/null 2>&1
expect "apt removes the package and its rule" test ! -e /usr/lib/udev/rules.d/60-vk35r.rules
udevadm settle
expect_no_text "after the removal the node's access list names the user at the seat no more" \
    "$(getfacl --absolute-names --omit-header "$node")" '^user:desk:'
opened="$(at_seat "exec 3<>$node && echo opened")"
expect_no_text "after the removal the user at the seat cannot open the attached unit" "$opened" '^opened$'
unplug unit
finish
