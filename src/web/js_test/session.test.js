// The pages' session services: the host page's tile differ and automatic quality, the
// clipboard synchroniser, file frames both ways, and the password challenge's worker.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import {test} from 'node:test';
import vm from 'node:vm';

import {ClipSync} from '../pages/conn.js';
import {FileReceiver, sendFile} from '../pages/files.js';
import {encodeClipText, encodeFileData, encodeFileEnd, encodeFileStart} from '../pages/proto.js';
import {adaptAuto, changedTiles} from '../pages/tiler.js';

const pages = new URL('../pages/', import.meta.url);
const tick = () => new Promise((r) => setTimeout(r, 0));

test('tiles of a 300 x 200 frame, and only the changed one afterwards', () => {
  const w = 300, h = 200;
  const a = new Uint32Array(w * h).fill(0xff102030);
  assert.deepEqual(changedTiles(a, null, w, h), [
    [0, 0, 128, 128], [128, 0, 128, 128], [256, 0, 44, 128],
    [0, 128, 128, 72], [128, 128, 128, 72], [256, 128, 44, 72],
  ]);
  const b = a.slice();
  assert.deepEqual(changedTiles(b, a, w, h), []);
  b[5 * w + 130] = 0xff000000;
  assert.deepEqual(changedTiles(b, a, w, h), [[128, 0, 128, 128]]);
  const c = a.slice();
  c[0 * w + 128] = 1;  // just right of the first tile's edge
  c[199 * w + 299] = 2;  // the last pixel
  assert.deepEqual(changedTiles(c, a, w, h), [[128, 0, 128, 128], [256, 128, 44, 72]]);
});

test('automatic quality steps as the desktop host does', () => {
  const run = (queued, q, sc, n) => {
    const out = [];
    for (let i = 0; i < n; i++) {
      [q, sc] = adaptAuto(queued, q, sc);
      out.push([q, sc]);
    }
    return out;
  };
  assert.deepEqual(run(4 << 20, 70, 100, 5), [[58, 100], [46, 100], [34, 100], [30, 75], [30, 50]]);
  const up = run(0, 30, 50, 28);
  assert.deepEqual(up.slice(0, 2), [[32, 50], [34, 50]]);
  assert.deepEqual(up.slice(24), [[80, 50], [80, 75], [80, 100], [80, 100]]);
  assert.deepEqual(adaptAuto(2 << 20, 50, 100), [46, 100]);
  assert.deepEqual(adaptAuto(500 << 10, 50, 100), [50, 100]);
});

function fakeClipboard(initial = null) {
  const cb = {text: initial, written: [], read: async () => cb.text, write: async (t) => void cb.written.push(t)};
  return cb;
}

test('clipboard: what was there at the start stays, new text goes once, the peer\'s is not echoed', async () => {
  const cb = fakeClipboard('старое');
  const sent = [];
  const sync = new ClipSync(cb, (f) => sent.push(Buffer.from(f).toString()), 1e6);
  await sync.start();
  await sync.poll();
  assert.deepEqual(sent, []);
  cb.text = 'новое';
  await sync.poll();
  await sync.poll();
  assert.deepEqual(sent, ['\x01новое']);
  sync.apply(encodeClipText('от хоста'));
  assert.deepEqual(cb.written, ['от хоста']);
  cb.text = 'от хоста';
  await sync.poll();
  assert.equal(sent.length, 1);
  sync.apply(Uint8Array.of(3, 65));
  sync.apply(new Uint8Array(0));
  sync.apply(Uint8Array.of(1));
  assert.deepEqual(cb.written, ['от хоста']);
  sync.stop();
});

// A receiver whose files are kept in memory.
function memoryReceiver() {
  const done = [];
  const rx = new FileReceiver({onDone: (r) => done.push(r)}, async (name) => {
    const parts = [];
    return {
      write: async (b) => void parts.push(Buffer.from(b)),
      close: async () => ({name, bytes: Buffer.concat(parts)}),
      abort: async () => {},
    };
  });
  return {rx, done};
}

