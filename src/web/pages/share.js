// The browser-page host (/share): shares a screen, window or tab of this browser under a
// stable ID kept in the browser's storage. It registers with the rendezvous server as a
// "browser" host while sharing, asks its user about every connection request, and serves one
// viewer at a time, view only.
import {SignalClient, b64decode, b64encode, defaultSignalURL, deriveID, formatID} from './proto.js';
import {END, GRANT, HostSession} from './host.js';
import {$, load, save, setText, show} from './ui.js';

const KEY = 'tovi.share.key';
const NAME = 'tovi.share.name';
const RETRY_MS = 3000;

// What the page is doing; exported for automation and diagnostics.
export const state = {
  id: '',          // the ID the server registered
  status: '',
  sharing: false,
  session: null,   // the HostSession, from acceptance to its end
  request: null,   // {name, client} while the user decides
  stream: null,
  capture: null,   // the capture worker
  client: null,
  onFrame: null,   // called with each frame's timings (benchmarks)
};

function status(text) {
  state.status = text;
  setText($('status'), text);
}

// This browser's device key (32 random bytes, kept in the page's storage) and the ID it
// asks for, derived from it as a computer derives its ID from its public key.
async function identity() {
  let key = load(KEY);
  let bytes = b64decode(key);
  if (!bytes || bytes.length !== 32) {
    bytes = crypto.getRandomValues(new Uint8Array(32));
    key = b64encode(bytes);
    save(KEY, key);
  }
  return {key, id: await deriveID(bytes)};
}

async function startSharing() {
  if (state.sharing) return;
  let stream;
  try {
    stream = await navigator.mediaDevices.getDisplayMedia({
      video: {frameRate: {ideal: 20, max: 30}, width: {max: 4096}, height: {max: 4096}},
      audio: false,
    });
  } catch (e) {
    status(`показ не начат: ${e.message || e.name}`);
    return;
  }
  const track = stream.getVideoTracks()[0];
  if (!track) return status('показ не начат: нет видео');
  state.stream = stream;
  state.sharing = true;
  track.addEventListener('ended', () => stopSharing('показ остановлен'));
  const capture = new Worker(new URL('./capture-worker.js', import.meta.url), {type: 'module'});
  state.capture = capture;
  const preview = $('preview');
  preview.srcObject = stream;
  preview.play().catch(() => {});
  if (typeof MediaStreamTrackProcessor === 'function') {
    const frames = new MediaStreamTrackProcessor({track}).readable;
    capture.postMessage({frames}, [frames]);
  }
  show($('start'), false);
  show($('stop'), true);
  show($('preview'), true);
  runSignalling();
}

function stopSharing(reason) {
  if (!state.sharing) return;
  state.sharing = false;
  state.session?.end(END.byUser);
  dropRequest();
  state.client?.close();
  for (const t of state.stream.getTracks()) t.stop();
  state.capture.terminate();
  state.stream = state.capture = state.client = null;
  show($('start'), true);
  show($('stop'), false);
  show($('preview'), false);
  $('preview').srcObject = null;
  status(reason);
}

// Stays registered while sharing, reconnecting every 3 s after a lost server connection.
async function runSignalling() {
  const me = await identity();
  while (state.sharing) {
    let client = null;
    try {
      client = await SignalClient.dial(defaultSignalURL());
    } catch {
      // Retried below.
    }
    if (client && state.sharing) {
      state.client = client;
      client.send({
        type: 'register', name: $('name').value.trim() || 'Браузер', host_kind: 'browser',
        device_key: me.key, desired_id: me.id,
      });
      for (;;) {
        const m = await client.next();
        if (!m) break;
        handle(client, m);
      }
      state.client = null;
    }
    if (!state.sharing) return;
    status('нет связи с сервером — повтор через 3 с');
    await new Promise((r) => setTimeout(r, RETRY_MS));
  }
}

function handle(client, m) {
  const s = state.session;
  switch (m.type) {
    case 'registered':
      state.id = m.host_id;
      setText($('id'), formatID(m.host_id));
      return status('готов к подключениям');
    case 'connect-request':
      if (s || state.request) return void client.send({type: 'connect-response', reason: 'busy'});
      return askConsent(client, m.name || 'аноним');
    case 'offer':
      if (!s) return;
      s.handleOffer(m.sdp, m.ice_servers).catch((e) => {
        console.warn('[host] offer:', e);
        if (!s.established) s.end(END.offerFailed);
      });
      return;
    case 'candidate':
      return s?.addCandidate(m.candidate);
    case 'peer-left':
      if (state.request?.client === client) {
        dropRequest();
        status('готов к подключениям');
      }
      if (s && !s.established) s.end(END.peerLeft);
      return;
    case 'error':
      return console.warn('[host] сервер:', m.reason);
  }
}

function askConsent(client, name) {
  state.request = {client, name};
  setText($('who'), name);
  show($('request'), true);
}

function dropRequest() {
  state.request = null;
  show($('request'), false);
}

function decide(accept) {
  const req = state.request;
  if (!req) return;
  dropRequest();
  if (!accept) {
    req.client.send({type: 'connect-response'});
    return status('подключение отклонено');
  }
  if (!state.sharing) return void req.client.send({type: 'connect-response', reason: 'capture-failed'});
  const session = new HostSession({
    client: req.client,
    peerName: req.name,
    capture: state.capture,
    events: {
      onActive: () => {
        status(`сессия с «${req.name}» активна`);
        setText($('peer'), req.name);
        show($('session'), true);
      },
      onLink: (relayed, reconnecting) => {
        setText($('link'), reconnecting ? 'переподключение…' : relayed ? 'Relay' : 'P2P');
      },
      onFrame: (stats, sentAt) => state.onFrame?.(stats, sentAt),
      onGrab: () => grabBitmap(),
      onEnd: (reason) => {
        if (state.session === session) state.session = null;
        show($('session'), false);
        status(`сессия завершена: ${reason}`);
      },
    },
  });
  state.session = session;
  req.client.send({type: 'connect-response', accepted: true, perms: GRANT});
  status(`ожидание P2P-соединения от «${req.name}»…`);
}

// Browsers without track processors: the worker asks for each frame as a bitmap of the
// preview.
async function grabBitmap() {
  const v = $('preview');
  try {
    state.capture?.postMessage({bitmap: await createImageBitmap(v)});
  } catch {
    state.capture?.postMessage({bitmap: null});
  }
}

async function init() {
  $('name').value = load(NAME, 'Браузер');
  $('name').addEventListener('change', () => save(NAME, $('name').value.trim()));
  const me = await identity();
  setText($('id'), formatID(me.id));
  $('start').addEventListener('click', startSharing);
  $('stop').addEventListener('click', () => stopSharing('показ остановлен'));
  $('allow').addEventListener('click', () => decide(true));
  $('deny').addEventListener('click', () => decide(false));
  $('end').addEventListener('click', () => state.session?.end(END.byUser));
  addEventListener('pagehide', () => state.session?.end(END.closing));
  if (!navigator.mediaDevices?.getDisplayMedia) {
    $('start').disabled = true;
    status('этот браузер не умеет показывать экран (нужен HTTPS или localhost)');
  } else {
    status('нажмите «Показать экран…», чтобы получить подключения');
  }
}

init();
