#!/usr/bin/env bash
# Renders the desktop program's images from their SVG sources in ui/images/src/ into the PNG
# files the build uses (ui/images/). The sources are drawn for this project; run this after
# changing one and commit the PNGs with it.
#   hit<N>_<px>.png  the six hit images at 16, 32 and 64 pixels
#   tpws_<px>.png    the application icon; small sizes come from a simpler drawing of it
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$top/scripts/deps.sh"
need_packages librsvg2-bin

src="$top/ui/images/src"
out="$top/ui/images"

render() {  # SOURCE SIZE TARGET
  rsvg-convert --width "$2" --height "$2" --keep-aspect-ratio --format png \
    --output "$3" "$1"
}

for n in 0 1 2 3 4 5; do
  for px in 16 32 64; do
    render "$src/hit$n.svg" "$px" "$out/hit${n}_$px.png"
  done
done

# Below 32 pixels the globe's lines of the full icon run together, so those sizes have a
# drawing of their own on a 16-pixel grid.
for px in 16 22 24; do
  render "$src/tpws-small.svg" "$px" "$out/tpws_$px.png"
done
for px in 32 48 64 128 256; do
  render "$src/tpws.svg" "$px" "$out/tpws_$px.png"
done
cp "$src/tpws.svg" "$out/tpws.svg"
echo "Images written to $out"
