#!/bin/sh
# Redraws the application icons icons/app-<size>.png (32-bit RGBA PNG).
# The mark: a rounded dark square with an ember-gradient "Q" whose tail is
# cut out of the ring. Drawn once at 1024 px and scaled down, so every size
# shows the same shape. Needs ImageMagick 6 (Debian's imagemagick).
set -eu
convert=${CONVERT:-/usr/bin/convert}
out=${1:-$(dirname "$0")/../../icons}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$convert" -size 1024x1024 xc:none -fill '#1c1a23' \
    -draw "roundrectangle 24,24 1000,1000 210,210" "$work/bg.png"
"$convert" -size 1024x1024 xc:black -fill none \
    -stroke white -strokewidth 128 -draw "circle 500,486 500,226" \
    -stroke black -strokewidth 250 -draw "stroke-linecap round line 640,640 700,702" \
    -stroke white -strokewidth 128 -draw "stroke-linecap round line 590,590 790,792" "$work/mask.png"
"$convert" -size 1024x1024 gradient:'#ffb347'-'#e4461a' "$work/grad.png"
"$convert" "$work/grad.png" "$work/mask.png" -alpha off -compose CopyOpacity -composite "$work/q.png"
"$convert" "$work/bg.png" "$work/q.png" -compose over -composite "$work/master.png"

mkdir -p "$out"
for size in 16 24 32 48 64 128 256; do
    # -strip drops the time chunks, so redrawing gives the same bytes.
    "$convert" "$work/master.png" -filter Lanczos -resize "${size}x${size}" -depth 8 -strip \
        "PNG32:$out/app-$size.png"
done
