// The viewer's connection to one host, as the desktop viewer makes it: ask through the
// rendezvous server (answering the unattended challenge when the host sends one), open the
// peer connection with the session's five data channels, then keep the link measured and
// restart ICE when it degrades. It draws nothing itself: screen messages go to the page's
// painter through events.onVideo, and everything else is an event or a method.
import {
  CHANNELS, CLIP_TEXT, SignalClient, b64decode, b64encode, decodeCandidate, decodeClip, decodeCtl,
  encodeCandidate, encodeClipText, encodeCtl, encodeInput,
} from './proto.js';
import {FileReceiver, sendFile} from './files.js';

export const TIMING = {
  consentWait: 90000,        // for the host's decision
  controlOpenWait: 30000,    // from the offer until "control" opens
  giveUp: 40000,             // from the first trouble report of an episode
  retryAfterDisconnect: 6000,
  minRestartSpacing: 8000,   // between two ICE restarts
  ping: 2000,
  firstStats: 1500,          // after the connection is up
  refreshSpacing: 1000,      // at most one "refresh" request per this
  moveSpacing: 8,            // pointer moves closer together are dropped
  clipPoll: 700,
  byeFlush: 1000,            // how long a close waits for "bye" to leave
};

// Errors of connect(), as the desktop viewer words them.
export const ERR = {
  unreachable: 'сервер недоступен: ',
  consentTimeout: 'истекло время ожидания ответа хоста',
  serverLost: 'связь с сервером потеряна',
  busy: 'хост занят другой сессией',
  notFound: 'хост с таким ID не в сети',
  server: 'сервер: ',
  hostLeft: 'хост отключился',
  refused: 'хост отклонил подключение',
  p2pTimeout: 'не удалось установить P2P-соединение за 30 с',
  cancelled: 'отменено',
};

// Reasons given to events.onClosed.
export const CLOSE = {
  byUser: 'закрыто пользователем',
  hostBye: 'хост завершил сессию',
  peerClosed: 'соединение закрыто',
  linkLost: 'соединение не восстановилось',
  p2pTimeout: 'таймаут установки P2P',
  cancelled: 'отменено',
};

const nowMs = () => performance.timeOrigin + performance.now();
const nowNs = () => BigInt(Math.round(nowMs() * 1e6));

// Computes the challenge response in a worker; an empty response when there is no password
// or the computation fails (the host then asks its user).
function challengeResponse(password, salt, nonce) {
  if (!password) return Promise.resolve('');
  return new Promise((resolve) => {
    const w = new Worker(new URL('./challenge-worker.js', import.meta.url));
    w.onmessage = (e) => {
      w.terminate();
      resolve(e.data.response ? b64encode(e.data.response) : '');
    };
    w.onerror = () => {
      w.terminate();
      resolve('');
    };
    w.postMessage({password, salt: salt || new Uint8Array(0), nonce: nonce || new Uint8Array(0)});
  });
}

// Waits for the host's decision; answers a challenge on the way.
async function waitConsent(client, password, abort, events, timing) {
  const stop = new AbortController();
  let timedOut = false;
  const timer = setTimeout(() => {
    timedOut = true;
    stop.abort();
  }, timing.consentWait);
  const onAbort = () => stop.abort();
  abort?.addEventListener('abort', onAbort, {once: true});
  try {
    for (;;) {
      const m = await client.next(stop.signal);
      if (!m) {
        if (timedOut) throw new Error(ERR.consentTimeout);
        if (abort?.aborted) throw new Error(ERR.cancelled);
        throw new Error(ERR.serverLost);
      }
      switch (m.type) {
        case 'error':
          throw new Error(m.reason === 'busy' ? ERR.busy : m.reason === 'not-found' ? ERR.notFound : ERR.server + m.reason);
        case 'challenge': {
          events.onPhase?.('проверка пароля…');
          const response = await challengeResponse(password, b64decode(m.salt), b64decode(m.nonce));
          client.send({type: 'challenge-resp', response});
          events.onPhase?.('ожидание подтверждения…');
          break;
        }
        case 'peer-left':
          throw new Error(ERR.hostLeft);
        case 'connect-response':
          if (!m.accepted) throw new Error(m.reason === 'busy' ? ERR.busy : ERR.refused);
          return {
            perms: m.perms ?? {view: true, control: false, clipboard: false, files: false},
            iceServers: m.ice_servers,
            hostKind: m.host_kind === 'browser' ? 'browser' : 'computer',
          };
        default:
          break;
      }
    }
  } finally {
    clearTimeout(timer);
    abort?.removeEventListener('abort', onAbort);
  }
}

