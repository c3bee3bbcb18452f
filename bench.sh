#!/usr/bin/env bash
# Installs what is missing, builds, and runs the benchmarks (see bench/README.md).
#   ./bench.sh                  every figure; the results go to bench/results/latest.json, and
#                               the paced full-speed figure under Wayland to latest-wayland.json
#   ./bench.sh --only=overhead  one part: overhead, steps, wire, paced, startup or memory
#   ./bench.sh --only=wayland   only the paced full-speed figure under Wayland
# The window is shown on the X server of $DISPLAY, or on a virtual one when there is none; under
# Wayland, on weston in a virtual X server (scripts/weston-session.sh).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"

scripts/setup.sh default

bench=build/vk35r-bench
if [ "$(uname -s)" != Linux ]; then
    exec "$bench" "$@"
fi
if [ "$*" != --only=wayland ]; then
    if [ -z "${DISPLAY:-}" ]; then
        xvfb-run -a -s "-screen 0 1920x1080x24" env QT_QPA_PLATFORM=xcb "$bench" "$@"
    else
        "$bench" "$@"
    fi
fi
if [ $# -eq 0 ] || [ "$*" = --only=wayland ]; then
    scripts/weston-session.sh "$bench" --only=paced --results=bench/results/latest-wayland.json
fi
