#!/usr/bin/env bash
# Installs what is missing, builds, and packs the tool into dist/: on Linux the Debian package
# dist/vk35r-upgrade_<version>_<arch>.deb, on macOS a disk image with the app bundle.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"

scripts/setup.sh default
# hdiutil, which makes the disk image, fails now and then with "Resource busy" on GitHub's Mac
# runners; packing is tried again when it was hdiutil that failed.
attempts=3
for attempt in $(seq "$attempts"); do
    rm -rf build/package
    cpack --config build/CPackConfig.cmake -B build/package >build/package.log 2>&1 && break
    if [ "$attempt" -lt "$attempts" ] && grep -q hdiutil build/package.log; then
        echo "hdiutil failed (attempt $attempt of $attempts); trying again in 10 s." >&2
        sleep 10
        continue
    fi
    tail -n 30 build/package.log >&2
    echo "Packing failed; the whole output is in build/package.log." >&2
    exit 1
done
mkdir -p dist
for package in build/package/*.deb build/package/*.dmg; do
    [ -f "$package" ] || continue
    cp "$package" dist/
    echo "dist/$(basename "$package")"
done
