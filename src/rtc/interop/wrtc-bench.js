// The rtc benchmark's figures for two libwebrtc peers (@roamhq/wrtc) in one Node process,
// for a side-by-side comparison with bench/rtc_bench: set-up time (offer to five open
// channels), RTT of 1 KiB messages idle and under bulk, one-way throughput of 64 KiB
// messages. Usage: node wrtc-bench.js [seconds]
const {RTCPeerConnection} = require('@roamhq/wrtc');

const LABELS = ['video', 'input', 'control', 'clip', 'file'];
const BULK = 64 * 1024;
const WINDOW = 1 << 20;
const seconds = Number(process.argv[2] || 3);
const now = () => Number(process.hrtime.bigint()) / 1e6;
const pct = (v, p) => [...v].sort((a, b) => a - b)[Math.min(v.length - 1, Math.floor(p * v.length))];

async function connect() {
  const t0 = now();
  const a = new RTCPeerConnection({iceServers: []});
  const b = new RTCPeerConnection({iceServers: []});
  const held = {a: [], b: []};
  const ready = {a: false, b: false};
  const pass = (from, to, key) => {
    from.onicecandidate = (e) => {
      if (!e.candidate) return;
      if (ready[key]) to.addIceCandidate(e.candidate).catch(() => {});
      else held[key].push(e.candidate);
    };
  };
  pass(a, b, 'b');
  pass(b, a, 'a');
  const ch = {};
  const opened = [];
  for (const l of LABELS) {
    const c = a.createDataChannel(l);
    c.binaryType = 'arraybuffer';
    ch[l] = c;
    opened.push(new Promise((ok) => (c.onopen = ok)));
  }
  const remote = {};
  b.ondatachannel = (e) => {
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
  const offer = await a.createOffer();
  await a.setLocalDescription(offer);
  await b.setRemoteDescription(a.localDescription);
  ready.b = true;
  for (const c of held.b) await b.addIceCandidate(c).catch(() => {});
  const answer = await b.createAnswer();
  await b.setLocalDescription(answer);
  await a.setRemoteDescription(b.localDescription);
  ready.a = true;
  for (const c of held.a) await a.addIceCandidate(c).catch(() => {});
  await Promise.all(opened);
  return {a, b, ch, ms: now() - t0};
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
  const fill = () => {
    while (!stopped && sent < limit && video.bufferedAmount < WINDOW) {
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

(async () => {
  const setups = [];
  let s = null;
  for (let i = 0; i < 10; i++) {
    if (s) {
      s.a.close();
      s.b.close();
    }
    s = await connect();
    setups.push(s.ms);
  }
  console.log('wrtc-bench (two @roamhq/wrtc peers in one process)');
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
  const busy = await pings(s.ch, 500);
  stop();
  console.log(`RTT 1 KiB under bulk on another channel: p50 ${pct(busy, 0.5).toFixed(3)} ms, p99 ${pct(busy, 0.99).toFixed(3)} ms (500 pings)`);
  s.a.close();
  s.b.close();
  process.exit(0);
})();
