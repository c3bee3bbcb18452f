#!/usr/bin/env bash
# Checks what can be checked of the macOS app bundle without a Mac.
#   check_bundle.sh INFO_PLIST STEPS_DIR DEPLOYMENT_TARGET CMAKE
# INFO_PLIST is the bundle's Info.plist as the build makes it. STEPS_DIR holds the install step
# that completes and signs the bundle (packaging/macos/deploy_and_sign.cmake), generated twice
# (deploy_ad_hoc.cmake, deploy_named.cmake) with Qt's deployment functions told to deploy for
# macOS. Each is run here on a stand-in bundle, with stand-ins for macdeployqt, codesign and
# otool that log how they were called; a stand-in binary is a text file that names its macOS
# version, its run paths, its own install name and the libraries it loads, which the stand-in
# otool prints as `otool -l` and `otool -L` do. What cannot be shown here: that macdeployqt
# really rewrites the plugins' links, that codesign accepts the bundle, and that it starts.
set -euo pipefail

plist="$1"
steps="$2"
target="$3"
cmake="$4"
failures=0
checks=0

check() { # check DESCRIPTION COMMAND...
    checks=$((checks + 1))
    if "${@:2}"; then
        echo "ok: $1"
    else
        echo "FAILED: $1"
        failures=$((failures + 1))
    fi
}

# The value of a string key of a property list, or nothing.
plist_string() {
    tr -d '\n\t' <"$1" | sed -n "s|.*<key>$2</key> *<string>\([^<]*\)</string>.*|\1|p"
}

# --- The Info.plist ---------------------------------------------------------------------------
executable="$(plist_string "$plist" CFBundleExecutable)"
check "the executable's name ('$executable') has no spaces" \
    test -n "$executable" -a "$executable" = "${executable//[[:space:]]/}"
check "the bundle's name key keeps the visible name" \
    test "$(plist_string "$plist" CFBundleName)" = "VK35R Firmware Upgrade Tool"
check "the minimum macOS is the deployment target ($target)" \
    test "$(plist_string "$plist" LSMinimumSystemVersion)" = "$target"

# The default deployment target, the minimum that CI holds the packed bundles to and the one the
# documentation (docs/macos.md) states are one version: CI only finds a difference on a Mac, and
# has not run.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
default_target="$(sed -n 's/^set(CMAKE_OSX_DEPLOYMENT_TARGET \([0-9.]*\) CACHE.*/\1/p' \
                  "$root/CMakeLists.txt")"
check "CI holds the downloads to the default deployment target ('$default_target')" \
    test -n "$default_target" -a \
    "$(sed -n 's/^ *MINIMUM_MACOS: "\([0-9.]*\)".*/\1/p' "$root/.github/workflows/ci.yml")" = \
    "$default_target"
check "docs/macos.md states that minimum" \
    grep -qF -- "- **Minimum macOS: $default_target " "$root/docs/macos.md"

# --- The install step, against stand-ins ------------------------------------------------------
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
stand_ins="$work/stand-ins"
mkdir -p "$stand_ins"
export VK35R_STAND_INS="$stand_ins"
export VK35R_CALLS="$work/calls"

# Each stand-in logs its name and then its arguments, one a line, so that an argument split at a
# space would show. VK35R_FAIL names one that fails.
cat >"$stand_ins/macdeployqt" <<'TOOL'
#!/usr/bin/env bash
{ echo macdeployqt; printf '  [%s]\n' "$@"; } >>"$VK35R_CALLS"
[ "${VK35R_FAIL:-}" != macdeployqt ] || exit 1
# What macdeployqt copies in: a framework and libusb, built for these macOS versions, with their
# links rewritten to the copies. VK35R_LEFT_LINK is a link it left as it was in the cocoa plugin,
# VK35R_LEFT_RUN_PATH a run path it left in the framework.
frameworks="$1/Contents/Frameworks"
mkdir -p "$frameworks/QtCore.framework/Versions/A" "$1/Contents/PlugIns/platforms"
ln -s A "$frameworks/QtCore.framework/Versions/Current"
ln -s Versions/Current/QtCore "$frameworks/QtCore.framework/QtCore"
printf '%s\n' "minos ${VK35R_FRAMEWORK_MINOS:-11.0}" "id @rpath/QtCore.framework/Versions/A/QtCore" \
    "load /usr/lib/libc++.1.dylib" ${VK35R_LEFT_RUN_PATH:+"rpath $VK35R_LEFT_RUN_PATH"} \
    >"$frameworks/QtCore.framework/Versions/A/QtCore"
printf '%s\n' "version-min 10.13" "id @executable_path/../Frameworks/libusb-1.0.0.dylib" \
    "load /usr/lib/libSystem.B.dylib" >"$frameworks/libusb-1.0.0.dylib"
