# The package installed with apt as the README says, with a unit already attached: its files are
# where the README puts them, systemd knows the station's template, and the installation applies
# the udev rule to the attached unit, so that the user at the seat can open it without plugging
# it in again. The installed guest is kept for the other cases.
. ./lib.sh
load_gadget_modules || skip "this kernel has no dummy_hcd or gadget framework"
plug unit 'dummy_udc.0' A1B2C3 4096
node="$(wait_for_node A1B2C3)" || { fail "the unit's node appears"; need; }
expect "before the package, the user at the seat has no access to the unit" \
    test -z "$(getfacl --absolute-names --omit-header "$node" | grep '^user:desk:')"

install_package
for file in /usr/bin/vk35r-upgrade /usr/lib/udev/rules.d/60-vk35r.rules \
    /usr/lib/systemd/system/vk35r-station@.service \
    /usr/share/doc/vk35r-upgrade/examples/station.conf \
    /usr/share/bash-completion/completions/vk35r-upgrade /usr/share/man/man1/vk35r-upgrade.1.gz; do
    expect "the package installs $file" test -f "$file"
done
expect_text "systemd knows the station's template" \
    "$(systemctl cat vk35r-station@line1.service 2>&1)" '^ExecStart=/usr/bin/vk35r-upgrade --upgrade'
expect_text "the installed program runs" "$(vk35r-upgrade --version 2>&1)" '^vk35r-upgrade [0-9]+\.[0-9]+\.[0-9]+'

wait_for 60 seat_active || fail "logind has an active session of the user at seat0"
info="$(udevadm info --query=all --name="$node")"
expect_text "the installation applied the rule to the attached unit's node" "$info" '^E: CURRENT_TAGS=.*:uaccess:'
expect_text "the user at the seat may now read and write the node" \
    "$(getfacl --absolute-names --omit-header "$node")" '^user:desk:rw-$'
list="$(at_seat 'vk35r-upgrade --list')"
expect_status "--list by the user at the seat" 0 $?
expect_text "the user at the seat opens the unit without plugging it in again" "$list" \
    '^[0-9]{3}:[0-9]{3} port [0-9]+-[0-9.]+ VK35R \(serial A1B2C3\)$'
unplug unit
finish
