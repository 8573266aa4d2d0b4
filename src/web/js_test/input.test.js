// Local input as the viewer page sends it: the same key names, text and steps as the
// desktop viewer for the same gestures.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {KeyTranslator, WheelSteps, buttonIndex, keyName, toElement, toRemote} from '../pages/input.js';

// A keyboard event as the browser gives it.
const ev = (code, key, extra = {}) => ({code, key, getModifierState: (m) => !!extra[m], ...extra});

test('physical keys map to the key names of input messages', () => {
  const cases = [
    ['KeyA', 'A'], ['KeyZ', 'Z'], ['Digit0', '0'], ['Numpad7', '7'], ['Enter', 'Return'],
    ['NumpadEnter', 'KP_Enter'], ['Backspace', 'BackSpace'], ['ArrowLeft', 'Left'], ['F12', 'F12'],
    ['F13', ''], ['ShiftRight', 'RightShift'], ['MetaLeft', 'LeftSuper'], ['Backquote', '`'],
    ['Backslash', '\\'], ['Quote', "'"], ['PageDown', 'PageDown'], ['CapsLock', 'CapsLock'],
    ['AudioVolumeUp', ''], ['', ''],
  ];
  for (const [code, name] of cases) assert.equal(keyName(code), name, code);
});

test('typing, shortcuts and modifiers', () => {
  const cases = [
    ['a alone is text', [['down', ev('KeyA', 'a')], ['up', ev('KeyA', 'a')]], [{text: 'a'}]],
    ['Control+C is a shortcut of key events, no text',
      [['down', ev('ControlLeft', 'Control')], ['down', ev('KeyC', 'c')], ['up', ev('KeyC', 'c')], ['up', ev('ControlLeft', 'Control')]],
      [{key: 'LeftControl', down: true}, {key: 'C', down: true}, {key: 'C', down: false}, {key: 'LeftControl', down: false}]],
    ['Shift+a sends the Shift key and the text A',
      [['down', ev('ShiftLeft', 'Shift')], ['down', ev('KeyA', 'A')], ['up', ev('KeyA', 'A')], ['up', ev('ShiftLeft', 'Shift')]],
      [{key: 'LeftShift', down: true}, {text: 'A'}, {key: 'LeftShift', down: false}]],
    ['Space alone is a space', [['down', ev('Space', ' ')], ['up', ev('Space', ' ')]], [{text: ' '}]],
    ['Control+Space is key events',
      [['down', ev('ControlRight', 'Control')], ['down', ev('Space', ' ')], ['up', ev('Space', ' ')], ['up', ev('ControlRight', 'Control')]],
      [{key: 'RightControl', down: true}, {key: 'Space', down: true}, {key: 'Space', down: false}, {key: 'RightControl', down: false}]],
    ['keys that type nothing are key events', [['down', ev('Enter', 'Enter')], ['up', ev('Enter', 'Enter')], ['down', ev('F5', 'F5')]],
      [{key: 'Return', down: true}, {key: 'Return', down: false}, {key: 'F5', down: true}]],
    ['Cyrillic and characters outside the basic plane are text', [['down', ev('KeyG', 'п')], ['down', ev('KeyE', '😀')]],
      [{text: 'п'}, {text: '😀'}]],
    ['AltGr types characters', [['down', ev('AltRight', 'AltGraph')], ['down', ev('KeyQ', '@', {AltGraph: true})]],
      [{key: 'RightAlt', down: true}, {text: '@'}]],
    ['dead keys and composition wait for the character',
      [['down', ev('BracketLeft', 'Dead')], ['down', ev('KeyA', 'a', {isComposing: true})], ['down', ev('KeyE', 'é')]],
      [{text: 'é'}]],
    ['unknown keys send nothing', [['down', ev('AudioVolumeUp', 'AudioVolumeUp')], ['up', ev('AudioVolumeUp', 'AudioVolumeUp')]], []],
    ['a key released after its shortcut ended still goes up',
      [['down', ev('AltLeft', 'Alt')], ['down', ev('Tab', 'Tab')], ['up', ev('AltLeft', 'Alt')], ['up', ev('Tab', 'Tab')]],
      [{key: 'LeftAlt', down: true}, {key: 'Tab', down: true}, {key: 'LeftAlt', down: false}, {key: 'Tab', down: false}]],
  ];
  for (const [name, events, want] of cases) {
    const t = new KeyTranslator();
    const got = events.flatMap(([dir, e]) => (dir === 'down' ? t.keyDown(e) : t.keyUp(e)));
    assert.deepEqual(got, want, name);
  }
});

test('losing the keyboard releases what was sent as pressed', () => {
  const t = new KeyTranslator();
  t.keyDown(ev('ShiftLeft', 'Shift'));
  t.keyDown(ev('ControlLeft', 'Control'));
  t.keyDown(ev('KeyX', 'x'));
  assert.deepEqual(t.releaseAll(), [
    {key: 'X', down: false}, {key: 'LeftControl', down: false}, {key: 'LeftShift', down: false},
  ]);
  assert.deepEqual(t.releaseAll(), []);
  assert.deepEqual(t.keyDown(ev('KeyA', 'a')), [{text: 'a'}]);
});

test('wheel: a notch is one step, small deltas add up, up and left are positive', () => {
  const cases = [
    [[{deltaMode: 0, deltaX: 0, deltaY: 100}], [{dx: 0, dy: -1}]],
    [[{deltaMode: 0, deltaX: 0, deltaY: -120}], [{dx: 0, dy: 1}]],
    [[{deltaMode: 0, deltaX: 0, deltaY: 40}, {deltaMode: 0, deltaX: 0, deltaY: 40}, {deltaMode: 0, deltaX: 0, deltaY: 40}],
      [{dx: 0, dy: 0}, {dx: 0, dy: 0}, {dx: 0, dy: -1}]],
    [[{deltaMode: 1, deltaX: 0, deltaY: 3}], [{dx: 0, dy: -1}]],
    [[{deltaMode: 0, deltaX: 250, deltaY: 0}], [{dx: -2, dy: 0}]],
    [[{deltaMode: 2, deltaX: 0, deltaY: 1}], [{dx: 0, dy: -6}]],
  ];
  for (const [events, want] of cases) {
    const w = new WheelSteps();
    assert.deepEqual(events.map((e) => w.add(e, 800, 600)), want, JSON.stringify(events));
  }
});

test('the element maps onto the remote picture, fitted and centred', () => {
  // 960 x 700 showing 1920 x 1080: scale 0.5, bands of 80 above and below.
  assert.deepEqual(toRemote(480, 30, 960, 700, 1920, 1080), {x: 960, y: 0});
  assert.deepEqual(toRemote(959.9, 699, 960, 700, 1920, 1080), {x: 1919, y: 1079});
  assert.deepEqual(toRemote(0, 80, 960, 700, 1920, 1080), {x: 0, y: 0});
  assert.deepEqual(toRemote(-5, -5, 960, 700, 1920, 1080), {x: 0, y: 0});
  assert.equal(toRemote(10, 10, 960, 700, 0, 0), null);
  assert.equal(toRemote(10, 10, 0, 700, 1920, 1080), null);
  assert.deepEqual(toElement(960, 540, 960, 700, 1920, 1080), {x: 480, y: 350});
  assert.deepEqual([0, 1, 2, 3].map(buttonIndex), [0, 2, 1, 0]);
});