// Connects to host `hostID` through the server at `url`. Resolves with a live Conn once the
// host accepted and the control channel opened; rejects with the user's (Russian) error.
export async function connect({url, hostID, name, password = '', events = {}, abort, timing = {}}) {
  const t = {...TIMING, ...timing};
  let client;
  try {
    client = await SignalClient.dial(url);
  } catch (e) {
    throw new Error(ERR.unreachable + e.message);
  }
  let conn = null;
  try {
    client.send({type: 'connect-request', host_id: hostID, name});
    events.onPhase?.('ожидание подтверждения…');
    const granted = await waitConsent(client, password, abort, events, t);
    events.onPhase?.('установка P2P-соединения…');
    const pc = new RTCPeerConnection({iceServers: granted.iceServers});
    conn = new Conn(pc, client, granted, events, t);
    await conn.setup(abort);
    return conn;
  } catch (e) {
    // A failed set-up leaves nothing open; the two closing outcomes have already run the
    // close sequence (and told onClosed).
    if (conn && !conn.closed) conn.pc.close();
    client.close();
    throw e;
  }
}

export class Conn {
  constructor(pc, client, granted, events, timing) {
    this.pc = pc;
    this.client = client;
    this.events = events;
    this.t = timing;
    this.perms = granted.perms;
    this.hostKind = granted.hostKind;
    this.ch = {};
    this.closed = false;
    this.reconnecting = false;
    this.relayed = false;
    this.rttMs = 0;
    this.giveUp = null;
    this.lastRestart = 0;
    this.timers = new Set();
    this.lastMove = 0;
    this.lastRefresh = 0;
    this.sending = false;
    this.files = null;
    this.clip = null;
    this.pending = [];  // remote candidates that came before the answer
  }

  later(ms, fn) {
    const id = setTimeout(() => {
      this.timers.delete(id);
      if (!this.closed) fn();
    }, ms);
    this.timers.add(id);
    return id;
  }

