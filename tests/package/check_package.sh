#!/usr/bin/env bash
# Packs the already built tree into the Debian package and checks the package: its files with their
# modes, its control fields, the desktop entry and the metainfo through their validators, the
# maintainer scripts against a stand-in udevadm, and the packed program's --version.
# Usage: check_package.sh BUILD_DIR APP_ID VERSION. Exits 77 (a skip) where a tool is missing.
set -euo pipefail
build_dir="$1" app_id="$2" version="$3"

missing=()
for tool in cpack dpkg-deb dpkg-shlibdeps file desktop-file-validate appstreamcli; do
    command -v "$tool" >/dev/null || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "Skipped: building and checking the package needs ${missing[*]};" \
        "scripts/setup.sh installs them."
    exit 77
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# cpack installs the build tree as it stands; everything is built already, so it compiles nothing.
if ! cpack --config "$build_dir/CPackConfig.cmake" -G DEB -B "$work/cpack" \
    >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log"
    echo "FAIL: cpack could not make the package"
    exit 1
fi
deb="$work/cpack/vk35r-upgrade_${version}_$(dpkg --print-architecture).deb"
if [ ! -f "$deb" ]; then
    echo "FAIL: no $(basename "$deb"); cpack made: $(ls "$work/cpack")"
    exit 1
fi

expected_files="-rwxr-xr-x root/root ./usr/bin/vk35r-upgrade
-rw-r--r-- root/root ./usr/lib/systemd/system/vk35r-station@.service
-rw-r--r-- root/root ./usr/lib/udev/rules.d/60-vk35r.rules
-rw-r--r-- root/root ./usr/share/applications/$app_id.desktop
-rw-r--r-- root/root ./usr/share/bash-completion/completions/vk35r-upgrade
-rw-r--r-- root/root ./usr/share/doc/vk35r-upgrade/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/vk35r-upgrade/copyright
-rw-r--r-- root/root ./usr/share/doc/vk35r-upgrade/examples/station.conf
-rw-r--r-- root/root ./usr/share/icons/hicolor/128x128/apps/vk35r-upgrade.png
-rw-r--r-- root/root ./usr/share/icons/hicolor/16x16/apps/vk35r-upgrade.png
-rw-r--r-- root/root ./usr/share/icons/hicolor/256x256/apps/vk35r-upgrade.png
-rw-r--r-- root/root ./usr/share/icons/hicolor/32x32/apps/vk35r-upgrade.png
-rw-r--r-- root/root ./usr/share/icons/hicolor/48x48/apps/vk35r-upgrade.png
-rw-r--r-- root/root ./usr/share/icons/hicolor/64x64/apps/vk35r-upgrade.png
-rw-r--r-- root/root ./usr/share/icons/hicolor/scalable/apps/vk35r-upgrade.svg
-rw-r--r-- root/root ./usr/share/man/man1/vk35r-upgrade.1.gz
-rw-r--r-- root/root ./usr/share/metainfo/$app_id.metainfo.xml"
actual_files="$(dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | LC_ALL=C sort)"
if [ "$actual_files" != "$(LC_ALL=C sort <<<"$expected_files")" ]; then
    fail "the package's files differ from the expected ones (< expected, > packed):"
    diff <(LC_ALL=C sort <<<"$expected_files") <(echo "$actual_files") || true
fi

field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Section)" = electronics ] || fail "Section is '$(field Section)', not electronics"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Homepage)" ] || fail "no Homepage"
depends="$(field Depends)"
IFS=, read -ra relations <<<"${depends//|/,}"
depended_packages="$(printf '%s\n' "${relations[@]}" | awk '{ print $1 }')"
for package in libc6 libqt6widgets6 libusb-1.0-0 qt6-qpa-plugins; do
    grep -qx "$package" <<<"$depended_packages" || fail "Depends lacks $package: $depends"
done
# A Wayland desktop gets Qt's native plugin for it, without forcing it on an X11 one.
[ "$(field Recommends)" = qt6-wayland ] || fail "Recommends is '$(field Recommends)', not qt6-wayland"
build_tools='^(build-essential|cmake|g\+\+.*|gcc.*|make|pkg-config)$'
if grep -Eq -e '-dev$' -e "$build_tools" <<<"$depended_packages"; then
    fail "Depends pulls in build tools: $depends"
fi

