// The viewer page (/): the connect form, then the remote screen with its toolbar. The
// connection (conn.js) talks to the host; the painter worker draws the picture; this module
// turns local pointer, wheel and keys into input and the connection's events into text.
import {CLOSE, connect} from './conn.js';
import {KeyTranslator, WheelSteps, buttonIndex, toElement, toRemote} from './input.js';
import {defaultSignalURL, formatID, normalizeID, validID} from './proto.js';
import {sweepIncoming} from './files.js';
import {$, el, formatBytes, load, save, setText, show} from './ui.js';

// The quality presets of the desktop viewer: label, JPEG quality (-1: automatic), scale.
const PRESETS = [
  ['Качество: авто', -1, 0],
  ['Качество: высокое', 80, 100],
  ['Качество: среднее', 60, 100],
  ['Качество: низкое', 45, 75],
  ['Качество: эконом ½', 40, 50],
];

const SPECIAL_KEYS = [
  ['Ctrl + Alt + Del', null],
  ['Alt + Tab', ['LeftAlt', 'Tab']],
  ['Win (Пуск)', ['LeftSuper']],
  ['Win + D (свернуть всё)', ['LeftSuper', 'D']],
  ['Win + E (Проводник)', ['LeftSuper', 'E']],
  ['PrintScreen', ['Print']],
  ['Esc', ['Escape']],
];

// The page's state; exported for automation, diagnostics and benchmarks.
export const state = {
  conn: null,
  phase: 'idle',       // idle, connecting, connected
  status: '',
  remote: {w: 0, h: 0},
  cursor: null,
  displays: [],
  received: [],        // {name, file, error}
  frames: 0,
  onFrame: null,       // called with each shown frame's timings
  painter: null,
};

let snapshots = 0;
const waitingSnapshots = new Map();

function status(text) {
  state.status = text;
  setText($('status'), text);
}

// The picture's pixels as the page shows them: {w, h, data} (RGBA).
export function snapshot() {
  const id = ++snapshots;
  return new Promise((resolve) => {
    if (!state.painter) return resolve({w: 0, h: 0, data: null});
    waitingSnapshots.set(id, resolve);
    state.painter.postMessage({snapshot: id});
  });
}

// Reports a pixel of every shown frame (benchmarks); null stops it.
export function probe(point) {
  state.painter?.postMessage({probe: point});
}

function newScreen() {
  const old = $('canvas');
  const canvas = el('canvas', null, {id: 'canvas'});
  old.replaceWith(canvas);
  const painter = new Worker(new URL('./paint-worker.js', import.meta.url), {type: 'module'});
  const off = canvas.transferControlToOffscreen();
  painter.postMessage({canvas: off}, [off]);
  painter.onmessage = (e) => {
    const m = e.data;
    if (m.refresh) state.conn?.requestRefresh();
    else if (m.frame) {
      state.frames++;
      state.onFrame?.(m.frame);
    } else if (m.snapshot !== undefined) {
      waitingSnapshots.get(m.snapshot)?.(m);
      waitingSnapshots.delete(m.snapshot);
    }
  };
  state.painter = painter;
  return painter;
}

function placeCursor() {
  const dot = $('cursor');
  const c = $('canvas');
  const p = state.cursor && toElement(state.cursor.x, state.cursor.y, c.clientWidth, c.clientHeight, state.remote.w, state.remote.h);
  if (!p) return show(dot, false);
  dot.style.transform = `translate(${c.offsetLeft + p.x - 4}px, ${c.offsetTop + p.y - 4}px)`;
  show(dot, true);
}

function setPerms(conn, p) {
  const browser = conn.hostKind === 'browser';
  setText($('perms'), browser ? (p.control ? 'Браузер: управление' : 'Браузер: просмотр')
                              : (p.control ? 'Режим: управление' : 'Режим: только просмотр'));
  $('send').disabled = !p.files;
  $('keys').disabled = !p.control;
  show($('send'), !browser);
  show($('keys'), !browser);
}