printf '%s\n' "minos 11.0" "load @rpath/QtCore.framework/Versions/A/QtCore" \
    "load /System/Library/Frameworks/AppKit.framework/Versions/C/AppKit" \
    ${VK35R_LEFT_LINK:+"load $VK35R_LEFT_LINK"} >"$1/Contents/PlugIns/platforms/libqcocoa.dylib"
printf '%s\n' "minos $(sed -n 's/^minos //p' "$1/Contents/MacOS/vk35r-upgrade")" \
    "rpath @executable_path/../Frameworks" "load @rpath/QtCore.framework/Versions/A/QtCore" \
    "load @executable_path/../Frameworks/libusb-1.0.0.dylib" "load /usr/lib/libc++.1.dylib" \
    >"$1/Contents/MacOS/vk35r-upgrade"
echo "[Paths]" >"$1/Contents/Resources/qt.conf"
TOOL
cat >"$stand_ins/codesign" <<'TOOL'
#!/usr/bin/env bash
bundle="${*: -1}"
minimum="$(tr -d '\n\t' <"$bundle/Contents/Info.plist" |
           sed -n 's|.*<key>LSMinimumSystemVersion</key> *<string>\([^<]*\)</string>.*|\1|p')"
{ echo "codesign (LSMinimumSystemVersion $minimum)"; printf '  [%s]\n' "$@"; } >>"$VK35R_CALLS"
[ "${VK35R_FAIL:-}" != codesign ] || exit 1
TOOL
# otool -l FILE: the load commands of a stand-in binary; otool -L FILE: the libraries it loads.
cat >"$stand_ins/otool" <<'TOOL'
#!/usr/bin/env bash
if ! grep -qE '^(minos|version-min) ' "$2" 2>/dev/null; then
    echo "$2: is not an object file" >&2
    exit 1
fi
lines() { sed -n "s/^$1 //p" "$2"; }
if [ "$1" = -L ]; then
    echo "$2:"
    { lines id "$2"; lines load "$2"; } |
        while IFS= read -r library; do
            printf '\t%s (compatibility version 1.0.0, current version 1.0.0)\n' "$library"
        done
    exit 0
fi
lines id "$2" | while IFS= read -r name; do
    printf 'Load command 3\n          cmd LC_ID_DYLIB\n      cmdsize 72\n'
    printf '         name %s (offset 24)\n   time stamp 1 Thu Jan  1 00:00:01 1970\n' "$name"
done
if minos="$(lines minos "$2")" && [ -n "$minos" ]; then
    printf 'Load command 9\n      cmd LC_BUILD_VERSION\n  cmdsize 32\n platform 1\n'
    printf '    minos %s\n      sdk 15.0\n   ntools 1\n' "$minos"
else
    printf 'Load command 8\n      cmd LC_VERSION_MIN_MACOSX\n  cmdsize 16\n'
    printf '  version %s\n      sdk 10.14\n' "$(lines version-min "$2")"
fi
lines rpath "$2" | while IFS= read -r path; do
    printf 'Load command 20\n          cmd LC_RPATH\n      cmdsize 48\n'
    printf '         path %s (offset 12)\n' "$path"
