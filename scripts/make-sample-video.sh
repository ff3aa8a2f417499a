#!/usr/bin/env bash
# Makes the sample site's video, samples/webroot/media/mandelbrot.mp4: four seconds of a zoom
# into the Mandelbrot set, drawn by ffmpeg itself, in H.264 with its index at the front so that
# a browser can start playing, and seeking, before the file is whole. Run this after changing
# it and commit the video with it.
set -euo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
. "$top/scripts/deps.sh"
need_packages ffmpeg

out="$top/samples/webroot/media/mandelbrot.mp4"
mkdir -p "$(dirname "$out")"
ffmpeg -hide_banner -loglevel error -nostdin -y \
  -f lavfi -i "mandelbrot=size=640x360:rate=25:end_pts=100:start_scale=3:end_scale=0.05" \
  -t 4 -c:v libx264 -profile:v main -pix_fmt yuv420p -crf 30 -preset slow \
  -movflags +faststart -map_metadata -1 -fflags +bitexact -flags:v +bitexact -an "$out"
ls -l "$out"