function setDisplays(conn, list, current) {
  const sel = $('displays');
  if (conn.hostKind === 'browser' || list.length < 2) return show(sel, false);
  sel.replaceChildren(...list.map((d, i) => el('option', `Монитор ${d.i + 1} (${d.w}×${d.h})${d.p ? ' — осн.' : ''}`, {value: String(i)})));
  if (current >= 0 && current < list.length) sel.value = String(current);
  show(sel, true);
}

function transferRow(text) {
  const row = el('li', text);
  $('transfers').append(row);
  return row;
}

function onReceived(r) {
  state.received.push(r);
  if (r.error || !r.file) return transferRow(`← ${r.name}: ошибка — ${r.error}`);
  const row = transferRow(`← ${r.file.name} (${formatBytes(r.file.size)}) `);
  const a = el('a', 'Сохранить', {href: URL.createObjectURL(r.file), download: r.file.name});
  row.append(a);
  a.click();
}

async function sendFiles(files) {
  const conn = state.conn;
  for (const f of files) {
    if (!conn || conn.closed) return;
    const row = transferRow(`→ ${f.name}: 0%`);
    try {
      await conn.sendFile(f, (sent, size) => setText(row, `→ ${f.name}: ${size ? Math.floor(sent * 100 / size) : 100}%`));
      setText(row, `→ ${f.name}: отправлен`);
    } catch (e) {
      setText(row, `→ ${f.name}: ${e.message}`);
    }
  }
}

function attachInput(conn) {
  const screen = $('screen');
  const keys = new KeyTranslator();
  const wheel = new WheelSteps();
  const point = (e) => {
    const c = $('canvas');
    const r = c.getBoundingClientRect();
    return toRemote(e.clientX - r.left, e.clientY - r.top, r.width, r.height, state.remote.w, state.remote.h);
  };
  const on = (target, type, fn, opts) => {
    target.addEventListener(type, fn, opts);
    cleanups.push(() => target.removeEventListener(type, fn, opts));
  };
  const cleanups = [];
  const apply = (actions) => {
    for (const a of actions) a.text !== undefined ? conn.text(a.text) : conn.key(a.key, a.down);
  };
  on(screen, 'pointermove', (e) => {
    const p = point(e);
    if (p) conn.mouseMove(p.x, p.y);
  });
  on(screen, 'pointerdown', (e) => {
    screen.focus({preventScroll: true});
    screen.setPointerCapture(e.pointerId);
    const p = point(e);
    if (p) conn.mouseButton(buttonIndex(e.button), true, p.x, p.y);
    e.preventDefault();
  });
  on(screen, 'pointerup', (e) => {
    const p = point(e);
    if (p) conn.mouseButton(buttonIndex(e.button), false, p.x, p.y);
  });
  on(screen, 'contextmenu', (e) => e.preventDefault());
  on(screen, 'wheel', (e) => {
    e.preventDefault();
    const {dx, dy} = wheel.add(e, screen.clientWidth, screen.clientHeight);
    conn.wheel(dx, dy);
  }, {passive: false});
  on(screen, 'keydown', (e) => {
    e.preventDefault();
    apply(keys.keyDown(e));
  });
  on(screen, 'keyup', (e) => {
    e.preventDefault();
    apply(keys.keyUp(e));
  });
  // Keys held when the page loses the keyboard would stay down on the host.
  on(screen, 'blur', () => apply(keys.releaseAll()));
  on(screen, 'dragover', (e) => e.preventDefault());
  on(screen, 'drop', (e) => {
    e.preventDefault();
    if (e.dataTransfer?.files?.length) sendFiles([...e.dataTransfer.files]);
  });
  on(window, 'resize', placeCursor);
  return () => cleanups.forEach((f) => f());
}

