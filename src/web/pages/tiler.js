// The tile grid of the browser-page host: which 128-pixel tiles of a frame changed, and the
// automatic quality and scale steered by the bytes still queued on the "video" channel.

export const TILE = 128;
const SKIP_BYTES = 3 << 20;
const HIGH_BYTES = 1 << 20;
const LOW_BYTES = 96 << 10;

// One step of the automatic mode, from the bytes still queued.
export function adaptAuto(queued, q, sc) {
  let nq = queued > SKIP_BYTES ? q - 12 : queued > HIGH_BYTES ? q - 4 : queued < LOW_BYTES ? q + 2 : q;
  if (nq < 30) {
    if (queued > HIGH_BYTES && sc > 50) sc -= 25;
    nq = 30;
  } else if (nq > 80) {
    if (queued < LOW_BYTES && sc < 100) sc += 25;
    nq = 80;
  }
  return [nq, Math.min(100, Math.max(50, sc))];
}

// Which tiles of a w x h frame differ from the previous one (all of them without one).
// Tiles are compared pixel by pixel with the frame sent before, which is exact and costs no
// more than hashing them.
export function changedTiles(cur, old, w, h) {
  const out = [];
  for (let ty = 0; ty < h; ty += TILE) {
    const th = Math.min(TILE, h - ty);
    for (let tx = 0; tx < w; tx += TILE) {
      const tw = Math.min(TILE, w - tx);
      let changed = !old;
      for (let y = ty; !changed && y < ty + th; y++) {
        const row = y * w;
        for (let x = tx + row, end = tx + tw + row; x < end; x++) {
          if (cur[x] !== old[x]) {
            changed = true;
            break;
          }
        }
      }
      if (changed) out.push([tx, ty, tw, th]);
    }
  }
  return out;
}

