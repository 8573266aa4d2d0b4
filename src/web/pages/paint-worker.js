// The viewer's painter, off the page's main thread: it parses the screen stream, decodes
// the tiles of a complete frame in parallel and draws them all into the screen canvas in one
// task, so the page never shows half a frame. Messages from the page:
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
let ready = [];      // complete frames waiting for the painter
let painting = false;
let frames = 0;
let skipped = 0;
let probe = null;
let snapshotsWaiting = [];

const now = () => performance.timeOrigin + performance.now();
const decodeOptions = {premultiplyAlpha: 'none', colorSpaceConversion: 'none'};

// One tile's JPEG as a drawable image (VideoFrame or ImageBitmap), or null when it is not a
// JPEG. ImageDecoder reads the bytes where they are; browsers without it go through a Blob.
async function decodeJPEG(bytes) {
  try {
    if (typeof ImageDecoder === 'function') {
      const d = new ImageDecoder({data: bytes, type: 'image/jpeg', colorSpaceConversion: 'none'});
      try {
        return (await d.decode()).image;
      } finally {
        d.close();
      }
    }
    return await createImageBitmap(new Blob([bytes], {type: 'image/jpeg'}), decodeOptions);
  } catch {
    return null;
  }
}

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
    tiles.push({x: tile.x, y: tile.y, w: tile.w, h: tile.h, gen: generation, jpeg: tile.jpeg});
  } else if (b[0] === FRAME_END) {
    const ended = t || now();
    ready.push({tiles, arrived: tiles.length ? firstAt : ended, ended});
    tiles = [];
    if (!painting) paint();
  }
}

// Paints everything that is complete. A painter that has fallen behind takes all waiting
// frames at once and decodes, per grid square, only the newest tile: the older frames are
// never shown, and the picture catches up in one step instead of replaying the backlog.
async function paint() {
  painting = true;
  while (ready.length) {
    const batch = ready;
    ready = [];
    skipped += batch.length - 1;
    const newest = new Map();
    for (const f of batch)
      for (const t of f.tiles) if (t.gen === generation) newest.set(`${t.x},${t.y}`, t);
    const list = [...newest.values()];
    const started = now();
    const bitmaps = await Promise.all(list.map((t) => decodeJPEG(t.jpeg)));
    const decoded = now();
    let drawn = 0;
    for (let i = 0; i < list.length; i++) {
      const bm = bitmaps[i];
      if (!bm) continue;  // not a JPEG: dropped
      const t = list[i];
      if (t.gen === generation && ctx) {
        const w = Math.min(bm.displayWidth ?? bm.width, t.w);
        const h = Math.min(bm.displayHeight ?? bm.height, t.h);
        ctx.drawImage(bm, 0, 0, w, h, t.x, t.y, w, h);
        drawn++;
      }
      bm.close();
    }
    if (!width) continue;
    frames++;
    const last = batch[batch.length - 1];
    const info = {
      n: frames, tiles: last.tiles.length, drawn, skipped, arrived: last.arrived, ended: last.ended,
      started, decoded, shown: now(),
      w: width, h: height,
    };
    if (probe && ctx && probe.x < width && probe.y < height) {
      info.probe = Array.from(ctx.getImageData(probe.x, probe.y, 1, 1).data.subarray(0, 3));
    }
    postMessage({frame: info});
  }
  painting = false;
  for (const id of snapshotsWaiting.splice(0)) snapshot(id);
}

function snapshot(id) {
  if (!ctx || !width) return postMessage({snapshot: id, w: 0, h: 0, data: null});
  const img = ctx.getImageData(0, 0, width, height);
  postMessage({snapshot: id, w: width, h: height, data: img.data.buffer}, [img.data.buffer]);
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
    if (painting) snapshotsWaiting.push(m.snapshot);
    else snapshot(m.snapshot);
  } else if ('probe' in m) {
    probe = m.probe;
  }
};
