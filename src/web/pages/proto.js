// Tovi's wire protocol for the browser pages: the signalling records and their WebSocket
// client, the control and input records of the session's data channels, and the binary
// frames of the screen stream, the clipboard and file transfer. Shared by the viewer page,
// the browser-page host and their workers. Everything decoded here comes from the network
// and is checked field by field; a record that does not fit is dropped (null).

export const CHANNELS = ['video', 'input', 'control', 'clip', 'file'];
export const MAX_SIGNAL_BYTES = 262144;
export const TILE = 1;
export const FRAME_END = 2;
export const TILE_HEADER = 13;

const enc = new TextEncoder();
const dec = new TextDecoder('utf-8', {fatal: false});

// ---- Signalling records ----

// The members of a signalling message in the order they are written, with their kinds.
const SIGNAL_FIELDS = [
  ['type', 'string'],
  ['host_id', 'string'],
  ['name', 'string'],
  ['host_kind', 'string'],
  ['device_key', 'string'],
  ['desired_id', 'string'],
  ['accepted', 'boolean'],
  ['perms', 'perms'],
  ['sdp', 'string'],
  ['candidate', 'string'],
  ['reason', 'string'],
  ['ice_servers', 'ice'],
  ['salt', 'string'],
  ['nonce', 'string'],
  ['response', 'string'],
];

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// The four rights of a session; clipboard and files are left out when false.
export function encodePerms(p) {
  const out = {view: !!p.view, control: !!p.control};
  if (p.clipboard) out.clipboard = true;
  if (p.files) out.files = true;
  return out;
}

export function decodePerms(v) {
  if (!isObject(v)) return null;
  const out = {view: false, control: false, clipboard: false, files: false};
  for (const k of Object.keys(out)) {
    if (v[k] === undefined || v[k] === null) continue;
    if (typeof v[k] !== 'boolean') return null;
    out[k] = v[k];
  }
  return out;
}

const ICE_SCHEMES = /^(stun|stuns|turn|turns):/;

// An ICE server list as RTCPeerConnection takes it. Entries with no usable URL are left out;
// a credential travels only with a user name.
export function decodeICEServers(v) {
  if (!Array.isArray(v)) return null;
  const out = [];
  for (const s of v) {
    if (!isObject(s) || !Array.isArray(s.urls)) return null;
    const urls = s.urls.filter((u) => typeof u === 'string' && ICE_SCHEMES.test(u));
    if (!urls.length) continue;
    const entry = {urls};
    if (typeof s.username === 'string' && s.username !== '') {
      entry.username = s.username;
      entry.credential = typeof s.credential === 'string' ? s.credential : '';
    }
    out.push(entry);
  }
  return out;
}

function emptyValue(kind) {
  return kind === 'boolean' ? false : kind === 'perms' ? null : kind === 'ice' ? [] : '';
}

// One signalling message as JSON text: members in order, empty ones left out ("type" always).
export function encodeSignal(msg) {
  const out = {};
  for (const [key, kind] of SIGNAL_FIELDS) {
    const v = msg[key];
    if (key !== 'type' && (v === undefined || v === null || v === '' || v === false)) continue;
    if (kind === 'ice' && (!Array.isArray(v) || !v.length)) continue;
    out[key] = kind === 'perms' ? encodePerms(v) : v ?? '';
  }
  return JSON.stringify(out);
}

// A signalling message from its JSON text, every known member with its kind checked; null
// when the text is not such a record. Unknown members are ignored.
export function decodeSignal(text) {
  let v;
  try {
    v = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isObject(v)) return null;
  const out = {};
  for (const [key, kind] of SIGNAL_FIELDS) {
    const x = v[key];
    if (x === undefined || x === null) {
      out[key] = emptyValue(kind);
      continue;
    }
    if (kind === 'perms') {
      out[key] = decodePerms(x);
      if (!out[key]) return null;
    } else if (kind === 'ice') {
      out[key] = decodeICEServers(x);
      if (!out[key]) return null;
    } else if (typeof x !== kind) {
      return null;
    } else {
      out[key] = x;
    }
  }
  return out;
}

