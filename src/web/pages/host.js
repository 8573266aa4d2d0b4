// One session of the browser-page host with one viewer: the peer connection the viewer
// offers, its five data channels, the screen stream from the capture worker, and the
// control channel. A page cannot inject input, so the grant is view only and the "input",
// "clip" and "file" channels are accepted and left unread.
import {CHANNELS, decodeCandidate, decodeCtl, encodeCandidate, encodeCtl} from './proto.js';

export const GRANT = Object.freeze({view: true, control: false, clipboard: false, files: false});

export const HOST_TIMING = {
  giveUp: 45000,      // a link that stays down this long ends the session
  firstReport: 1500,  // the first link report after the session became active
  byeFlush: 1000,
};

// Session end reasons, as the desktop host words them.
export const END = {
  closing: 'приложение закрывается',
  offerFailed: 'ошибка установки соединения',
  peerLeft: 'вторая сторона прервала установку',
  linkLost: 'соединение не восстановилось',
  closed: 'соединение закрыто',
  peerBye: 'сессию завершила вторая сторона',
  byUser: 'завершена пользователем',
};

export class HostSession {
  // client: the SignalClient that carried the request; capture: the capture worker;
  // events: onActive(), onEnd(reason), onLink(relayed, reconnecting).
  constructor({client, peerName, capture, events = {}, timing = {}}) {
    this.client = client;
    this.peerName = peerName;
    this.capture = capture;
    this.events = events;
    this.t = {...HOST_TIMING, ...timing};
    this.pc = null;
    this.ch = {};
    this.open = 0;
    this.established = false;
    this.ended = false;
    this.reconnecting = false;
    this.giveUp = null;
    this.pending = [];
    this.sentBytes = 0;
    this.frames = 0;
  }

  async handleOffer(sdp, iceServers) {
    if (!this.pc) {
      this.pc = new RTCPeerConnection({iceServers});
      this.attach(this.pc);
    }
    await this.pc.setRemoteDescription({type: 'offer', sdp});
    for (const c of this.pending.splice(0)) this.pc.addIceCandidate(c).catch(() => {});
    const answer = await this.pc.createAnswer();
    await this.pc.setLocalDescription(answer);
    this.client.send({type: 'answer', sdp: answer.sdp});
  }

  addCandidate(text) {
    const c = decodeCandidate(text);
    if (!c) return;
    if (!this.pc || !this.pc.remoteDescription) return void this.pending.push(c);
    this.pc.addIceCandidate(c).catch((e) => console.warn('[host] candidate:', e));
  }

  attach(pc) {
    pc.onicecandidate = (e) => {
      const text = encodeCandidate(e.candidate);
      if (text) this.client.send({type: 'candidate', candidate: text});
    };
    pc.onconnectionstatechange = () => {
      const s = pc.connectionState;
      if (s === 'connected') this.onLinkUp();
      else if (s === 'disconnected' || s === 'failed') this.onLinkTrouble();
      else if (s === 'closed') this.end(END.closed);
    };
    pc.ondatachannel = (e) => {
      const dc = e.channel;
      if (!CHANNELS.includes(dc.label) || this.ch[dc.label]) return;
      dc.binaryType = 'arraybuffer';
      this.ch[dc.label] = dc;
      if (dc.label === 'control') dc.onmessage = (ev) => this.onCtl(ev.data);
      const opened = () => {
        if (++this.open === CHANNELS.length) this.start();
      };
      if (dc.readyState === 'open') opened();
      else dc.onopen = opened;
    };
  }

  start() {
    if (this.ended || this.established) return;
    this.established = true;
    this.startedAt = Date.now();
    this.sendCtl({t: 'perms', perms: GRANT});
    // The viewer's channels closing means its peer connection is gone.
    this.ch.control.onclose = () => this.end(END.closed);
    this.capture.onmessage = (e) => this.onCapture(e.data);
    this.capture.postMessage({refresh: true});
    this.capture.postMessage({start: {interval: 50}});
    this.events.onActive?.();
    this.firstReport = setTimeout(() => this.reportLink(), this.t.firstReport);
  }

  onCapture(m) {
    if (this.ended) return;
    if (m.screen) {
      this.sendCtl({t: 'screen', w: m.screen.w, h: m.screen.h});
    } else if (m.batch) {
      const video = this.ch.video;
      let ok = video && video.readyState === 'open';
      for (const buf of m.batch) {
        if (!ok) break;
        try {
          video.send(buf);
          this.sentBytes += buf.byteLength;
        } catch {
          ok = false;
        }
      }
      this.frames++;
      this.events.onFrame?.(m.stats, performance.timeOrigin + performance.now());
      // A failed send ends the streaming for the rest of the session, as on the desktop.
      if (!ok) return this.capture.postMessage({stop: true});
      this.capture.postMessage({ack: {buffered: video.bufferedAmount}});
    } else if (m.grab) {
      this.events.onGrab?.();
    }
  }

  onCtl(data) {
    const m = decodeCtl(new Uint8Array(data));
    if (!m) return;
    switch (m.t) {
      case 'bye':
        return this.end(END.peerBye);
      case 'ping':
        return this.sendCtl({t: 'pong', n: m.n});
      case 'quality':
        return this.capture.postMessage({quality: {q: m.q, sc: m.sc}});
      case 'refresh':
        return this.capture.postMessage({refresh: true});
      // One display, no input: "setdisp" and "sas" have nothing to act on.
    }
  }

  sendCtl(m) {
    const dc = this.ch.control;
    if (!dc || dc.readyState !== 'open') return;
    try {
      dc.send(encodeCtl(m));
    } catch {
      // Lost with the channel.
    }
  }

  onLinkUp() {
    if (this.ended) return;
    clearTimeout(this.giveUp);
    this.giveUp = null;
    this.reconnecting = false;
    this.reportLink();
  }

  onLinkTrouble() {
    if (this.ended) return;
    this.reconnecting = true;
    this.giveUp ??= setTimeout(() => {
      if (this.reconnecting) this.end(END.linkLost);
    }, this.t.giveUp);
    this.reportLink();
  }

  async reportLink() {
    if (this.ended || !this.pc) return;
    let relayed = false;
    try {
      const stats = await this.pc.getStats();
      stats.forEach((r) => {
        if (r.type !== 'transport' || !r.selectedCandidatePairId) return;
        const pair = stats.get(r.selectedCandidatePairId);
        const types = [stats.get(pair?.localCandidateId), stats.get(pair?.remoteCandidateId)];
        relayed = types.some((c) => c?.candidateType === 'relay');
      });
    } catch {
      // No statistics: not relayed.
    }
    if (!this.ended) this.events.onLink?.(relayed, this.reconnecting);
  }

  // Ends the session once: "bye" to the viewer, capture stopped, the connection closed.
  end(reason) {
    if (this.ended) return;
    this.ended = true;
    this.sendCtl({t: 'bye'});
    this.capture.postMessage({stop: true});
    clearTimeout(this.giveUp);
    clearTimeout(this.firstReport);
    const pc = this.pc;
    const control = this.ch.control;
    if (pc && control && control.readyState === 'open') {
      // Closing the channel flushes "bye" first.
      const timer = setTimeout(() => pc.close(), this.t.byeFlush);
      control.onclose = () => {
        clearTimeout(timer);
        pc.close();
      };
      control.close();
    } else {
      pc?.close();
    }
    this.events.onEnd?.(reason);
  }
}
