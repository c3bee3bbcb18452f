#!/usr/bin/env bash
# The tool on an emulated upgrade device (0483:2025) that answers like a real one at full USB
# speed, for trying an upgrade without the hardware. Started by ./run.sh --demo after the build.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

if [ "$(uname -s)" != Linux ]; then
    echo "The demo needs Linux: its emulated device is built on umockdev." >&2
    exit 1
fi
if [ ! -x build/emulated-device-run ]; then
    echo "build/emulated-device-run is missing: it is built with the tests (BUILD_TESTING=ON)" \
        "where umockdev (libumockdev-dev) is installed; after installing it, configure again" \
        "with 'cmake --preset default' and run ./run.sh --demo." >&2
    exit 1
fi
echo "Demo: press Browse..., pick any file of at least 8 bytes, then press Start Upgrade."
exec build/emulated-device-run --pace=full -- build/vk35r-upgrade
