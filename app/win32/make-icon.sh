#!/usr/bin/env bash
# Makes app/win32/Project1.ico and the Qt window's PNGs (app/shared/icons/) from the project's icon
# (packaging/io.github.project1.Project1.svg): 16, 20, 24, 32, 40, 48, 64 and
# 256 pixels, the sizes Windows picks from at 100 % to 250 %. The .ico is
# committed, so the Windows build needs neither tool; run this again after
# the SVG changes. Needs rsvg-convert (librsvg2-bin) and convert (imagemagick).
set -euo pipefail
cd "$(dirname "$0")/../.."
svg=packaging/io.github.project1.Project1.svg
out=app/win32/Project1.ico
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pngs=()
for size in 16 20 24 32 40 48 64 256; do
  rsvg-convert -w "$size" -h "$size" "$svg" -o "$work/$size.png"
  pngs+=("$work/$size.png")
  case $size in 16|32|48|64) cp "$work/$size.png" "app/shared/icons/project1-$size.png" ;; esac
done
# ImageMagick stores the 256-pixel image PNG-compressed, the others as bitmaps.
convert "${pngs[@]}" "$out"
identify "$out"
