#!/usr/bin/env bash
# A manual check, not part of the suite: the Orca screen reader beside the tool, as a user would
# run it, on the emulated full-speed device. The driver library presses Browse..., picks IMAGE,
# presses Start Upgrade and leaves the outcome box up for HOLD seconds (60 by default); then the
# script says how long after the box appeared Orca spoke it.
#
#   scripts/orca_check.sh IMAGE [HOLD] [TOOL]
#
# TOOL is the executable to run (build/vk35r-upgrade by default; another build's, to compare).
# ORCA_CHECK_DEVICE passes knobs to the emulated device, e.g. "--gone-at=500" for a run that
# ends in the error box (see build/emulated-device-run --help).
# Needs the default build with its tests, and on Debian: orca, at-spi2-core, dbus (for
# dbus-run-session), speech-dispatcher, xvfb, xauth. Speech goes through speech-dispatcher to
# a silent output that writes each utterance with the time it starts and then takes as long as
# espeak-ng would to say it, so that utterances queue as they would aloud. Everything is kept
# in build/orca-check/: orca.debug (Orca's debug log), spoken.log, driver.out.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

if [ $# -lt 1 ] || [ $# -gt 3 ] || [ ! -f "$1" ]; then
    echo "usage: scripts/orca_check.sh IMAGE [HOLD] [TOOL]" >&2
    exit 2
fi
for needed in orca xvfb-run dbus-run-session /usr/libexec/at-spi-bus-launcher \
    build/emulated-device-run build/tests/emulated/libvk35r_tool_driver.so; do
    if ! command -v "$needed" >/dev/null && [ ! -e "$needed" ]; then
        echo "missing: $needed" >&2
        exit 1
    fi
done

if [ "${ORCA_CHECK_INSIDE:-}" != 1 ]; then
    out="$PWD/build/orca-check"
    rm -rf "$out"
    mkdir -p "$out/home/.config/speech-dispatcher/modules" "$out/run"
    chmod 700 "$out/run"
    # The silent speech output: about 14 characters a second, espeak-ng's default rate.
    cat >"$out/home/.config/speech-dispatcher/modules/logger.conf" <<EOF
GenericExecuteSynth "printf '%s %s\\\\n' \"\$(date +%H:%M:%S.%N)\" \\'\$DATA\\' >> $out/spoken.log; sleep \$(printf %s \\'\$DATA\\' | wc -c | awk '{print \$1 * 0.07}')"
AddVoice "en" "MALE1" "x"
GenericLanguage "en" "en" "utf-8"
DefaultVoice "x"
EOF
    cat >"$out/home/.config/speech-dispatcher/speechd.conf" <<EOF
AddModule "logger" "sd_generic" "logger.conf"
DefaultModule logger
LanguageDefaultModule "en" "logger"
AudioOutputMethod "alsa"
AudioALSADevice "null"
LogLevel 3
LogDir "$out"
EOF
    # A display and a session bus of the check's own, both gone when it ends.
    ORCA_CHECK_INSIDE=1 ORCA_CHECK_OUT="$out" HOME="$out/home" \
        XDG_CONFIG_HOME="$out/home/.config" XDG_RUNTIME_DIR="$out/run" \
        xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" \
        dbus-run-session -- "$0" "$@" 2> >(grep -v '^dbus-daemon' >&2)
    exit
fi

out="$ORCA_CHECK_OUT"
image="$(realpath "$1")"
hold="${2:-60}"
tool="$(realpath "${3:-build/vk35r-upgrade}")"

/usr/libexec/at-spi-bus-launcher --launch-immediately >"$out/atspi.log" 2>&1 &
bus=$!
sleep 1
# Not --replace: that ends every Orca of this user, on any display.
orca --debug-file="$out/orca.debug" >"$out/orca.log" 2>&1 &
orca=$!
# Orca has started when it says so; it refuses to start beside another Orca of the same user.
for _ in $(seq 100); do
    grep -q "Screen reader on" "$out/orca.debug" 2>/dev/null && break
    if ! kill -0 "$orca" 2>/dev/null; then
        echo "Orca did not start:" >&2
        cat "$out/orca.log" >&2
        kill "$bus"
        exit 1
    fi
    sleep 0.2
done
sleep 2

VK35R_DRIVER_PLAN="status,browse,start,box-seen,wait-$hold,box,wait-3,close" \
    VK35R_DRIVER_IMAGE="$image" \
    timeout $((hold + 300)) build/emulated-device-run --pace=full ${ORCA_CHECK_DEVICE:-} \
    --preload=build/tests/emulated/libvk35r_tool_driver.so -- "$tool" \
    >"$out/driver.out" 2>&1 || echo "the tool ended with status $?" >>"$out/driver.out"
sleep 2

kill "$orca" 2>/dev/null || true
for _ in $(seq 50); do
    kill -0 "$orca" 2>/dev/null || break
    sleep 0.1
done
kill -9 "$orca" 2>/dev/null || true
for pidfile in "$out"/run/speech-dispatcher/pid/*.pid; do
    [ -f "$pidfile" ] && kill "$(cat "$pidfile")" 2>/dev/null || true
done
kill "$bus" 2>/dev/null || true
wait 2>/dev/null || true

# Times of day, as seconds.
seconds() { awk -F: '{ printf "%.3f", $1 * 3600 + $2 * 60 + $3 }' <<<"$1"; }
seen="$(sed -n 's/^box-seen \([0-9:.]*\): .*/\1/p' "$out/driver.out")"
if [ -z "$seen" ]; then
    echo "No box appeared; see $out/driver.out" >&2
    exit 1
fi
echo "box appeared:     $seen  ($(sed -n 's/^box-seen [0-9:.]*: //p' "$out/driver.out"))"
at_seen="$(seconds "$seen")"
first=""
while read -r time text; do
    time="${time:0:12}"
    if awk -v t="$(seconds "$time")" -v s="$at_seen" 'BEGIN { exit !(t >= s) }'; then
        [ -z "$first" ] && first="$time"
        echo "spoken at:        $time  (+$(awk -v t="$(seconds "$time")" -v s="$at_seen" \
            'BEGIN { printf "%.2f", t - s }') s)  $text"
    fi
done <"$out/spoken.log"
[ -n "$first" ] || echo "Orca did not speak within $hold s of the box appearing."
# Orca notes its queue only when it holds more than 50 events, which it takes for a flood.
largest="$( (grep -o 'Queue size is [0-9]*' "$out/orca.debug" || true) |
    awk '{ if ($4 > m) m = $4 } END { print m + 0 }')"
if [ "$largest" -gt 0 ]; then
    echo "Orca's event queue: a flood, up to $largest events"
else
    echo "Orca's event queue: never more than 50 events"
fi