// The ICE candidate text of signalling messages: the candidate-init dictionary as JSON.
export function encodeCandidate(c) {
  if (!c || !c.candidate) return '';
  return JSON.stringify({
    candidate: c.candidate,
    sdpMid: c.sdpMid ?? null,
    sdpMLineIndex: c.sdpMLineIndex ?? null,
    usernameFragment: null,
  });
}

export function decodeCandidate(text) {
  let v;
  try {
    v = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isObject(v) || typeof v.candidate !== 'string') return null;
  const out = {candidate: v.candidate};
  if (typeof v.sdpMid === 'string') out.sdpMid = v.sdpMid;
  if (Number.isInteger(v.sdpMLineIndex)) out.sdpMLineIndex = v.sdpMLineIndex;
  if (typeof v.usernameFragment === 'string') out.usernameFragment = v.usernameFragment;
  if (out.sdpMid === undefined && out.sdpMLineIndex === undefined) return null;
  return out;
}

// ---- Host IDs and Base64 ----

export const validID = (id) => /^[1-9][0-9]{8}$/.test(id);
// What a user typed, without the spaces and dashes of the grouped form.
export const normalizeID = (text) => String(text).replace(/[\s\-]/g, '');
export const formatID = (id) => (validID(id) ? `${id.slice(0, 3)} ${id.slice(3, 6)} ${id.slice(6)}` : id);

