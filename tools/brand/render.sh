#!/bin/sh
# Renders the brand pictures of the page from the drawings beside this script
# and packs the site icon from the application icons (icons/app-*.png).
# Needs librsvg2-bin, imagemagick and python3 (Debian). The outputs are
# committed; rerun after changing a drawing.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
brand=$root/ui/assets/brand
convert=${CONVERT:-/usr/bin/convert}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$brand"

python3 "$here/make_skin.py" > "$here/default-skin.svg"

# The brand mark, and the mascot alone without its crest.
rsvg-convert -w 1254 -h 1254 "$here/mascot.svg" -o "$work/mark.png"
sed '/<path id="crest"/,/Z"\/>/d' "$here/mascot.svg" > "$work/cutout.svg"
rsvg-convert -w 1254 -h 1254 "$work/cutout.svg" -o "$work/cutout.png"
# -strip drops the time chunks, so rendering again gives the same bytes.
"$convert" "$work/mark.png" -depth 8 -strip "PNG32:$brand/quor-mascot-v2.png"
"$convert" "$work/cutout.png" -depth 8 -strip "PNG32:$brand/mascot-cutout.png"

# The skin: a palette PNG whose transparent pixels share one palette entry.
rsvg-convert -w 64 -h 64 "$here/default-skin.svg" -o "$work/skin.png"
"$convert" "$work/skin.png" -strip -define png:color-type=3 "PNG8:$brand/default-skin.png"

python3 "$here/make_ico.py" "$root/ui/favicon.ico" \
    "$root"/icons/app-16.png "$root"/icons/app-24.png "$root"/icons/app-32.png "$root"/icons/app-48.png \
    "$root"/icons/app-64.png "$root"/icons/app-128.png "$root"/icons/app-256.png