done
printf 'Load command 10\n      cmd LC_SOURCE_VERSION\n  cmdsize 16\n  version 99.0\n'
TOOL
chmod +x "$stand_ins"/*

# Installs a stand-in bundle under a prefix with a space in it, runs the step STEP with the
# environment given before it, and leaves its status in $status and its output in $work/out.
run_step() { # run_step STEP [NAME=VALUE...]
    prefix="$work/Install Dir"
    bundle="$prefix/vk35r-upgrade.app"
    rm -rf "$prefix" "$VK35R_CALLS"
    mkdir -p "$bundle/Contents/MacOS" "$bundle/Contents/Resources"
    cp "$plist" "$bundle/Contents/Info.plist"
    echo "minos $target" >"$bundle/Contents/MacOS/vk35r-upgrade"
    touch "$VK35R_CALLS"
    status=0
    env PATH="$stand_ins:$PATH" "${@:2}" \
        "$cmake" -DCMAKE_INSTALL_PREFIX="$prefix" -P "$steps/$1" >"$work/out" 2>&1 || status=$?
}

calls() { cat "$VK35R_CALLS"; }
called_in_order() { # the lines, each found after the one before it
    local rest
    rest="$(calls)"
    for line in "$@"; do
        grep -qxF -- "$line" <<<"$rest" || return 1
        rest="$(sed -n "/^$(printf '%s' "$line" | sed 's/[][\.*^$/]/\\&/g')\$/,\$p" <<<"$rest" |
                tail -n +2)"
    done
}

run_step deploy_ad_hoc.cmake
plugin=""
for file in "$bundle"/Contents/PlugIns/platforms/libqoffscreen.{so,dylib}; do
    [ -f "$file" ] && plugin="$(basename "$file")"
done
check "ad hoc: the install step succeeds" test "$status" -eq 0
check "the offscreen platform plugin is copied into the bundle's PlugIns/platforms" \
    test -n "$plugin"
check "the copied plugin is writable, for macdeployqt to rewrite" \
    test -w "$bundle/Contents/PlugIns/platforms/${plugin:-none}"
check "macdeployqt deploys the bundle, given as one argument, and rewrites the offscreen plugin" \
    called_in_order macdeployqt "  [$bundle]" \
    "  [-executable=$bundle/Contents/PlugIns/platforms/${plugin:-none}]"
check "codesign signs ad hoc after macdeployqt, and then verifies" \
    called_in_order macdeployqt "codesign (LSMinimumSystemVersion $target)" "  [--force]" \
    "  [--deep]" "  [--sign]" "  [-]" "  [$bundle]" \
    "codesign (LSMinimumSystemVersion $target)" "  [--verify]" "  [--deep]" "  [--strict]"
check "an ad hoc signature asks for no hardened runtime" \
    bash -c "! grep -qxF '  [--options]' '$VK35R_CALLS'"
if [ "$failures" -gt 0 ]; then
    echo "--- output of the step:"; cat "$work/out"; echo "--- calls:"; calls
fi

# A minor release above the deployment target, whatever that is: the comparison is of versions.
case "$target" in *.*) minor="${target#*.}" ;; *) minor=0 ;; esac
newer="${target%%.*}.$((${minor%%.*} + 2))"
run_step deploy_ad_hoc.cmake VK35R_FRAMEWORK_MINOS="$newer"
check "a copied library built for macOS $newer raises the bundle's minimum before it is signed" \
    called_in_order "codesign (LSMinimumSystemVersion $newer)" "  [--sign]"
check "and the step says so" \
    grep -qF "LSMinimumSystemVersion raised from $target to $newer" "$work/out"

run_step deploy_named.cmake
check "a named identity signs with the hardened runtime and a time stamp, for notarization" \
    called_in_order "codesign (LSMinimumSystemVersion $target)" "  [--sign]" \
    "  [Developer ID Application: VK35R Firmware Tools (A1B2C3D4E5)]" "  [--options]" \
    "  [runtime]" "  [--timestamp]" "  [$bundle]"

run_step deploy_ad_hoc.cmake VK35R_FAIL=macdeployqt
check "a failed deployment fails the install, and nothing is signed" \
    bash -c "[ $status -ne 0 ] && ! grep -q '^codesign' '$VK35R_CALLS'"

run_step deploy_ad_hoc.cmake VK35R_FAIL=codesign
check "a failed signature fails the install" test "$status" -ne 0

# Links that macdeployqt left pointing out of the bundle: the install fails before signing and
# names the binary and the link.
while IFS='|' read -r what variable value shown; do
    run_step deploy_ad_hoc.cmake "$variable=$value"
    check "$what fails the install, and nothing is signed" \
        bash -c "[ $status -ne 0 ] && ! grep -q '^codesign' '$VK35R_CALLS'"
    check "  and the step names it" grep -qF "$shown" "$work/out"
done <<'CASES'
a library in Homebrew (Apple silicon)|VK35R_LEFT_LINK|/opt/homebrew/opt/qtbase/lib/QtGui.framework/Versions/A/QtGui|PlugIns/platforms/libqcocoa.dylib: /opt/homebrew/opt/qtbase/lib/QtGui.framework/Versions/A/QtGui is outside the bundle
a library in Homebrew (Intel)|VK35R_LEFT_LINK|/usr/local/opt/libusb/lib/libusb-1.0.0.dylib|/usr/local/opt/libusb/lib/libusb-1.0.0.dylib is outside the bundle
an @rpath that leads to no copy|VK35R_LEFT_LINK|@rpath/QtDBus.framework/Versions/A/QtDBus|@rpath/QtDBus.framework/Versions/A/QtDBus is found through none of its run paths
a link beside the loader to nothing|VK35R_LEFT_LINK|@loader_path/libQt6Gui.dylib|@loader_path/libQt6Gui.dylib is not in the bundle
a run path into Homebrew|VK35R_LEFT_RUN_PATH|/opt/homebrew/opt/qtbase/lib|Frameworks/QtCore.framework/Versions/A/QtCore: run path /opt/homebrew/opt/qtbase/lib is in Homebrew
CASES

echo "$((checks - failures)) passed, $failures failed"
[ "$failures" -eq 0 ]