export function b64encode(bytes) {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

// Standard Base64 with padding; null when the text is not that.
export function b64decode(text) {
  if (typeof text !== 'string' || text.length % 4 || !/^[A-Za-z0-9+/]*={0,2}$/.test(text)) return null;
  try {
    const s = atob(text);
    const out = new Uint8Array(s.length);
    for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out;
  } catch {
    return null;
  }
}

// The ID a device key asks for: the first eight bytes of its SHA-256 as a big-endian number,
// modulo 10^9, lifted to nine digits.
export async function deriveID(keyBytes) {
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', keyBytes));
  let n = 0n;
  for (let i = 0; i < 8; i++) n = (n << 8n) | BigInt(digest[i]);
  n %= 1000000000n;
  if (n < 100000000n) n += 100000000n;
  return n.toString();
}

// ---- Control and input records ----

// Members of a control message in order; all but "t" left out when zero or empty.
const CTL_KEYS = ['t', 'w', 'h', 'x', 'y', 'perms', 'n', 'ds', 'di', 'q', 'sc'];

function jsonInt(v) {
  return typeof v === 'bigint' ? v.toString() : String(Math.trunc(v));
}

// One control message as JSON bytes. "n" may be a BigInt so that a 64-bit nonce survives
// unchanged.
export function encodeCtl(m) {
  const parts = [];
  for (const k of CTL_KEYS) {
    const v = m[k];
    if (k === 't') {
      parts.push(`"t":${JSON.stringify(String(v ?? ''))}`);
    } else if (k === 'perms') {
      if (v) parts.push(`"perms":${JSON.stringify(encodePerms(v))}`);
    } else if (k === 'ds') {
      if (Array.isArray(v) && v.length) {
        const list = v.map((d) => {
          const o = {i: d.i | 0, w: d.w | 0, h: d.h | 0};
          if (d.p) o.p = true;
          return o;
        });
        parts.push(`"ds":${JSON.stringify(list)}`);
      }
    } else if (v !== undefined && v !== null && v !== 0 && v !== 0n) {
      parts.push(`"${k}":${jsonInt(v)}`);
    }
  }
  return enc.encode(`{${parts.join(',')}}`);
}

// The exact digits of a member's integer value, where the parser can tell them.
function reviveIntegers(key, value, context) {
  if (typeof value === 'number' && Number.isInteger(value) && context && typeof context.source === 'string') {
    if (!Number.isSafeInteger(value) && /^-?\d+$/.test(context.source)) return BigInt(context.source);
  }
  return value;
}

const asInt = (v) => (typeof v === 'number' && Number.isFinite(v) ? Math.trunc(v) : typeof v === 'bigint' ? Number(v) : 0);

// A control message from its bytes, or null. Missing members read as zero; "n" is a BigInt.
export function decodeCtl(bytes) {
  let v;
  try {
    v = JSON.parse(typeof bytes === 'string' ? bytes : dec.decode(bytes), reviveIntegers);
  } catch {
    return null;
  }
  if (!isObject(v) || typeof v.t !== 'string') return null;
  const num = (k) => {
    const x = v[k];
    if (x === undefined || x === null) return 0;
    if (typeof x !== 'number' && typeof x !== 'bigint') throw new TypeError(k);
    return asInt(x);
  };
  try {
    const out = {t: v.t, w: num('w'), h: num('h'), x: num('x'), y: num('y'), di: num('di'), q: num('q'), sc: num('sc')};
    out.n = typeof v.n === 'bigint' ? v.n : typeof v.n === 'number' && Number.isFinite(v.n) ? BigInt(Math.trunc(v.n)) : 0n;
    out.perms = v.perms === undefined || v.perms === null ? null : decodePerms(v.perms);
    if (v.perms !== undefined && v.perms !== null && !out.perms) return null;
    out.ds = [];
    if (v.ds !== undefined && v.ds !== null) {
      if (!Array.isArray(v.ds)) return null;
      for (const d of v.ds) {
        if (!isObject(d)) return null;
        out.ds.push({i: asInt(d.i), w: asInt(d.w), h: asInt(d.h), p: d.p === true});
      }
    }
    return out;
  } catch {
    return null;
  }
}

// One input message as JSON bytes: "t" and "b" always, the others when not zero or empty.
export function encodeInput(m) {
  const o = {t: m.t};
  if (m.x) o.x = Math.trunc(m.x);
  if (m.y) o.y = Math.trunc(m.y);
  o.b = m.b | 0;
  if (m.d) o.d = true;
  if (m.dx) o.dx = Math.trunc(m.dx);
  if (m.dy) o.dy = Math.trunc(m.dy);
  if (m.k) o.k = String(m.k);
  if (m.s) o.s = String(m.s);
  return enc.encode(JSON.stringify(o));
}

// ---- Screen stream ----

const view = (b) => (b instanceof Uint8Array ? b : new Uint8Array(b));

// A tile message: its place and size, and its JPEG bytes (a view into the message); null
// when the message is not exactly 13 bytes plus its payload length.
export function decodeTile(msg) {
  const b = view(msg);
  if (b.length < TILE_HEADER || b[0] !== TILE) return null;
  const dv = new DataView(b.buffer, b.byteOffset, b.byteLength);
  const len = dv.getUint32(9);
  if (b.length !== TILE_HEADER + len) return null;
  return {x: dv.getUint16(1), y: dv.getUint16(3), w: dv.getUint16(5), h: dv.getUint16(7), jpeg: b.subarray(TILE_HEADER)};
}

export function encodeTile(x, y, w, h, jpeg) {
  const b = new Uint8Array(TILE_HEADER + jpeg.length);
  const dv = new DataView(b.buffer);
  b[0] = TILE;
  dv.setUint16(1, x & 0xffff);
  dv.setUint16(3, y & 0xffff);
  dv.setUint16(5, w & 0xffff);
  dv.setUint16(7, h & 0xffff);
  dv.setUint32(9, jpeg.length);
  b.set(jpeg, TILE_HEADER);
  return b;
}

export function encodeFrameEnd(n) {
  const b = new Uint8Array(5);
  b[0] = FRAME_END;
  new DataView(b.buffer).setUint32(1, n >>> 0);
  return b;
}

// ---- Clipboard frames ----

export const CLIP_TEXT = 1;
export const CLIP_IMAGE = 2;

export function encodeClipText(text) {
  const t = enc.encode(text);
  const b = new Uint8Array(1 + t.length);
  b[0] = CLIP_TEXT;
  b.set(t, 1);
  return b;
}

// {kind: 1, text} or {kind: 2, image}; null for anything else.
export function decodeClip(msg) {
  const b = view(msg);
  if (!b.length) return null;
  if (b[0] === CLIP_TEXT) return {kind: CLIP_TEXT, text: dec.decode(b.subarray(1))};
  if (b[0] === CLIP_IMAGE) return {kind: CLIP_IMAGE, image: b.subarray(1)};
  return null;
}

// ---- File frames ----

export const FILE_START = 1;
export const FILE_DATA = 2;
export const FILE_END = 3;
export const FILE_CHUNK = 16384;

export function encodeFileStart(name, size) {
  let n = enc.encode(name);
  if (n.length > 0xffff) n = n.subarray(0, 0xffff);
  const b = new Uint8Array(n.length + 11);
  const dv = new DataView(b.buffer);
  b[0] = FILE_START;
  dv.setUint16(1, n.length);
  b.set(n, 3);
  dv.setBigUint64(3 + n.length, BigInt(size));
  return b;
}

export function encodeFileData(chunk) {
  const b = new Uint8Array(1 + chunk.length);
  b[0] = FILE_DATA;
  b.set(chunk, 1);
  return b;
}

export const encodeFileEnd = () => Uint8Array.of(FILE_END);

// {name, size} of a start frame whose length is its name length plus 11; null otherwise.
export function decodeFileStart(msg) {
  const b = view(msg);
  if (b.length < 11 || b[0] !== FILE_START) return null;
  const dv = new DataView(b.buffer, b.byteOffset, b.byteLength);
  const n = dv.getUint16(1);
  if (b.length !== n + 11) return null;
  return {name: dec.decode(b.subarray(3, 3 + n)), size: Number(dv.getBigUint64(3 + n))};
}

// A received file name made safe as one path element: the last element of the path
// (backslashes count as slashes), trimmed, without control characters.
export function safeFileName(name) {
  let s = String(name).replace(/\\/g, '/');
  s = s.replace(/\/+$/, '');
  s = s.slice(s.lastIndexOf('/') + 1).trim();
  if (s === '' || s === '.' || s === '..') return 'received-file';
  s = s.replace(/[\u0000-\u001f]/g, '');
  return s === '' ? 'received-file' : s;
}

// ---- Signalling client ----

// The server's WebSocket endpoint beside the page.
export function defaultSignalURL(loc = globalThis.location) {
  return `${loc.protocol === 'https:' ? 'wss:' : 'ws:'}//${loc.host}/ws`;
}

// One WebSocket connection to the rendezvous server. Incoming messages wait in a queue that
// next() takes from; the queue ends (next() gives null) when the connection closes.
export class SignalClient {
  static dial(url, timeoutMs = 10000) {
    return new Promise((resolve, reject) => {
      let ws;
      try {
        ws = new WebSocket(url);
      } catch (e) {
        reject(new Error(String(e.message || e)));
        return;
      }
      const timer = setTimeout(() => {
        ws.close();
        reject(new Error('таймаут соединения'));
      }, timeoutMs);
      ws.onopen = () => {
        clearTimeout(timer);
        resolve(new SignalClient(ws));
      };
      ws.onerror = () => {
        clearTimeout(timer);
        reject(new Error('соединение не установлено'));
      };
    });
  }

  constructor(ws) {
    this.ws = ws;
    this.queue = [];
    this.waiters = [];
    this.closed = false;
    ws.onmessage = (e) => {
      if (typeof e.data !== 'string') return;
      if (e.data.length > MAX_SIGNAL_BYTES) return this.close();
      const m = decodeSignal(e.data);
      if (!m) return;
      const w = this.waiters.shift();
      if (w) w(m);
      else this.queue.push(m);
    };
    ws.onclose = () => this.ended();
    ws.onerror = () => this.ended();
  }

  ended() {
    if (this.closed) return;
    this.closed = true;
    for (const w of this.waiters.splice(0)) w(null);
    this.onclose?.();
  }

  send(msg) {
    if (this.closed || this.ws.readyState !== WebSocket.OPEN) return false;
    this.ws.send(encodeSignal(msg));
    return true;
  }

  // The next message; null once the connection has closed and the queue is empty, or when
  // `abort` (an AbortSignal) fires first.
  next(abort) {
    if (this.queue.length) return Promise.resolve(this.queue.shift());
    if (this.closed) return Promise.resolve(null);
    return new Promise((resolve) => {
      const w = (m) => {
        abort?.removeEventListener('abort', onAbort);
        resolve(m);
      };
      const onAbort = () => {
        const i = this.waiters.indexOf(w);
        if (i >= 0) this.waiters.splice(i, 1);
        resolve(null);
      };
      if (abort?.aborted) return resolve(null);
      abort?.addEventListener('abort', onAbort, {once: true});
      this.waiters.push(w);
    });
  }

  close() {
    try {
      this.ws.close();
    } catch {}
    this.ended();
  }
}
