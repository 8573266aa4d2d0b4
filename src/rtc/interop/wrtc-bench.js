// The rtc benchmark's figures for two libwebrtc peers (@roamhq/wrtc) in one Node process,
// for a side-by-side comparison with bench/rtc_bench: set-up time (offer to five open
// channels), RTT of 1 KiB messages idle and under bulk, one-way throughput of 64 KiB
// messages. Usage: node wrtc-bench.js [seconds] [--fork]   (--fork: answerer in a child)
const {RTCPeerConnection} = require('@roamhq/wrtc');

const LABELS = ['video', 'input', 'control', 'clip', 'file'];
const BULK = 64 * 1024;
const WINDOW = 1 << 20;
const seconds = Number(process.argv.find((a) => /^[0-9.]+$/.test(a)) || 3);
const now = () => Number(process.hrtime.bigint()) / 1e6;
const pct = (v, p) => [...v].sort((a, b) => a - b)[Math.min(v.length - 1, Math.floor(p * v.length))];

const plain = (c) => ({candidate: c.candidate, sdpMid: c.sdpMid, sdpMLineIndex: c.sdpMLineIndex});

// The answering peer: echoes "input", counts "video" and reports on "control" when the
// announced number of bytes has arrived. One connection per offer.
function answerer(send) {
  let b = null;
  let held = [];
  return async (msg) => {
    if (msg.type === 'offer') {
      if (b) b.close();
      b = new RTCPeerConnection({iceServers: []});
      held = [];
      const pc = b;
      pc.onicecandidate = (e) => e.candidate && send({type: 'cand', c: plain(e.candidate)});
      const remote = {};
      pc.ondatachannel = (e) => {
        const c = e.channel;
        c.binaryType = 'arraybuffer';
        remote[c.label] = c;
        if (c.label === 'input') c.onmessage = (m) => c.send(m.data);
        if (c.label === 'video') {
          c.onmessage = (m) => {
            remote.got = (remote.got || 0) + m.data.byteLength;
            if (remote.want && remote.got >= remote.want) {
              remote.want = 0;
              remote.got = 0;
              remote.control.send('got');
            }
          };
        }
        if (c.label === 'control') {
          remote.control = c;
          c.onmessage = (m) => {
            const s = typeof m.data === 'string' ? m.data : Buffer.from(m.data).toString();
            if (s.startsWith('bulk ')) remote.want = Number(s.slice(5));
          };
        }
      };
      await pc.setRemoteDescription({type: 'offer', sdp: msg.sdp});
      const answer = await pc.createAnswer();
      await pc.setLocalDescription(answer);
      send({type: 'answer', sdp: pc.localDescription.sdp});
      for (const c of held) await pc.addIceCandidate(c).catch(() => {});
      held = null;
    } else if (msg.type === 'cand' && b) {
      if (held) held.push(msg.c);
      else await b.addIceCandidate(msg.c).catch(() => {});
    }
  };
}

// Signalling to the answerer: in this process, or in a child process over Node's IPC.
function signalling(fork) {
  const listeners = [];
  const deliver = (m) => listeners.forEach((f) => f(m));
  if (fork) {
    const child = require('child_process').fork(__filename, ['--answerer']);
    child.on('message', deliver);
    return {send: (m) => child.send(m), on: (f) => listeners.push(f), close: () => child.kill()};
  }
  const handle = answerer((m) => setImmediate(() => deliver(m)));
  return {send: (m) => setImmediate(() => handle(m)), on: (f) => listeners.push(f), close: () => {}};
}

async function connect(sig) {
  const t0 = now();
  const a = new RTCPeerConnection({iceServers: []});
  let held = [];
  a.onicecandidate = (e) => e.candidate && sig.send({type: 'cand', c: plain(e.candidate)});
  let gotAnswer;
  const answered = new Promise((ok) => (gotAnswer = ok));
  sig.current = async (m) => {
    if (m.type === 'answer') gotAnswer(m.sdp);
    else if (m.type === 'cand') {
      if (held) held.push(m.c);
      else await a.addIceCandidate(m.c).catch(() => {});
    }
  };
  const ch = {};
  const opened = [];
  for (const l of LABELS) {
    const c = a.createDataChannel(l);
    c.binaryType = 'arraybuffer';
    ch[l] = c;
    opened.push(new Promise((ok) => (c.onopen = ok)));
  }
  const offer = await a.createOffer();
  await a.setLocalDescription(offer);
  sig.send({type: 'offer', sdp: a.localDescription.sdp});
  await a.setRemoteDescription({type: 'answer', sdp: await answered});
  for (const c of held) await a.addIceCandidate(c).catch(() => {});
  held = null;
  await Promise.all(opened);
  return {a, ch, ms: now() - t0};
}

