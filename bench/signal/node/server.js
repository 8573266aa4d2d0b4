// The comparison server for the signalling load benchmark: the same protocol as
// `tovi --server`, written as plainly as Node and the `ws` package allow.
'use strict';
const { WebSocketServer } = require('ws');
const http = require('http');
const crypto = require('crypto');

const port = Number(process.argv[2] || 8081);
const hosts = new Map();
const validID = (id) => typeof id === 'string' && /^[1-9][0-9]{8}$/.test(id);
const iceServers = () => [{ urls: ['stun:127.0.0.1:3478'] }];

function newID() {
  for (;;) {
    const b = crypto.randomBytes(9);
    let id = '';
    for (let i = 0; i < 9; i++) id += String(b[i] % 10);
    if (id[0] === '0') id = String(1 + (b[0] % 9)) + id.slice(1);
    if (!hosts.has(id)) return id;
  }
}

function send(c, msg) {
  if (c.readyState !== 1 || c.bufferedAmount > 64 * 1024) return;
  c.send(JSON.stringify(msg));
}

const server = http.createServer((req, res) => {
  res.writeHead(req.url === '/healthz' ? 200 : 404);
  res.end(req.url === '/healthz' ? 'ok' : '');
});
const wss = new WebSocketServer({ server, path: '/ws', maxPayload: 262144 });

wss.on('connection', (c) => {
  c.peer = null;
  c.hostID = '';
  c.alive = true;
  c.on('pong', () => { c.alive = true; });
  c.on('message', (data) => {
    let m;
    try { m = JSON.parse(data); } catch { return; }
    if (!m || typeof m !== 'object') return;
    switch (m.type) {
      case 'register': {
        if (c.hostID && hosts.get(c.hostID) === c) hosts.delete(c.hostID);
        c.hostKind = m.host_kind === 'browser' ? 'browser' : 'computer';
        c.deviceKey = m.device_key || '';
        let id = m.desired_id;
        let replaced = null;
        if (validID(id) && hosts.has(id)) {
          const old = hosts.get(id);
          if (c.deviceKey && old.deviceKey === c.deviceKey) replaced = old; else id = newID();
        } else if (!validID(id)) id = newID();
        c.hostID = id;
        hosts.set(id, c);
        if (replaced && replaced !== c) replaced.terminate();
        send(c, { type: 'registered', host_id: id, host_kind: c.hostKind });
        break;
      }
      case 'connect-request': {
        const h = hosts.get(m.host_id);
        if (!h) send(c, { type: 'error', reason: 'not-found' });
        else if (h.peer) send(c, { type: 'error', reason: 'busy' });
        else { h.peer = c; c.peer = h; send(h, m); }
        break;
      }
      case 'connect-response': {
        const p = c.peer;
        if (!p) return;
        if (m.accepted) { m.ice_servers = iceServers(); m.host_kind = c.hostKind; }
        else { p.peer = null; c.peer = null; }
        send(p, m);
        break;
      }
      case 'offer':
        if (c.peer) { m.ice_servers = iceServers(); send(c.peer, m); }
        break;
      case 'answer': case 'candidate': case 'challenge': case 'challenge-resp':
        if (c.peer) send(c.peer, m);
        break;
    }
  });
  c.on('close', () => {
    const p = c.peer;
    c.peer = null;
    if (p) { p.peer = null; send(p, { type: 'peer-left' }); }
    if (c.hostID && hosts.get(c.hostID) === c) hosts.delete(c.hostID);
  });
});

setInterval(() => {
  for (const c of wss.clients) {
    if (!c.alive) { c.terminate(); continue; }
    c.alive = false;
    c.ping();
  }
}, 30000);

server.listen(port, '127.0.0.1', () => console.error(`node signal server on ${port}`));