  async setup(abort) {
    const pc = this.pc;
    for (const label of CHANNELS) {
      const dc = pc.createDataChannel(label, {ordered: true});
      dc.binaryType = 'arraybuffer';
      this.ch[label] = dc;
    }
    this.ch.video.onmessage = (e) => e.data instanceof ArrayBuffer && this.events.onVideo?.(e.data, nowMs());
    this.ch.control.onmessage = (e) => this.onCtl(e.data);
    this.ch.clip.onmessage = (e) => this.onClip(e.data);
    this.ch.file.onmessage = (e) => this.onFile(e.data);
    pc.onicecandidate = (e) => {
      const text = encodeCandidate(e.candidate);
      if (text) this.client.send({type: 'candidate', candidate: text});
    };
    pc.onconnectionstatechange = () => {
      switch (pc.connectionState) {
        case 'connected': return this.onConnected();
        case 'disconnected': return this.onTrouble(false);
        case 'failed': return this.onTrouble(true);
        case 'closed': return this.close(CLOSE.peerClosed);
      }
    };
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    if (!this.client.send({type: 'offer', sdp: offer.sdp})) {
      pc.close();
      throw new Error(ERR.serverLost);
    }
    const opened = new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.close(CLOSE.p2pTimeout);
        reject(new Error(ERR.p2pTimeout));
      }, this.t.controlOpenWait);
      const onAbort = () => {
        clearTimeout(timer);
        this.close(CLOSE.cancelled);
        reject(new Error(ERR.cancelled));
      };
      abort?.addEventListener('abort', onAbort, {once: true});
      this.ch.control.onopen = () => {
        clearTimeout(timer);
        abort?.removeEventListener('abort', onAbort);
        resolve();
      };
    });
    this.readSignals();
    await opened;
    // From here the peer closing the control channel ends the session.
    this.ch.control.onclose = () => this.close(CLOSE.peerClosed);
    this.applyClipboardPerm();
    this.pinger = setInterval(() => this.sendCtl({t: 'ping', n: nowNs()}), this.t.ping);
    this.later(this.t.firstStats, () => this.refreshStats());
    this.events.onPerms?.(this.perms);
  }

  async readSignals() {
    for (;;) {
      const m = await this.client.next();
      if (!m || this.closed) return;
      if (m.type === 'answer') {
        try {
          await this.pc.setRemoteDescription({type: 'answer', sdp: m.sdp});
        } catch (e) {
          console.warn('[viewer] answer:', e);
          continue;
        }
        for (const c of this.pending.splice(0)) this.pc.addIceCandidate(c).catch(() => {});
      } else if (m.type === 'candidate') {
        const c = decodeCandidate(m.candidate);
        if (!c) continue;
        if (this.pc.remoteDescription) {
          this.pc.addIceCandidate(c).catch((e) => console.warn('[viewer] candidate:', e));
        } else {
          this.pending.push(c);
        }
      }
    }
  }

  // ---- Link recovery and statistics ----

  onConnected() {
    if (this.closed) return;
    clearTimeout(this.giveUp);
    this.giveUp = null;
    if (this.reconnecting) {
      this.reconnecting = false;
      this.events.onReconnecting?.(false);
    }
    this.refreshStats();
  }

  onTrouble(urgent) {
    if (this.closed) return;
    if (!this.reconnecting) {
      this.reconnecting = true;
      this.events.onReconnecting?.(true);
    }
    if (!this.giveUp) {
      this.giveUp = this.later(this.t.giveUp, () => {
        if (this.reconnecting) this.close(CLOSE.linkLost);
      });
    }
    if (urgent) {
      this.tryICERestart();
    } else {
      this.later(this.t.retryAfterDisconnect, () => {
        if (this.reconnecting && this.pc.connectionState !== 'connected') this.tryICERestart();
      });
    }
  }

  async tryICERestart() {
    const now = performance.now();
    if (this.lastRestart && now - this.lastRestart < this.t.minRestartSpacing) return;
    this.lastRestart = now;
    let offer;
    try {
      offer = await this.pc.createOffer({iceRestart: true});
      await this.pc.setLocalDescription(offer);
    } catch {
      return;
    }
    this.client.send({type: 'offer', sdp: offer.sdp});
    console.info('[viewer] ICE restart');
    this.events.onRestart?.();
  }

  async refreshStats() {
    let stats;
    try {
      stats = await this.pc.getStats();
    } catch {
      return;
    }
    let pair = null;
    stats.forEach((r) => {
      if (r.type === 'transport' && r.selectedCandidatePairId) pair = stats.get(r.selectedCandidatePairId);
    });
    if (!pair) stats.forEach((r) => { if (r.type === 'candidate-pair' && r.selected) pair = r; });
    if (!pair || this.closed) return;
    const local = stats.get(pair.localCandidateId);
    const remote = stats.get(pair.remoteCandidateId);
    if (!local || !remote) return;
    this.relayed = local.candidateType === 'relay' || remote.candidateType === 'relay';
    this.events.onStats?.(this.relayed, this.rttMs);
  }

  // ---- Control and stream ----

  onCtl(data) {
    if (this.closed) return;
    const m = decodeCtl(data instanceof ArrayBuffer ? new Uint8Array(data) : data);
    if (!m) return;
    switch (m.t) {
      case 'bye':
        return this.close(CLOSE.hostBye);
      case 'pong':
        if (m.n <= 0n) return;
        this.rttMs = Math.max(0, Math.trunc(Number(nowNs() - m.n) / 1e6));
        return this.events.onStats?.(this.relayed, this.rttMs);
      case 'perms':
        if (!m.perms) return;
        this.perms = m.perms;
        this.applyClipboardPerm();
        return this.events.onPerms?.(m.perms);
      case 'cursor':
        return this.events.onCursor?.(m.x, m.y);
      case 'screen':
        if (m.w > 0 && m.h > 0) this.events.onScreen?.(m.w, m.h);
        return;
      case 'displays':
        return this.events.onDisplays?.(m.ds, m.di);
    }
  }

  sendOn(label, bytes) {
    const dc = this.ch[label];
    if (!dc || dc.readyState !== 'open') return false;
    try {
      dc.send(bytes);
      return true;
    } catch {
      return false;
    }
  }

  sendCtl(m) {
    return this.sendOn('control', encodeCtl(m));
  }

  // Asks for a complete picture, at most once a second however often it is called.
  requestRefresh() {
    const now = performance.now();
    if (this.lastRefresh && now - this.lastRefresh < this.t.refreshSpacing) return;
    this.lastRefresh = now;
    this.sendCtl({t: 'refresh'});
  }

  setDisplay(index) { this.sendCtl({t: 'setdisp', di: index}); }
  setQuality(q, sc) { this.sendCtl({t: 'quality', q, sc}); }
  sendCAD() { this.sendCtl({t: 'sas'}); }

  // ---- Input (sent only while the host grants control) ----

  sendInput(m) {
    if (!this.perms.control || this.closed) return;
    this.sendOn('input', encodeInput(m));
  }

  mouseMove(x, y) {
    const now = performance.now();
    if (now - this.lastMove < this.t.moveSpacing) return;
    this.lastMove = now;
    this.sendInput({t: 'mm', x, y});
  }

  mouseButton(b, down, x, y) {
    this.sendInput({t: 'mm', x, y});
    this.sendInput({t: 'mb', b, d: down});
  }

  wheel(dx, dy) { if (dx || dy) this.sendInput({t: 'mw', dx, dy}); }
  key(name, down) { this.sendInput({t: 'key', k: name, d: down}); }
  text(s) { if (s) this.sendInput({t: 'text', s}); }

  sendCombo(keys) {
    for (const k of keys) this.key(k, true);
    for (const k of [...keys].reverse()) this.key(k, false);
  }

  // ---- Clipboard and files ----

  applyClipboardPerm() {
    if (this.perms.clipboard && !this.closed) {
      this.clip ??= new ClipSync(browserClipboard(), (frame) => this.sendOn('clip', frame), this.t.clipPoll);
      this.clip.start();
    } else {
      this.clip?.stop();
    }
  }

  onClip(data) {
    if (!this.perms.clipboard || !this.clip) return;
    this.clip.apply(new Uint8Array(data));
  }

  onFile(data) {
    if (!this.perms.files || this.closed) return;
    this.files ??= new FileReceiver({
      onStart: (name, size) => this.events.onFileStart?.(name, size),
      onProgress: (name, got, size) => this.events.onFileProgress?.(name, got, size),
      onDone: (r) => this.events.onFileReceived?.(r),
    });
    this.files.handle(new Uint8Array(data));
  }

  // Sends a local file to the host; rejects with the user's error text.
  async sendFile(file, onProgress) {
    if (!this.perms.files) throw new Error('право на передачу файлов не выдано');
    const dc = this.ch.file;
    if (!dc || dc.readyState !== 'open') throw new Error('канал файлов не готов');
    if (this.sending) throw new Error('передача уже идёт');
    this.sending = true;
    this.sendAbort = new AbortController();
    try {
      await sendFile(file, dc, {onProgress, abort: this.sendAbort.signal});
    } finally {
      this.sending = false;
    }
  }

  // ---- Close ----

  // Ends the connection once: "bye" to the host, then the peer connection closes. The close
  // waits (briefly) for "bye" to leave unless `now` is set (the page is going away).
  close(reason = CLOSE.byUser, now = false) {
    if (this.closed) return;
    this.sendCtl({t: 'bye'});
    this.closed = true;
    clearInterval(this.pinger);
    for (const id of this.timers) clearTimeout(id);
    this.timers.clear();
    this.clip?.stop();
    this.files?.abort();
    this.sendAbort?.abort();
    const control = this.ch.control;
    const finish = () => {
      this.pc.close();
      this.client.close();
    };
    if (now || !control || control.readyState !== 'open') {
      finish();
    } else {
      // Closing the channel first flushes what is queued on it, "bye" included.
      const timer = setTimeout(finish, this.t.byeFlush);
      control.onclose = () => {
        clearTimeout(timer);
        finish();
      };
      control.close();
    }
    this.events.onClosed?.(reason);
  }
}

