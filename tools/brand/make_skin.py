#!/usr/bin/env python3
"""Writes default-skin.svg: the avatar's fallback skin, 64 by 64 pixels in the
game's skin layout with wide arms. The character is ours: an explorer in a
lavender hoodie with ember hair. Every pixel is one square of the drawing;
render.sh turns it into a palette PNG."""
import sys

SKIN, SKIN_DARK = "#e3b08e", "#c98f6c"
HAIR, HAIR_DARK = "#d9622b", "#a8431c"
EYE, WHITE, MOUTH = "#241f33", "#f4f2fa", "#9c5a48"
HOOD, HOOD_DARK, HOOD_LIGHT = "#8f7fd1", "#6c5db0", "#b3a6ec"
MINT = "#8bd3ae"
PANTS, PANTS_DARK = "#2d3142", "#232634"
SHOE = "#16181f"

pixels = {}


def fill(x, y, w, h, color):
    for j in range(y, y + h):
        for i in range(x, x + w):
            pixels[(i, j)] = color


def dot(x, y, color):
    pixels[(x, y)] = color


def box(x, y, w, h, d, colors):
    """A cuboid's six faces at (x, y) in the skin layout: w wide, h tall, d deep.
    colors: top, bottom, right, front, left, back."""
    top, bottom, right, front, left, back = colors
    fill(x + d, y, w, d, top)
    fill(x + d + w, y, w, d, bottom)
    fill(x, y + d, d, h, right)
    fill(x + d, y + d, w, h, front)
    fill(x + d + w, y + d, d, h, left)
    fill(x + d + w + d, y + d, w, h, back)


# Head: hair on top, at the back and over the upper sides; the face in front.
box(0, 0, 8, 8, 8, [HAIR, SKIN_DARK, SKIN, SKIN, SKIN, HAIR])
fill(8, 8, 8, 2, HAIR)               # fringe
dot(8, 10, HAIR); dot(15, 10, HAIR)
dot(11, 10, HAIR_DARK); dot(12, 10, HAIR_DARK)
for x in (9, 13):                   # eyes: white outside, pupil inside
    dot(x, 12, WHITE); dot(x + 1, 12, EYE)
dot(13, 12, EYE); dot(14, 12, WHITE)
fill(11, 14, 2, 1, MOUTH)
for side in (0, 16):                # hair over the temples and ears
    fill(side, 8, 8, 3, HAIR)
    fill(side + (5 if side == 0 else 0), 11, 3, 2, HAIR)
fill(24, 8, 8, 8, HAIR)
fill(24, 14, 8, 2, HAIR_DARK)
fill(8, 0, 8, 8, HAIR)
for i in range(0, 8, 3):
    dot(9 + i, 2, HAIR_DARK); dot(10 + i, 5, HAIR_DARK)

# Body: hoodie with a zip and a mint badge, belt line of the trousers at the bottom.
box(16, 16, 8, 12, 4, [HOOD, PANTS, HOOD, HOOD, HOOD, HOOD])
fill(23, 20, 2, 10, HOOD_DARK)       # zip
fill(21, 22, 1, 1, MINT)            # badge
fill(20, 30, 8, 2, HOOD_DARK)        # hem
fill(36, 20, 4, 3, HOOD_DARK)        # hood lying on the back
fill(32, 20, 8, 2, HOOD_DARK)
fill(20, 20, 8, 1, HOOD_LIGHT)       # collar

# Arms (wide): sleeves with a cuff, hands below.
for ax, ay in ((40, 16), (32, 48)):
    box(ax, ay, 4, 12, 4, [HOOD, SKIN, HOOD, HOOD, HOOD, HOOD])
    for fx in range(ax, ax + 16):
        pixels[(fx, ay + 4 + 8)] = HOOD_LIGHT   # cuff
        for fy in range(ay + 4 + 9, ay + 16):
            pixels[(fx, fy)] = SKIN

# Legs: trousers, shoes.
for lx, ly in ((0, 16), (16, 48)):
    box(lx, ly, 4, 12, 4, [PANTS, SHOE, PANTS, PANTS, PANTS, PANTS_DARK])
    for fx in range(lx, lx + 16):
        for fy in range(ly + 4 + 10, ly + 16):
            pixels[(fx, fy)] = SHOE

out = ['<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64" width="64" height="64" shape-rendering="crispEdges">']
for (x, y), color in sorted(pixels.items(), key=lambda item: (item[0][1], item[0][0])):
    out.append(f'<rect x="{x}" y="{y}" width="1" height="1" fill="{color}"/>')
out.append("</svg>")
sys.stdout.write("\n".join(out) + "\n")
