// Local input as the viewer sends it: physical keys to the key names of input messages,
// typed characters as text, wheel deltas to line steps, and the mapping between the screen
// element and the remote picture (fit inside, aspect kept, centred). The desktop viewer
// sends the same messages for the same gestures.

export const MODIFIER_NAMES = new Set([
  'LeftShift', 'RightShift', 'LeftControl', 'RightControl',
  'LeftAlt', 'RightAlt', 'LeftSuper', 'RightSuper',
]);

const NAMED = {
  ShiftLeft: 'LeftShift', ShiftRight: 'RightShift',
  ControlLeft: 'LeftControl', ControlRight: 'RightControl',
  AltLeft: 'LeftAlt', AltRight: 'RightAlt',
  MetaLeft: 'LeftSuper', MetaRight: 'RightSuper', OSLeft: 'LeftSuper', OSRight: 'RightSuper',
  Enter: 'Return', NumpadEnter: 'KP_Enter', Tab: 'Tab', Space: 'Space', Backspace: 'BackSpace',
  Escape: 'Escape', Delete: 'Delete', Insert: 'Insert', Home: 'Home', End: 'End',
  PageUp: 'PageUp', PageDown: 'PageDown',
  ArrowLeft: 'Left', ArrowRight: 'Right', ArrowDown: 'Down', ArrowUp: 'Up', CapsLock: 'CapsLock',
  Minus: '-', Equal: '=', BracketLeft: '[', BracketRight: ']', Semicolon: ';', Quote: "'",
  Backquote: '`', Backslash: '\\', Comma: ',', Period: '.', Slash: '/',
};

// The key name of a physical key (KeyboardEvent.code), or '' for keys without one.
export function keyName(code) {
  if (NAMED[code]) return NAMED[code];
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1];
  m = /^(?:Digit|Numpad)([0-9])$/.exec(code);
  if (m) return m[1];
  m = /^F([1-9]|1[0-2])$/.exec(code);
  if (m) return code;
  return '';
}

// One character (a code point, possibly outside the basic plane) and not a control one.
function printable(key) {
  if (typeof key !== 'string' || !key.length) return false;
  const cp = key.codePointAt(0);
  return key.length === (cp > 0xffff ? 2 : 1) && cp >= 0x20 && cp !== 0x7f;
}

// Turns keyboard events into input actions: {key, down} or {text}. Modifiers and keys that
// type nothing always travel as key events; a key that types a character sends the
// character as text, unless Control, Alt or Super is held (then it is a shortcut and goes as
// key events under its physical name). Shift alone does not make a shortcut.
export class KeyTranslator {
  constructor() {
    this.mods = new Set();  // modifier names held
    this.down = new Map();  // code -> name of keys sent as pressed
  }

  shortcutActive(ev) {
    if (ev.getModifierState?.('AltGraph')) return false;  // AltGr types characters
    for (const m of this.mods) if (m !== 'LeftShift' && m !== 'RightShift') return true;
    return false;
  }

  keyDown(ev) {
    if (ev.isComposing || ev.key === 'Dead' || ev.key === 'Process') return [];
    const name = keyName(ev.code);
    if (MODIFIER_NAMES.has(name)) {
      this.mods.add(name);
      this.down.set(ev.code, name);
      return [{key: name, down: true}];
    }
    if (printable(ev.key) && !this.shortcutActive(ev)) return [{text: ev.key}];
    if (!name) return [];
    this.down.set(ev.code, name);
    return [{key: name, down: true}];
  }

  keyUp(ev) {
    const name = this.down.get(ev.code);
    if (!name) return [];
    this.down.delete(ev.code);
    this.mods.delete(name);
    return [{key: name, down: false}];
  }

  // Releases for everything sent as pressed (the page lost the keyboard).
  releaseAll() {
    const out = [...this.down.values()].reverse().map((key) => ({key, down: false}));
    this.down.clear();
    this.mods.clear();
    return out;
  }
}

// Wheel events to line steps: a notch of a mouse wheel (100 pixels, or 3 lines) is one step;
// smaller deltas (touchpads) add up. Positive steps scroll up and left, as the host reads them.
export class WheelSteps {
  constructor(pxPerStep = 100) {
    this.px = pxPerStep;
    this.linePx = pxPerStep / 3;
    this.ax = 0;
    this.ay = 0;
  }

  add(ev, pageW = 800, pageH = 600) {
    const unit = ev.deltaMode === 1 ? this.linePx : ev.deltaMode === 2 ? null : 1;
    this.ax += ev.deltaX * (unit ?? pageW);
    this.ay += ev.deltaY * (unit ?? pageH);
    const sx = Math.trunc(this.ax / this.px);
    const sy = Math.trunc(this.ay / this.px);
    this.ax -= sx * this.px;
    this.ay -= sy * this.px;
    return {dx: sx === 0 ? 0 : -sx, dy: sy === 0 ? 0 : -sy};
  }
}

// Where a picture of remoteW x remoteH sits in an element of w x h: fitted inside with its
// aspect kept, centred. null when either has no area.
export function layout(w, h, remoteW, remoteH) {
  if (!(remoteW > 0 && remoteH > 0 && w > 0 && h > 0)) return null;
  const scale = Math.min(w / remoteW, h / remoteH);
  return {scale, ox: (w - remoteW * scale) / 2, oy: (h - remoteH * scale) / 2};
}

// A point of the element to a pixel of the remote picture; points in the empty bands map to
// the nearest edge pixel. null when there is no picture.
export function toRemote(px, py, w, h, remoteW, remoteH) {
  const l = layout(w, h, remoteW, remoteH);
  if (!l || l.scale <= 0) return null;
  const clamp = (v, max) => Math.min(Math.max(v, 0), max - 1);
  return {
    x: clamp(Math.trunc((px - l.ox) / l.scale), remoteW),
    y: clamp(Math.trunc((py - l.oy) / l.scale), remoteH),
  };
}

// A pixel of the remote picture to a point of the element; null when there is no picture.
export function toElement(x, y, w, h, remoteW, remoteH) {
  const l = layout(w, h, remoteW, remoteH);
  return l && {x: l.scale * x + l.ox, y: l.scale * y + l.oy};
}

// DOM mouse buttons to the buttons of input messages: 0 left, 1 right, 2 middle.
export const buttonIndex = (b) => (b === 2 ? 1 : b === 1 ? 2 : 0);
