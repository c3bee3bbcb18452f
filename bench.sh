#!/usr/bin/env bash
# Installs what is missing, builds, and runs the benchmarks (see bench/README.md).
#   ./bench.sh                  every figure; the results go to bench/results/latest.json
#   ./bench.sh --only=overhead  one part: overhead, wire, startup or memory
# The window is shown on the X server of $DISPLAY, or on a virtual one when there is none.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"

if [ "$(uname -s)" = Linux ]; then
    export EXTRA_DEBIAN_PACKAGES="${EXTRA_DEBIAN_PACKAGES:-} xvfb xauth"
fi
scripts/setup.sh default

bench=build/vk35r-bench
if [ -z "${DISPLAY:-}" ] && [ "$(uname -s)" = Linux ]; then
    exec xvfb-run -a -s "-screen 0 1920x1080x24" env QT_QPA_PLATFORM=xcb "$bench" "$@"
fi
exec "$bench" "$@"
