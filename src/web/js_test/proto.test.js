// The pages' protocol module against the formats the C++ side speaks.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import * as p from '../pages/proto.js';

const hex = (b) => Buffer.from(b).toString('hex');
const text = (b) => new TextDecoder().decode(b);

test('signalling messages keep member order and leave out empty members', () => {
  const cases = [
    [{type: 'register', name: 'Браузер', host_kind: 'browser', device_key: 'a2V5', desired_id: '123456789'},
      '{"type":"register","name":"Браузер","host_kind":"browser","device_key":"a2V5","desired_id":"123456789"}'],
    [{desired_id: '', type: 'connect-request', host_id: '123456789', name: ''},
      '{"type":"connect-request","host_id":"123456789"}'],
    [{type: 'connect-response', accepted: true, perms: {view: true, control: false, clipboard: false, files: false}},
      '{"type":"connect-response","accepted":true,"perms":{"view":true,"control":false}}'],
    [{type: 'connect-response', accepted: false, reason: 'busy'}, '{"type":"connect-response","reason":"busy"}'],
    [{type: 'challenge-resp', response: ''}, '{"type":"challenge-resp"}'],
    [{type: 'peer-left', ice_servers: []}, '{"type":"peer-left"}'],
  ];
  for (const [msg, want] of cases) assert.equal(p.encodeSignal(msg), want);
});

test('signalling messages are read member by member; a mistyped member drops the message', () => {
  const m = p.decodeSignal('{"type":"connect-response","accepted":true,"perms":{"view":true,"control":true,"files":true},' +
      '"host_kind":"browser","ice_servers":[{"urls":["stun:10.0.0.1:3478"]},' +
      '{"urls":["turn:t.example:3478?transport=udp"],"username":"u","credential":"c"},' +
      '{"urls":["stun:x"],"credential":"dropped without a user name"},' +
      '{"urls":["http://evil/","javascript:alert(1)"]}],"extra":{"x":1}}');
  assert.deepEqual(m.perms, {view: true, control: true, clipboard: false, files: true});
  assert.equal(m.host_kind, 'browser');
  assert.deepEqual(m.ice_servers, [
    {urls: ['stun:10.0.0.1:3478']},
    {urls: ['turn:t.example:3478?transport=udp'], username: 'u', credential: 'c'},
    {urls: ['stun:x']},
  ]);
  assert.equal(m.reason, '');
  for (const bad of ['', 'null', '[]', '"x"', '{"type":1}', '{"type":"x","accepted":"yes"}',
    '{"type":"x","perms":{"view":"true"}}', '{"type":"x","ice_servers":{"urls":[]}}', '{"type":"x","name":{}}']) {
    assert.equal(p.decodeSignal(bad), null, bad);
  }
  assert.equal(p.decodeSignal('{"type":"peer-left","sdp":null}').sdp, '');
});

test('candidates travel as the candidate-init dictionary', () => {
  const c = {candidate: 'candidate:1 1 udp 2122260223 10.77.0.1 5000 typ host', sdpMid: '0', sdpMLineIndex: 0};
  const t = p.encodeCandidate(c);
  assert.equal(t, '{"candidate":"candidate:1 1 udp 2122260223 10.77.0.1 5000 typ host","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":null}');
  assert.deepEqual(p.decodeCandidate(t), c);
  assert.equal(p.encodeCandidate(null), '');
  assert.equal(p.encodeCandidate({candidate: ''}), '');
  for (const bad of ['x', '{}', '{"candidate":5}', '{"candidate":"a"}']) assert.equal(p.decodeCandidate(bad), null, bad);
});

test('control messages: zero members left out, 64-bit nonces, display lists', () => {
  assert.equal(text(p.encodeCtl({t: 'displays', ds: [{i: 0, w: 1920, h: 1080, p: true}, {i: 1, w: 1280, h: 1024}], di: 0})),
      '{"t":"displays","ds":[{"i":0,"w":1920,"h":1080,"p":true},{"i":1,"w":1280,"h":1024}]}');
  assert.equal(text(p.encodeCtl({t: 'quality', q: -1, sc: 50})), '{"t":"quality","q":-1,"sc":50}');
  assert.equal(text(p.encodeCtl({t: 'setdisp', di: 0})), '{"t":"setdisp"}');
  assert.equal(text(p.encodeCtl({t: 'perms', perms: {view: true, control: false}})), '{"t":"perms","perms":{"view":true,"control":false}}');
  assert.equal(text(p.encodeCtl({t: 'pong', n: 1765900000000000123n})), '{"t":"pong","n":1765900000000000123}');

  const d = p.decodeCtl(new TextEncoder().encode('{"t":"displays","ds":[{"i":0,"w":640,"h":400,"p":true},{"i":1,"w":640,"h":400}],"zz":1}'));
  assert.equal(d.di, 0);
  assert.deepEqual(d.ds, [{i: 0, w: 640, h: 400, p: true}, {i: 1, w: 640, h: 400, p: false}]);
  const ping = p.decodeCtl('{"t":"ping","n":1765900000000000123}');
  assert.equal(typeof ping.n, 'bigint');
  assert.ok(ping.n - 1765900000000000123n < 1000n && ping.n - 1765900000000000123n > -1000n);
  assert.equal(p.decodeCtl('{"t":"pong"}').n, 0n);
  assert.equal(p.decodeCtl('{"t":"screen","w":1440,"h":900}').w, 1440);
  for (const bad of ['', 'x', '[]', '{}', '{"t":5}', '{"t":"screen","w":"1"}', '{"t":"perms","perms":[]}', '{"t":"displays","ds":{}}']) {
    assert.equal(p.decodeCtl(bad), null, bad);
  }
});

