#!/usr/bin/env bash
# Installs what is missing, builds the tool and starts it.
#   ./run.sh          the tool, on the attached device
#   ./run.sh --demo   the tool on an emulated device (Linux), for trying an upgrade without one
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"

scripts/setup.sh default
if [ "${1:-}" = "--demo" ]; then
    exec scripts/demo.sh
fi
if [ "$(uname -s)" = Darwin ]; then
    exec build/vk35r-upgrade.app/Contents/MacOS/vk35r-upgrade
fi
exec build/vk35r-upgrade
