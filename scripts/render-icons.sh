#!/usr/bin/env bash
# Renders the application icon's PNG sizes for the hicolor theme from the one drawn SVG
# (packaging/icons/com.lodestel.desktop.svg). The PNGs are committed; run this again after
# changing the drawing. Needs rsvg-convert (Debian: librsvg2-bin).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
svg="$root/packaging/icons/com.lodestel.desktop.svg"
out="$root/packaging/icons/hicolor"
command -v rsvg-convert >/dev/null || { echo "render-icons: rsvg-convert missing (apt-get install librsvg2-bin)" >&2; exit 1; }
for size in 16 22 24 32 48 64 128 256 512; do
  dir="$out/${size}x${size}/apps"
  mkdir -p "$dir"
  rsvg-convert --width "$size" --height "$size" --background-color none "$svg" \
    -o "$dir/com.lodestel.desktop.png"
done
echo "rendered into $out"