test('input messages always carry "b" and nothing empty', () => {
  const cases = [
    [{t: 'mm', x: 0, y: 0}, '{"t":"mm","b":0}'],
    [{t: 'mm', x: 100, y: 50}, '{"t":"mm","x":100,"y":50,"b":0}'],
    [{t: 'mb', b: 1, d: true}, '{"t":"mb","b":1,"d":true}'],
    [{t: 'mw', dx: 0, dy: -3}, '{"t":"mw","b":0,"dy":-3}'],
    [{t: 'key', k: 'LeftShift', d: false}, '{"t":"key","b":0,"k":"LeftShift"}'],
    [{t: 'text', s: 'привет "мир"'}, '{"t":"text","b":0,"s":"привет \\"мир\\""}'],
  ];
  for (const [m, want] of cases) assert.equal(text(p.encodeInput(m)), want);
});

test('tile and frame-end messages', () => {
  const jpeg = new Uint8Array(1000).fill(7);
  const tile = p.encodeTile(256, 128, 128, 64, jpeg);
  assert.equal(tile.length, 1013);
  assert.equal(hex(tile.subarray(0, 13)), '01010000800080004000000' + '3e8');
  assert.deepEqual({...p.decodeTile(tile), jpeg: undefined}, {x: 256, y: 128, w: 128, h: 64, jpeg: undefined});
  assert.equal(p.decodeTile(tile).jpeg.length, 1000);
  assert.equal(hex(p.encodeFrameEnd(3)), '0200000003');
  assert.equal(hex(p.encodeFrameEnd(2 ** 32)), '0200000000');

  const longer = new Uint8Array(1014);
  longer.set(tile);
  for (const bad of [tile.subarray(0, 12), longer, tile.subarray(0, 1012), p.encodeFrameEnd(1)]) {
    assert.equal(p.decodeTile(bad), null);
  }
  const empty = p.decodeTile(p.encodeTile(0, 0, 128, 128, new Uint8Array(0)));
  assert.equal(empty.jpeg.length, 0);
});

test('clipboard frames', () => {
  assert.equal(hex(p.encodeClipText('hé')), '0168c3a9');
  assert.deepEqual(p.decodeClip(Uint8Array.of(1, 0x68, 0x69)), {kind: 1, text: 'hi'});
  assert.equal(p.decodeClip(Uint8Array.of(2, 0x89)).kind, 2);
  assert.deepEqual(p.decodeClip(Uint8Array.of(1)), {kind: 1, text: ''});
  assert.equal(p.decodeClip(Uint8Array.of(3, 1)), null);
  assert.equal(p.decodeClip(new Uint8Array(0)), null);
});

test('file frames and safe names', () => {
  const start = p.encodeFileStart('отчёт.pdf', 70000);
  const name = new TextEncoder().encode('отчёт.pdf');
  assert.equal(start.length, name.length + 11);
  assert.deepEqual(p.decodeFileStart(start), {name: 'отчёт.pdf', size: 70000});
  assert.equal(p.decodeFileStart(start.subarray(0, start.length - 1)), null);
  const longer = new Uint8Array(start.length + 1);
  longer.set(start);
  assert.equal(p.decodeFileStart(longer), null);
  assert.equal(hex(p.encodeFileData(Uint8Array.of(9, 8))), '020908');
  assert.equal(hex(p.encodeFileEnd()), '03');

  const names = [
    ['../../notes/plan.txt', 'plan.txt'], ['C:\\temp\\plan.txt', 'plan.txt'], ['   ', 'received-file'],
    ['.', 'received-file'], ['..', 'received-file'], ['a/b/', 'b'], ['x\u0001y\u001f.txt', 'xy.txt'],
    ['  report.pdf ', 'report.pdf'], ['', 'received-file'],
  ];
  for (const [raw, want] of names) assert.equal(p.safeFileName(raw), want, raw);
});

test('IDs and Base64', async () => {
  assert.ok(p.validID('123456789'));
  for (const bad of ['012345678', '12345678', '1234567890', '12345678a', '']) assert.ok(!p.validID(bad), bad);
  assert.equal(p.normalizeID(' 123 456-789 '), '123456789');
  assert.equal(p.formatID('123456789'), '123 456 789');
  assert.deepEqual(p.b64decode('AAEC/w=='), Uint8Array.of(0, 1, 2, 255));
  for (const bad of ['AAE', 'AA=A', '!!!!', 5]) assert.equal(p.b64decode(bad), null, String(bad));
  assert.equal(p.b64encode(Uint8Array.of(0, 1, 2, 255)), 'AAEC/w==');
  // The public key of RFC 8032's first test derives the ID a computer with it registers under.
  const pub = Buffer.from('d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a', 'hex');
  assert.equal(await p.deriveID(new Uint8Array(pub)), '890274913');
});
