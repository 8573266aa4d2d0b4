// Headless Chromium as an interop peer: serves page.html on 127.0.0.1, starts Chromium on
// it and relays the line protocol between stdin/stdout and the page (the page long-polls
// GET /in and posts its lines to /out). Usage: node chromium-peer.js offer|answer
const http = require('http');
const fs = require('fs');
const os = require('os');
const path = require('path');
const readline = require('readline');
const {spawn} = require('child_process');

const role = process.argv[2] === 'offer' ? 'offer' : 'answer';
const out = (line) => process.stdout.write(line + '\n');
let queue = [];
let waiting = null;

function flush() {
  if (waiting && queue.length) {
    const res = waiting;
    waiting = null;
    res.end(JSON.stringify(queue));
    queue = [];
  }
}

const files = {
  '/': ['page.html', 'text/html'],
  '/peer-core.js': ['peer-core.js', 'text/javascript'],
};

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://x');
  if (req.method === 'GET' && files[url.pathname]) {
    const [name, type] = files[url.pathname];
    res.writeHead(200, {'Content-Type': type, 'Cache-Control': 'no-store'});
    return res.end(fs.readFileSync(path.join(__dirname, name)));
  }
  if (req.method === 'GET' && url.pathname === '/in') {
    if (waiting) waiting.end('[]');
    waiting = res;
    setTimeout(() => {
      if (waiting === res) {
        waiting = null;
        res.end('[]');
      }
    }, 1000);
    return flush();
  }
  if (req.method === 'POST' && url.pathname === '/out') {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      for (const line of body.split('\n')) if (line) out(line);
      res.end('ok');
    });
    return;
  }
  res.writeHead(404);
  res.end();
});

let chrome = null;
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tovi-chromium-'));

function stop(code) {
  if (chrome && chrome.pid) {
    try {
      process.kill(-chrome.pid, 'SIGKILL');
    } catch (e) {}
  }
  fs.rmSync(profile, {recursive: true, force: true});
  process.exit(code);
}

server.listen(0, '127.0.0.1', () => {
  const port = server.address().port;
  const args = [
    '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--user-data-dir=' + profile, `http://127.0.0.1:${port}/?role=${role}`,
  ];
  if (process.env.CHROMIUM_RAW_IPS === '1') args.unshift('--disable-features=WebRtcHideLocalIpsWithMdns');
  chrome = spawn(process.env.CHROMIUM || 'chromium', args, {detached: true, stdio: 'ignore'});
  chrome.on('exit', (code) => {
    out('error chromium exited with ' + code);
    stop(3);
  });
});

const rl = readline.createInterface({input: process.stdin});
rl.on('line', (line) => {
  queue.push(line.trim());
  flush();
});
rl.on('close', () => stop(0));
process.on('SIGTERM', () => stop(0));
setTimeout(() => stop(2), 120000).unref();