dpkg-deb --extract "$deb" "$work/root"
dpkg-deb --control "$deb" "$work/control"
desktop_entry="$work/root/usr/share/applications/$app_id.desktop"
if [ -f "$desktop_entry" ]; then
    report="$(desktop-file-validate "$desktop_entry" 2>&1)" ||
        fail "desktop-file-validate rejects the entry"
    [ -z "$report" ] || fail "desktop-file-validate: $report"
    program="$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop_entry")"
    [ -x "$work/root/usr/bin/$program" ] ||
        fail "the entry starts '$program', which is not in usr/bin"
fi
metainfo="$work/root/usr/share/metainfo/$app_id.metainfo.xml"
if [ -f "$metainfo" ]; then
    appstreamcli validate --no-net "$metainfo" || fail "appstreamcli rejects the metainfo"
    grep -q "<launchable type=\"desktop-id\">$app_id.desktop</launchable>" "$metainfo" ||
        fail "the metainfo does not launch $app_id.desktop"
fi

# Every file that the packed manual page's FILES section names, outside /etc (the administrator's),
# is one the package installs there.
gzip -dc "$work/root/usr/share/man/man1/vk35r-upgrade.1.gz" >"$work/manual"
# Each entry is a .TP line followed by the file's name, in italics.
named_files="$(awk '/^\.SH / { files = ($2 == "FILES") } files && after_tp && /^\.I \// { print $2 }
    { after_tp = /^\.TP/ }' "$work/manual" | sed 's/\\-/-/g' | grep -v '^/etc/' || true)"
[ -n "$named_files" ] || fail "the manual page's FILES section names no file of the package"
while read -r named; do
    [ -z "$named" ] || [ -f "$work/root$named" ] ||
        fail "the manual page names $named, which the package does not install"
done <<<"$named_files"

answer="$("$work/root/usr/bin/vk35r-upgrade" --version 2>&1)" || fail "--version failed: $answer"
[ "$answer" = "vk35r-upgrade $version" ] || fail "--version answered '$answer'"

# The maintainer scripts, against a udevadm that records its calls and fails where told to.
mkdir "$work/stub" "$work/empty"
cat >"$work/stub/udevadm" <<'STUB'
#!/bin/sh
echo "udevadm $*" >>"$UDEVADM_CALLS"
case "$*" in
*--reload-rules*) exit "$RELOAD_STATUS" ;;
*) exit "$TRIGGER_STATUS" ;;
esac
STUB
chmod +x "$work/stub/udevadm"
expected_call() {
    case "$1" in
    reload) echo "udevadm control --timeout=5 --reload-rules" ;;
    trigger) echo "udevadm trigger --subsystem-match=usb --action=change" ;;
    esac
}
# script, argument, PATH (stub: with udevadm, empty: without), status of the reload (1: no daemon
# answers), status of the trigger, the calls expected
while IFS='|' read -r script argument path reload_status trigger_status calls; do
    [ -x "$work/control/$script" ] || {
        fail "$script is missing or not executable"
        continue
    }
    : >"$work/calls"
    output="$(env PATH="$work/$path" UDEVADM_CALLS="$work/calls" RELOAD_STATUS="$reload_status" \
        TRIGGER_STATUS="$trigger_status" /bin/sh "$work/control/$script" "$argument" 2>&1)" ||
        fail "$script $argument (reload $reload_status, trigger $trigger_status) failed"
    [ -z "$output" ] || fail "$script $argument printed: $output"
    expected_calls="$(for call in $calls; do expected_call "$call"; done)"
    [ "$(cat "$work/calls")" = "$expected_calls" ] ||
        fail "$script $argument (reload $reload_status, trigger $trigger_status)" \
            "called: $(cat "$work/calls")"
done <<'CASES'
postinst|configure|stub|0|0|reload trigger
postinst|configure|stub|1|0|reload
postinst|configure|stub|0|1|reload trigger
postinst|configure|empty|0|0|
postinst|abort-upgrade|stub|0|0|
postrm|remove|stub|0|0|reload trigger
postrm|remove|stub|1|0|reload
postrm|remove|empty|0|0|
postrm|purge|stub|0|0|
postrm|upgrade|stub|0|0|
CASES

[ "$failures" -eq 0 ] || exit 1
echo "The package $(basename "$deb") holds what it should."
