#!/usr/bin/env bash
# Runs a command in a Wayland session of its own: the compositor weston on its X11 backend
# (software rendering), inside a virtual X server. That backend gives the seat a keyboard, which
# weston's headless backend lacks (Qt's Wayland plugin needs one once a text entry has focus).
# The command gets WAYLAND_DISPLAY and QT_QPA_PLATFORM=wayland; its status is the script's.
#   scripts/weston-session.sh COMMAND [ARGUMENT...]
# Exits with 77, which CTest counts as a skip, when weston or Xvfb is not installed.
set -euo pipefail

if [ -z "${VK35R_WESTON_X:-}" ]; then
    for program in weston xvfb-run; do
        if ! command -v "$program" >/dev/null; then
            echo "SKIP: $program is not installed, so there is no Wayland session to run in" \
                "(on Debian: apt-get install weston qt6-wayland xvfb)" >&2
            exit 77
        fi
    done
    exec env VK35R_WESTON_X=1 xvfb-run -a -s "-screen 0 1920x1080x24" "$0" "$@"
fi

runtime="$(mktemp -d)"
chmod 700 "$runtime"
export XDG_RUNTIME_DIR="$runtime"
socket=wayland-vk35r
weston --backend=x11-backend.so --use-pixman --socket="$socket" --width=1600 --height=1000 \
    --idle-time=0 >"$runtime/weston.log" 2>&1 &
weston_pid=$!
trap 'kill "$weston_pid" 2>/dev/null; wait "$weston_pid" 2>/dev/null; rm -rf "$runtime"' EXIT

for _ in $(seq 100); do
    [ -S "$runtime/$socket" ] && break
    sleep 0.1
done
if [ ! -S "$runtime/$socket" ]; then
    echo "weston did not start:" >&2
    cat "$runtime/weston.log" >&2
    exit 1
fi
status=0
WAYLAND_DISPLAY="$socket" QT_QPA_PLATFORM=wayland "$@" || status=$?
exit "$status"
