// Headless Chromium (Debian's /usr/bin/chromium, never a downloaded one) driven through
// puppeteer-core for the pages' end-to-end tests and benchmarks. One JSON request per line
// on stdin, one JSON answer per line on stdout:
//   {"id":1,"op":"open","url":"http://127.0.0.1:8080/","width":1024,"height":700}
//     -> {"id":1,"ok":true,"value":"p1"}
//   {"id":2,"op":"eval","page":"p1","body":"return mod.state.status"}   (mod: the page's module)
//   {"id":3,"op":"click","page":"p1","selector":"#go"}
//   {"id":4,"op":"mouse","page":"p1","action":"click","x":10,"y":20,"button":"right"}
//   {"id":5,"op":"type","page":"p1","selector":"#id","text":"123"}   (selector optional)
//   {"id":6,"op":"key","page":"p1","key":"Escape"}
//   {"id":7,"op":"screenshot","page":"p1"} -> {"value":{"w":..,"h":..,"rgba":"<base64>"}}
//   {"id":8,"op":"downloads","page":"p1","dir":"/tmp/x"}
//   {"id":9,"op":"upload","page":"p1","selector":"#file","paths":["/tmp/a.bin"]}
//   {"id":10,"op":"grant","page":"p1","permissions":["clipboard-read"]}
//   {"id":11,"op":"close","page":"p1"}
// Lines the pages log go to stderr. Screen sharing picks the page's own tab, as a user would
// pick it in the browser's chooser. The process ends when stdin closes.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import puppeteer from 'puppeteer-core';

const args = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--disable-default-apps', '--disable-extensions', '--mute-audio',
  '--auto-accept-this-tab-capture',
  // Pages in the background keep their timers, as a shared tab behind others must.
  '--disable-background-timer-throttling', '--disable-renderer-backgrounding',
  '--disable-backgrounding-occluded-windows',
];
if (process.env.TOVI_CHROMIUM_ARGS) args.push(...process.env.TOVI_CHROMIUM_ARGS.split(' ').filter(Boolean));

// In every page: display capture offers the page's own tab (the headless browser has no
// chooser to click in).
function preferThisTab() {
  const md = navigator.mediaDevices;
  if (!md || !md.getDisplayMedia) return;
  const orig = md.getDisplayMedia.bind(md);
  md.getDisplayMedia = (opts = {}) => orig({...opts, preferCurrentTab: true});
}

const pages = new Map();
const INPUT_OPS = new Set(['click', 'mouse', 'type', 'key']);
let current = null;
let browser = null;
let profile = null;
let nextPage = 1;

const ops = {
  async open({url, width = 1024, height = 700}) {
    const page = await browser.newPage();
    await page.setViewport({width, height});
    await page.evaluateOnNewDocument(preferThisTab);
    const id = `p${nextPage++}`;
    page.on('console', (m) => process.stderr.write(`[${id}] ${m.type()}: ${m.text()}\n`));
    page.on('pageerror', (e) => process.stderr.write(`[${id}] error: ${e.message}\n`));
    pages.set(id, page);
    await page.goto(url, {waitUntil: 'load'});
    return id;
  },
  async eval({page, body}) {
    return page.evaluate(`(async () => {
      const mod = await import(document.querySelector('script[type=module]').src);
      ${body}
    })()`);
  },
  async click({page, selector}) {
    await page.click(selector);
  },
  async mouse({page, action, x, y, button = 'left'}) {
    if (action === 'move') return page.mouse.move(x, y);
    if (action === 'down') return page.mouse.down({button});
    if (action === 'up') return page.mouse.up({button});
    if (action === 'wheel') return page.mouse.wheel({deltaX: x, deltaY: y});
    await page.mouse.click(x, y, {button});
  },
  async type({page, selector, text}) {
    if (selector) {
      await page.click(selector, {clickCount: 3});
      await page.keyboard.press('Backspace');
    }
    await page.keyboard.type(text);
  },
  async key({page, key}) {
    await page.keyboard.press(key);
  },
  async screenshot({page}) {
    const png = await page.screenshot({type: 'png', encoding: 'base64'});
    // Decoded by the browser itself, so the test gets plain RGBA.
    return page.evaluate(async (b64) => {
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const bm = await createImageBitmap(new Blob([bytes], {type: 'image/png'}));
      const c = new OffscreenCanvas(bm.width, bm.height);
      const g = c.getContext('2d');
      g.drawImage(bm, 0, 0);
      const d = g.getImageData(0, 0, bm.width, bm.height).data;
      let s = '';
      for (let i = 0; i < d.length; i += 0x8000) s += String.fromCharCode(...d.subarray(i, i + 0x8000));
      return {w: bm.width, h: bm.height, rgba: btoa(s)};
    }, png);
  },
  async upload({page, selector, paths}) {
    const input = await page.$(selector);
    if (!input) throw new Error(`no ${selector}`);
    await input.uploadFile(...paths);
  },
  async grant({page, permissions}) {
    await browser.defaultBrowserContext().overridePermissions(new URL(page.url()).origin, permissions);
  },
  async downloads({page, dir}) {
    const cdp = await page.createCDPSession();
    await cdp.send('Browser.setDownloadBehavior', {behavior: 'allow', downloadPath: dir});
  },
  async close({page}) {
    await page.close();
  },
};

async function handle(line) {
  let req;
  try {
    req = JSON.parse(line);
  } catch {
    return;
  }
  const reply = (m) => process.stdout.write(JSON.stringify({id: req.id, ...m}) + '\n');
  try {
    const op = ops[req.op];
    if (!op) throw new Error(`unknown op ${req.op}`);
    if (req.page !== undefined) {
      const page = pages.get(req.page);
      if (!page) throw new Error(`no page ${req.page}`);
      req.page = page;
      // Input goes to the tab in front, as it would for a person.
      if (INPUT_OPS.has(req.op) && current !== page) {
        await page.bringToFront();
        current = page;
      }
    }
    reply({ok: true, value: (await op(req)) ?? null});
  } catch (e) {
    reply({ok: false, error: String(e && e.message || e)});
  }
}

async function main() {
  profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tovi-web-chromium-'));
  browser = await puppeteer.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    userDataDir: profile,
    args,
    defaultViewport: null,
    protocolTimeout: 120000,
  });
  process.stdout.write(JSON.stringify({ready: true, version: await browser.version()}) + '\n');
  const rl = readline.createInterface({input: process.stdin});
  rl.on('line', (line) => handle(line));
  rl.on('close', stop);
}

let stopping = false;
async function stop() {
  if (stopping) return;
  stopping = true;
  try {
    await Promise.race([browser?.close(), new Promise((r) => setTimeout(r, 5000))]);
  } catch {}
  try {
    browser?.process()?.kill('SIGKILL');
  } catch {}
  fs.rmSync(profile, {recursive: true, force: true});
  process.exit(0);
}

process.on('SIGTERM', stop);
main().catch((e) => {
  process.stderr.write(`driver: ${e.stack || e}\n`);
  process.exit(3);
});
