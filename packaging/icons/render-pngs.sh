#!/usr/bin/env bash
# Renders the PNG icons from the scalable one. The PNGs are committed, so that neither a build nor
# a package needs an SVG renderer: run this (it needs rsvg-convert, Debian's librsvg2-bin) after
# changing the SVG, and commit its output. The 512 and 1024 px images only feed the macOS icon set.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")"

svg=hicolor/scalable/apps/vk35r-upgrade.svg
for size in 16 32 48 64 128 256; do
    folder="hicolor/${size}x${size}/apps"
    mkdir -p "$folder"
    rsvg-convert --width "$size" --height "$size" "$svg" --output "$folder/vk35r-upgrade.png"
done
for size in 512 1024; do
    rsvg-convert --width "$size" --height "$size" "$svg" --output "../macos/vk35r-upgrade-$size.png"
done
