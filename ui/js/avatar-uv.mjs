// Pulls every face's texture coordinates a hair inside the face, so rounding
// on the graphics hardware never samples the neighbouring face's pixels at
// the edges. A buffer is sealed once per version of its contents.

const INSET = 0.001 / 64;
const sealedVersion = new WeakMap();

function sealFaces(uv) {
  for (let first = 0; first + 4 <= uv.count; first += 4) {
    let minU = Infinity; let maxU = -Infinity; let minV = Infinity; let maxV = -Infinity;
    for (let i = first; i < first + 4; i++) {
      const u = uv.getX(i); const v = uv.getY(i);
      minU = Math.min(minU, u); maxU = Math.max(maxU, u);
      minV = Math.min(minV, v); maxV = Math.max(maxV, v);
    }
    const insetU = Math.min(INSET, (maxU - minU) / 4);
    const insetV = Math.min(INSET, (maxV - minV) / 4);
    for (let i = first; i < first + 4; i++) {
      let u = uv.getX(i); let v = uv.getY(i);
      if (u === minU) u += insetU; else if (u === maxU) u -= insetU;
      if (v === minV) v += insetV; else if (v === maxV) v -= insetV;
      uv.setXY(i, u, v);
    }
  }
}

export function sealSkinUvSeams(skin) {
  for (const part of skin.getBodyParts()) {
    for (const layer of [part.innerLayer, part.outerLayer]) {
      const uv = layer.geometry.attributes.uv;
      if (sealedVersion.get(uv) === uv.version) continue;
      sealFaces(uv);
      uv.needsUpdate = true;
      sealedVersion.set(uv, uv.version);
    }
  }
}
