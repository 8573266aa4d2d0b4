// The viewer's painter, off the page's main thread: it parses the screen stream, decodes
// every tile of a frame in parallel and draws them all into the screen canvas at the frame
// end, in one task, so the page never shows half a frame. Messages from the page:
//   {canvas}            the OffscreenCanvas of the screen element
//   {screen: {w, h}}    the host announced its frame size
//   {video, t}          one "video" message (ArrayBuffer) and when it arrived (epoch ms)
//   {snapshot: id}      asks for the picture's pixels
//   {probe: {x, y}}     report that pixel after every frame (benchmarks); null stops it
// To the page: {refresh: true} when a tile cannot be placed, {frame: {...}} after each
// frame is shown, {snapshot: id, w, h, data}.
import {FRAME_END, TILE, decodeTile} from './proto.js';

let canvas = null;
let ctx = null;
let width = 0;
let height = 0;
let generation = 0;  // counts picture replacements; tiles of an older picture are dropped
let tiles = [];      // the frame being received
let firstAt = 0;
let frames = 0;
let probe = null;
let drawing = Promise.resolve();

const now = () => performance.timeOrigin + performance.now();
const decodeOptions = {premultiplyAlpha: 'none', colorSpaceConversion: 'none'};

function resize(w, h) {
  if (!(w > 0 && h > 0) || (w === width && h === height)) return;
  width = w;
  height = h;
  generation++;
  if (canvas) {
    canvas.width = w;  // a new, cleared picture
    canvas.height = h;
  }
}

function onVideo(buf, t) {
  const b = new Uint8Array(buf);
  if (!b.length) return;
  if (b[0] === TILE) {
    const tile = decodeTile(b);
    if (!tile) return;
    if (!width) return postMessage({refresh: true});
    if (tile.w === 0 || tile.h === 0) return;
    if (tile.x + tile.w > width || tile.y + tile.h > height) return postMessage({refresh: true});
    if (!tiles.length) firstAt = t || now();
    const bitmap = createImageBitmap(new Blob([tile.jpeg], {type: 'image/jpeg'}), decodeOptions)
        .catch(() => null);
    tiles.push({x: tile.x, y: tile.y, w: tile.w, h: tile.h, gen: generation, bitmap});
  } else if (b[0] === FRAME_END) {
    const frame = tiles;
    const arrived = frame.length ? firstAt : t || now();
    tiles = [];
    drawing = drawing.then(() => draw(frame, arrived));
  }
}

async function draw(frame, arrived) {
  const bitmaps = await Promise.all(frame.map((t) => t.bitmap));
  const decoded = now();
  let drawn = 0;
  for (let i = 0; i < frame.length; i++) {
    const bm = bitmaps[i];
    if (!bm) continue;  // not a JPEG: dropped
    const t = frame[i];
    if (t.gen === generation && ctx) {
      const w = Math.min(bm.width, t.w);
      const h = Math.min(bm.height, t.h);
      ctx.drawImage(bm, 0, 0, w, h, t.x, t.y, w, h);
      drawn++;
    }
    bm.close();
  }
  if (!width) return;
  frames++;
  const info = {n: frames, tiles: drawn, arrived, decoded, shown: now(), w: width, h: height};
  if (probe && ctx && probe.x < width && probe.y < height) {
    info.probe = Array.from(ctx.getImageData(probe.x, probe.y, 1, 1).data.subarray(0, 3));
  }
  postMessage({frame: info});
}

onmessage = (e) => {
  const m = e.data;
  if (m.canvas) {
    canvas = m.canvas;
    ctx = canvas.getContext('2d', {alpha: false, desynchronized: false});
    if (width) {
      canvas.width = width;
      canvas.height = height;
    }
  } else if (m.screen) {
    resize(m.screen.w | 0, m.screen.h | 0);
  } else if (m.video) {
    onVideo(m.video, m.t);
  } else if (m.snapshot !== undefined) {
    drawing = drawing.then(() => {
      if (!ctx || !width) return postMessage({snapshot: m.snapshot, w: 0, h: 0, data: null});
      const img = ctx.getImageData(0, 0, width, height);
      postMessage({snapshot: m.snapshot, w: width, h: height, data: img.data.buffer}, [img.data.buffer]);
    });
  } else if ('probe' in m) {
    probe = m.probe;
  }
};
