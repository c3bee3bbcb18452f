#!/usr/bin/env bash
# Installs what is missing, builds, and packs the tool into dist/: on Linux the Debian package
# dist/vk35r-upgrade_<version>_<arch>.deb, on macOS a disk image with the app bundle.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"

scripts/setup.sh default
rm -rf build/package
if ! cpack --config build/CPackConfig.cmake -B build/package >build/package.log 2>&1; then
    tail -n 30 build/package.log >&2
    echo "Packing failed; the whole output is in build/package.log." >&2
    exit 1
fi
mkdir -p dist
for package in build/package/*.deb build/package/*.dmg; do
    [ -f "$package" ] || continue
    cp "$package" dist/
    echo "dist/$(basename "$package")"
done
