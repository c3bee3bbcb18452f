# The installed udev rule gives the access the README promises: the user at the seat opens the
# unit through the rule's "uaccess" tag, another user does not; the README's group form gives a
# line's own user (no seat) access through the group plugdev. udev's own report of the node
# (udevadm info) and its permissions are checked beside what the tool says.
. ./lib.sh
install_package
expect "the package installs its rule" test -f /usr/lib/udev/rules.d/60-vk35r.rules
load_gadget_modules || skip "this kernel has no dummy_hcd or gadget framework"
wait_for 60 seat_active || { fail "logind has no active session of the user at seat0"; need; }
ok "the user desk is logged in at seat0, active"

plug_loopback unit A1B2C3
node="$(wait_for_node A1B2C3)" || { fail "the unit's node appears"; need; }
info="$(udevadm info --query=all --name="$node")"
expect_text "udev tags the unit's node for uaccess" "$info" '^E: (CURRENT_)?TAGS=.*:uaccess:'
expect_text "udev names the node's seat session device" "$info" '^E: (CURRENT_)?TAGS=.*:seat:'
acl="$(getfacl --absolute-names --omit-header "$node" 2>&1)"
expect_text "the node's access list gives the user at the seat read and write" "$acl" '^user:desk:rw-'
expect_text "the node is otherwise root's, 0664 as the kernel made it" "$(stat -c '%U %G %a' "$node")" '^root root 664$'

list="$(at_seat 'vk35r-upgrade --list')"
status=$?
expect_status "--list by the user at the seat" 0 "$status"
expect_text "the user at the seat can open the unit" "$list" "^${node:13:3}:${node:17:3} port [0-9]+-[0-9.]+ VK35R \(serial A1B2C3\)$"
json="$(at_seat 'vk35r-upgrade --list --json')"
expect_text "--list --json gives the seat user access" "$(jq -c '.[] | {access, serial}' <<<"$json")" '^\{"access":true,"serial":"A1B2C3"\}$'

list="$(runuser -u liner -- vk35r-upgrade --list 2>&1)"
expect_text "a user at no seat, not named by the rule, cannot open the unit" "$list" 'cannot be opened: LIBUSB_ERROR_ACCESS'

# The README's form for a line that runs under its own user, in place of the packaged rule.
sed 's/TAG+="uaccess"/GROUP="plugdev", MODE="0660"/' /usr/lib/udev/rules.d/60-vk35r.rules \
    >/etc/udev/rules.d/60-vk35r.rules
expect "the README's group form is the packaged rule with the tag replaced" \
    grep -q 'GROUP="plugdev", MODE="0660"' /etc/udev/rules.d/60-vk35r.rules
udevadm control --reload-rules && udevadm trigger
udevadm settle
expect_text "the group form gives the node to plugdev, 0660" "$(stat -c '%U %G %a' "$node")" '^root plugdev 660$'
info="$(udevadm info --query=all --name="$node")"
expect_no_text "udev no longer tags the node for uaccess" "$info" '^E: CURRENT_TAGS=.*:uaccess:'
list="$(runuser -u liner -- vk35r-upgrade --list 2>&1)"
expect_text "the line's user, in plugdev, can open the unit" "$list" '^[0-9]{3}:[0-9]{3} port [0-9]+-[0-9.]+ VK35R \(serial A1B2C3\)$'
finish
