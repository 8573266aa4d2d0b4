// The browser-page host's screen streamer, off the page's main thread. Every 50 ms it takes
// the newest captured frame, scales it when asked, finds the 128-pixel tiles that changed
// since the last frame it sent, encodes each as JPEG and hands the page the finished "video"
// messages (tiles in grid order, then the frame end) to send. The page acknowledges every
// batch with the bytes still queued on the channel, which paces this loop and steers the
// automatic quality, as the desktop host's back-pressure does.
//
// From the page: {frames: ReadableStream of VideoFrame} or {bitmap} per grab (browsers
// without track processors), {start: {interval}}, {stop}, {ack: {buffered}},
// {quality: {q, sc}}, {refresh}. To the page: {screen: {w, h}}, {batch: [ArrayBuffer...],
// stats}, {grab} (asks for a bitmap).
import {encodeFrameEnd, encodeTile} from './proto.js';
import {TILE, adaptAuto, changedTiles} from './tiler.js';

const SKIP_BYTES = 3 << 20;    // queued on "video": skip the tick
const DEFAULT_QUALITY = 70;

let latest = null;        // newest VideoFrame or ImageBitmap
let grabbed = null;       // resolves the pending bitmap grab
let timer = 0;
let busy = false;         // a batch is out and not yet acknowledged
let buffered = 0;
let quality = 0;          // 0: default
let scale = 100;
let auto = false;
let autoQ = DEFAULT_QUALITY;
let autoScale = 100;
let needFull = true;
let frameNo = 0;
let canvas = null;
let ctx = null;
let prev = null;          // the last frame sent, as 32-bit pixels
let lastW = 0;
let lastH = 0;
const tileCanvas = new OffscreenCanvas(TILE, TILE);
const tileCtx = tileCanvas.getContext('2d');

const now = () => performance.timeOrigin + performance.now();

async function readFrames(stream) {
  const reader = stream.getReader();
  for (;;) {
    const {value, done} = await reader.read();
    if (done) return;
    latest?.close();
    latest = value;
  }
}

// The frame to encode, owned by the caller: a copy of the newest track frame, or a bitmap
// the page grabs on request.
function source() {
  if (latest) return Promise.resolve(latest.clone());
  postMessage({grab: true});
  return new Promise((resolve) => (grabbed = resolve));
}

async function tick() {
  if (busy) return;
  busy = true;
  let posted = false;
  try {
    posted = await encodeFrame();
  } catch {
    // A frame that could not be read or drawn: the next tick tries again.
  } finally {
    if (!posted) busy = false;
  }
}

// Captures, diffs and encodes one frame; true when a batch went to the page.
async function encodeFrame() {
  const t0 = now();
  if (auto) {
    [autoQ, autoScale] = adaptAuto(buffered, autoQ, autoScale);
    scale = autoScale;
  }
  if (buffered > SKIP_BYTES) return false;
  const src = await source();
  if (!src) return false;
  const sw = src.displayWidth ?? src.width ?? 0;
  const sh = src.displayHeight ?? src.height ?? 0;
  if (!sw || !sh) {
    src.close?.();
    return false;
  }
  const eff = scale >= 1 && scale <= 100 ? scale : 100;
  const w = Math.max(1, Math.floor(sw * eff / 100));
  const h = Math.max(1, Math.floor(sh * eff / 100));
  if (!canvas || canvas.width !== w || canvas.height !== h) {
    canvas = new OffscreenCanvas(w, h);
    ctx = canvas.getContext('2d', {willReadFrequently: true, alpha: false});
    ctx.imageSmoothingQuality = 'medium';
  }
  try {
    ctx.drawImage(src, 0, 0, w, h);
  } finally {
    src.close?.();
  }
  const image = ctx.getImageData(0, 0, w, h);
  const pixels = new Uint32Array(image.data.buffer);
  if (needFull) {
    // A complete frame announces its size again, even an unchanged one.
    needFull = false;
    lastW = 0;
    lastH = 0;
  }
  const full = w !== lastW || h !== lastH;
  if (full) {
    lastW = w;
    lastH = h;
    postMessage({screen: {w, h}});
  }
  const rects = changedTiles(pixels, full ? null : prev, w, h);
  prev = pixels;
  const t1 = now();
  if (!rects.length) return false;
  const q = auto ? autoQ : quality >= 1 && quality <= 100 ? quality : DEFAULT_QUALITY;
  const blobs = [];
  for (const [x, y, tw, th] of rects) {
    if (tileCanvas.width !== tw || tileCanvas.height !== th) {
      tileCanvas.width = tw;
      tileCanvas.height = th;
    }
    tileCtx.putImageData(image, -x, -y, x, y, tw, th);
    blobs.push(tileCanvas.convertToBlob({type: 'image/jpeg', quality: q / 100}).catch(() => null));
  }
  const batch = [];
  const done = await Promise.all(blobs.map((b) => b && b.then((blob) => blob.arrayBuffer())));
  for (let i = 0; i < rects.length; i++) {
    if (!done[i]) continue;  // an encoding failure drops the tile
    const [x, y, tw, th] = rects[i];
    batch.push(encodeTile(x, y, tw, th, new Uint8Array(done[i])).buffer);
  }
  frameNo = (frameNo + 1) >>> 0;
  batch.push(encodeFrameEnd(frameNo).buffer);
  postMessage({batch, stats: {grab: t0, diffed: t1, encoded: now(), tiles: batch.length - 1, w, h, q}}, batch);
  return true;
}

onmessage = (e) => {
  const m = e.data;
  if (m.frames) {
    readFrames(m.frames);
  } else if (m.bitmap) {
    grabbed?.(m.bitmap);
    grabbed = null;
  } else if (m.start) {
    // A new session: its own frame numbers, settings and a complete first frame.
    clearInterval(timer);
    frameNo = 0;
    needFull = true;
    buffered = 0;
    busy = false;
    [quality, scale, auto, autoQ, autoScale] = [0, 100, false, DEFAULT_QUALITY, 100];
    timer = setInterval(tick, m.start.interval || 50);
  } else if (m.stop) {
    clearInterval(timer);
    timer = 0;
  } else if (m.ack) {
    buffered = m.ack.buffered || 0;
    busy = false;
  } else if (m.quality) {
    const {q, sc} = m.quality;
    if (q === -1) {
      auto = true;
      return;
    }
    auto = false;
    quality = q >= 1 && q <= 100 ? q : 0;
    const nsc = sc >= 25 && sc <= 100 ? sc : 100;
    if (nsc !== scale) needFull = true;
    scale = nsc;
  } else if (m.refresh) {
    needFull = true;
  }
};
