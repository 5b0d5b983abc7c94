// Small RGBA PNG pictures drawn by the tests (skins and capes of our own).
import { deflateSync } from "node:zlib";

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, "latin1");
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])));
  return Buffer.concat([head, data, crc]);
}

// paint(x, y) returns [r, g, b, a] for each pixel.
export function png(width, height, paint) {
  const rows = Buffer.alloc((width * 4 + 1) * height);
  for (let y = 0; y < height; y++) {
    const row = y * (width * 4 + 1);
    for (let x = 0; x < width; x++) rows.set(paint(x, y), row + 1 + x * 4);
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 6, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header), chunk("IDAT", deflateSync(rows)), chunk("IEND", Buffer.alloc(0)),
  ]);
}

// A 64x64 skin in two colours per body region, so every face is visible.
export function testSkin(tint = [40, 140, 200]) {
  return png(64, 64, (x, y) => {
    if (y < 16) return (x + y) % 8 < 4 ? [230, 190, 150, 255] : [120, 70, 40, 255];
    if (y < 32) return [...tint, 255];
    if (y < 48) return [0, 0, 0, 0];
    return [60, 60, 90, 255];
  });
}

export function testCape() {
  return png(64, 32, (x, y) => ((x >> 2) + (y >> 2)) % 2 ? [180, 30, 40, 255] : [240, 200, 60, 255]);
}

export const dataUrl = (bytes) => `data:image/png;base64,${bytes.toString("base64")}`;