function pings(ch, n) {
  return new Promise((ok) => {
    const rtt = [];
    const msg = new Uint8Array(1024).fill(0x5a);
    let t0 = 0;
    ch.input.onmessage = () => {
      rtt.push(now() - t0);
      if (rtt.length === n) return ok(rtt);
      t0 = now();
      ch.input.send(msg);
    };
    t0 = now();
    ch.input.send(msg);
  });
}

// Keeps WINDOW bytes queued on "video" until `limit` bytes were sent or stop() is called.
function bulk(ch, limit) {
  const msg = new Uint8Array(BULK).fill(0xa5);
  const video = ch.video;
  let sent = 0;
  let stopped = false;
  video.bufferedAmountLowThreshold = WINDOW / 2;
  // At most one window per call: the binding may update bufferedAmount only between turns
  // of the event loop.
  const fill = () => {
    for (let n = 0; n < WINDOW / BULK && !stopped && sent < limit && video.bufferedAmount < WINDOW; n++) {
      video.send(msg);
      sent += BULK;
    }
  };
  // Refill from the low-water event and, where the binding lacks it, from a timer.
  video.onbufferedamountlow = fill;
  const timer = setInterval(fill, 1);
  const done = setInterval(() => {
    if (stopped || sent >= limit) {
      clearInterval(timer);
      clearInterval(done);
    }
  }, 5);
  fill();
  return () => (stopped = true);
}

function waitGot(ch) {
  return new Promise((ok) => (ch.control.onmessage = () => ok()));
}

if (process.argv[2] === '--answerer') {
  const handle = answerer((m) => process.send(m));
  process.on('message', handle);
  process.on('disconnect', () => process.exit(0));
  return;
}

(async () => {
  const fork = process.argv.includes('--fork');
  const sig = signalling(fork);
  sig.on((m) => sig.current && sig.current(m));
  const setups = [];
  let s = null;
  for (let i = 0; i < 10; i++) {
    if (s) s.a.close();
    s = await connect(sig);
    setups.push(s.ms);
  }
  console.log(`wrtc-bench (two @roamhq/wrtc peers, ${fork ? 'answerer in a child process' : 'both in one process'})`);
  console.log(`set-up, offer to 5 open channels: p50 ${pct(setups, 0.5).toFixed(1)} ms, max ${pct(setups, 1).toFixed(1)} ms (10 connections)`);
  await pings(s.ch, 200);
  const idle = await pings(s.ch, 2000);
  console.log(`RTT 1 KiB idle: p50 ${pct(idle, 0.5).toFixed(3)} ms, p99 ${pct(idle, 0.99).toFixed(3)} ms (2000 pings)`);
  let probe = 64 * 1024 * 1024;
  let t0 = now();
  s.ch.control.send('bulk ' + probe);
  let got = waitGot(s.ch);
  bulk(s.ch, probe);
  await got;
  let total = Math.floor((probe / ((now() - t0) / 1000)) * seconds / BULK) * BULK;
  t0 = now();
  s.ch.control.send('bulk ' + total);
  got = waitGot(s.ch);
  bulk(s.ch, total);
  await got;
  const dt = (now() - t0) / 1000;
  console.log(`throughput, 64 KiB messages on one channel: ${((total * 8) / dt / 1e6).toFixed(0)} Mbit/s (${(total / 1048576).toFixed(0)} MiB in ${dt.toFixed(2)} s)`);
  const stop = bulk(s.ch, Infinity);
  await new Promise((ok) => setTimeout(ok, 200));
  const busy = await pings(s.ch, 200);
  stop();
  console.log(`RTT 1 KiB under bulk on another channel: p50 ${pct(busy, 0.5).toFixed(3)} ms, p99 ${pct(busy, 0.99).toFixed(3)} ms (200 pings)`);
  s.a.close();
  sig.close();
  process.exit(0);
})();