test('receiving files: start, data and end frames', async () => {
  const {rx, done} = memoryReceiver();
  rx.handle(encodeFileData(Uint8Array.of(1)));  // no file open: ignored
  rx.handle(encodeFileStart('../../notes/plan.txt', 5));
  rx.handle(encodeFileData(Uint8Array.of(104, 105)));
  rx.handle(encodeFileData(Uint8Array.of(33)));
  rx.handle(Uint8Array.of(2));  // no content
  rx.handle(encodeFileEnd());
  // A second start before the end completes the first file with what it got.
  rx.handle(encodeFileStart('a', 10));
  rx.handle(encodeFileData(Uint8Array.of(1, 2)));
  const bad = encodeFileStart('b', 1);
  rx.handle(bad.subarray(0, bad.length - 1));  // malformed: ignored, so data goes on to "a"
  rx.handle(encodeFileData(Uint8Array.of(3)));
  rx.handle(encodeFileStart('empty', 0));
  rx.handle(encodeFileEnd());
  rx.handle(Uint8Array.of(9, 9));
  for (let i = 0; i < 20 && done.length < 3; i++) await tick();
  assert.deepEqual(done.map((d) => [d.name, d.file.name, [...d.file.bytes], d.error]), [
    ['../../notes/plan.txt', 'plan.txt', [104, 105, 33], null],
    ['a', 'a', [1, 2, 3], null],
    ['empty', 'empty', [], null],
  ]);
});

// A data channel that records frames and whose queue drains when told.
function fakeChannel() {
  const ch = new EventTarget();
  ch.readyState = 'open';
  ch.bufferedAmount = 0;
  ch.frames = [];
  ch.send = (b) => {
    ch.frames.push(Buffer.from(b));
    ch.bufferedAmount += b.length;
  };
  ch.drain = () => {
    ch.bufferedAmount = 0;
    ch.dispatchEvent(new Event('bufferedamountlow'));
  };
  return ch;
}

test('sending files: 16 KiB frames, an empty file, and at most about 2 MiB queued', async () => {
  const empty = fakeChannel();
  await sendFile(new File([], 'пусто.txt'), empty);
  assert.deepEqual(empty.frames.map((f) => f[0]), [1, 3]);
  assert.equal(empty.frames[0].readBigUInt64BE(empty.frames[0].length - 8), 0n);

  const data = new Uint8Array(3 * 1024 * 1024 + 5).map((_, i) => i * 7);
  const ch = fakeChannel();
  let progress = 0;
  const sending = sendFile(new File([data], 'big.bin'), ch, {onProgress: (n) => (progress = n)});
  while (ch.bufferedAmount <= 2 * 1024 * 1024) await tick();
  await new Promise((r) => setTimeout(r, 50));
  const queued = ch.bufferedAmount;
  assert.ok(queued <= 2 * 1024 * 1024 + 16385 + 64 * 1024, `queued ${queued}`);
  assert.ok(progress < data.length);
  ch.drain();
  while (ch.frames.at(-1)?.[0] !== 3) {
    await tick();
    if (ch.bufferedAmount > 2 * 1024 * 1024) ch.drain();
  }
  await sending;
  const body = Buffer.concat(ch.frames.slice(1, -1).map((f) => {
    assert.equal(f[0], 2);
    assert.ok(f.length - 1 <= 16384);
    return f.subarray(1);
  }));
  assert.deepEqual(new Uint8Array(body), data);
  assert.equal(progress, data.length);
});

test('the challenge worker answers with HMAC-SHA256 over the nonce, keyed with Argon2id', async () => {
  // The worker as the browser runs it: a classic worker that loads the npm files it names.
  const served = {
    './argon2.js': '../node_modules/hash-wasm/dist/argon2.umd.min.js',
    './sha256.js': '../node_modules/hash-wasm/dist/sha256.umd.min.js',
    './hmac.js': '../node_modules/hash-wasm/dist/hmac.umd.min.js',
  };
  const answers = [];
  const ctx = {postMessage: (m) => answers.push(m), WebAssembly, TextEncoder, Uint8Array, Promise, console};
  ctx.self = ctx;
  ctx.globalThis = ctx;
  ctx.importScripts = (...names) => {
    for (const n of names) vm.runInContext(fs.readFileSync(new URL(served[n], pages), 'utf8'), ctx);
  };
  vm.createContext(ctx);
  vm.runInContext(fs.readFileSync(new URL('challenge-worker.js', pages), 'utf8'), ctx);
  const salt = new TextEncoder().encode('0123456789abcdef');
  const nonce = new TextEncoder().encode('what do ya want for nothing?');
  await ctx.onmessage({data: {password: 'correct horse', salt, nonce}});
  // The verifier the C++ side derives for this password and salt, as the HMAC key.
  const verifier = Buffer.from('4d1172cbf9fac7225b066a16fdd82ff6e7f978b755582d1aa0a3fb06197f7f92', 'hex');
  const {createHmac} = await import('node:crypto');
  const want = createHmac('sha256', verifier).update(nonce).digest('hex');
  assert.equal(Buffer.from(answers[0].response).toString('hex'), want);
  // A salt the derivation refuses gives an error, which the page answers with no response.
  await ctx.onmessage({data: {password: 'x', salt: new Uint8Array(2), nonce}});
  assert.ok(answers[1].error);
});