// ---- Clipboard synchronisation (text) ----

// The browser's clipboard: readable only while the page has the focus and the user allowed
// it; failures read as nothing to share.
export function browserClipboard() {
  return {
    read: async () => {
      if (typeof document !== 'undefined' && !document.hasFocus()) return null;
      try {
        return await navigator.clipboard.readText();
      } catch {
        return null;
      }
    },
    write: async (text) => {
      try {
        await navigator.clipboard.writeText(text);
      } catch {
        // Not allowed now: the text is lost, as a failed write is on the desktop.
      }
    },
  };
}

// Keeps the local clipboard's text and the host's in step: polls the local one and sends
// every new text once; writes what the host sends without echoing it back. Content present
// when sharing starts is not sent.
export class ClipSync {
  constructor(clipboard, send, pollMs = 700) {
    this.cb = clipboard;
    this.send = send;
    this.pollMs = pollMs;
    this.last = null;  // the last frame seen either way, as its text
    this.timer = null;
  }

  remember(text) {
    const same = this.last === text;
    this.last = text;
    return same;
  }

  async start() {
    if (this.timer) return;
    this.timer = setInterval(() => this.poll(), this.pollMs);
    const text = await this.cb.read();
    if (text) this.remember(text);
  }

  stop() {
    clearInterval(this.timer);
    this.timer = null;
  }

  async poll() {
    const text = await this.cb.read();
    if (!text || this.remember(text)) return;
    this.send(encodeClipText(text));
  }

  apply(bytes) {
    const f = decodeClip(bytes);
    if (!f || f.kind !== CLIP_TEXT) return;
    this.remember(f.text);
    if (f.text) this.cb.write(f.text);
  }
}