async function start(e) {
  e.preventDefault();
  if (state.phase !== 'idle') return;
  const id = normalizeID($('id').value);
  if (!validID(id)) return status('ID — девять цифр, первая не ноль');
  const name = $('name').value.trim() || 'Браузер';
  save('tovi.viewer.name', name);
  state.phase = 'connecting';
  $('go').disabled = true;
  const abort = new AbortController();
  const cancel = () => abort.abort();
  $('cancel').addEventListener('click', cancel, {once: true});
  show($('cancel'), true);
  status('подключение…');
  state.displays = [];
  const painter = newScreen();
  let conn = null;
  let detach = () => {};
  const events = {
    onPhase: (text) => status(text),
    onVideo: (buf, t) => painter.postMessage({video: buf, t}, [buf]),
    onScreen: (w, h) => {
      state.remote = {w, h};
      painter.postMessage({screen: {w, h}});
      placeCursor();
    },
    onPerms: (p) => conn && setPerms(conn, p),
    onCursor: (x, y) => {
      state.cursor = {x, y};
      placeCursor();
    },
    onDisplays: (list, cur) => {
      state.displays = list;
      state.current = cur;
      if (conn) setDisplays(conn, list, cur);
    },
    onReconnecting: (on) => {
      state.reconnecting = on;
      if (on) setText($('link'), 'переподключение…');
    },
    onStats: (relayed, rtt) => {
      if (!state.reconnecting) setText($('link'), `${relayed ? 'Relay' : 'P2P'} · ${rtt} мс`);
    },
    onFileStart: (name) => status(`приём файла «${name}»…`),
    onFileReceived: onReceived,
    onClosed: (reason) => {
      detach();
      painter.terminate();
      if (state.painter === painter) state.painter = null;
      state.conn = null;
      state.phase = 'idle';
      state.reconnecting = false;
      show($('session'), false);
      show($('connect'), true);
      $('go').disabled = false;
      status(reason);
      document.title = 'Tovi';
    },
  };
  try {
    conn = await connect({url: defaultSignalURL(), hostID: id, name, password: $('password').value, events, abort: abort.signal});
  } catch (err) {
    painter.terminate();
    state.phase = 'idle';
    $('go').disabled = false;
    show($('cancel'), false);
    return status(err.message);
  } finally {
    $('password').value = '';
    $('cancel').removeEventListener('click', cancel);
  }
  show($('cancel'), false);
  if (conn.closed) return;
  state.conn = conn;
  state.phase = 'connected';
  document.title = `${conn.hostKind === 'browser' ? 'Tovi Browser' : 'Tovi'} — ${formatID(id)}`;
  setPerms(conn, conn.perms);
  setText($('link'), '');
  setDisplays(conn, state.displays, state.current);
  $('quality').value = '0';
  applyQuality();
  show($('connect'), false);
  show($('session'), true);
  detach = attachInput(conn);
  $('screen').focus({preventScroll: true});
  sweepIncoming();
}

function applyQuality() {
  const p = PRESETS[Number($('quality').value)];
  if (p && state.conn) state.conn.setQuality(p[1], p[2]);
}

function init() {
  const params = new URLSearchParams(location.search);
  $('id').value = formatID(normalizeID(params.get('id') || ''));
  $('name').value = load('tovi.viewer.name', 'Браузер');
  $('form').addEventListener('submit', start);
  $('id').addEventListener('blur', () => {
    const id = normalizeID($('id').value);
    if (validID(id)) $('id').value = formatID(id);
  });
  $('quality').replaceChildren(...PRESETS.map(([label], i) => el('option', label, {value: String(i)})));
  $('quality').addEventListener('change', applyQuality);
  $('displays').addEventListener('change', () => {
    const d = state.displays[Number($('displays').value)];
    if (d) state.conn?.setDisplay(d.i);
  });
  $('disconnect').addEventListener('click', () => state.conn?.close(CLOSE.byUser));
  $('send').addEventListener('click', () => $('file').click());
  $('file').addEventListener('change', () => {
    sendFiles([...$('file').files]);
    $('file').value = '';
  });
  const menu = $('keymenu');
  menu.replaceChildren(...SPECIAL_KEYS.map(([label, combo]) => {
    const b = el('button', label, {type: 'button'});
    b.addEventListener('click', () => {
      show(menu, false);
      if (!state.conn) return;
      if (combo) state.conn.sendCombo(combo);
      else state.conn.sendCAD();
      $('screen').focus({preventScroll: true});
    });
    return b;
  }));
  $('keys').addEventListener('click', () => show(menu, menu.hidden));
  addEventListener('pagehide', () => state.conn?.close(CLOSE.byUser, true));
  if (typeof RTCPeerConnection !== 'function') status('этот браузер не поддерживает WebRTC');
}

init();
