// A libwebrtc peer (Google's implementation, prebuilt in @roamhq/wrtc) driven over
// stdin/stdout by the interop test. Usage: node wrtc-peer.js offer|answer
const readline = require('readline');
const {RTCPeerConnection} = require('@roamhq/wrtc');
const {PeerCore} = require('./peer-core.js');

const role = process.argv[2] === 'offer' ? 'offer' : 'answer';
const out = (line) => process.stdout.write(line + '\n');
const b64 = {
  enc: (s) => Buffer.from(s, 'utf8').toString('base64'),
  dec: (s) => Buffer.from(s, 'base64').toString('utf8'),
};

// No ICE servers: host candidates only, nothing leaves the machine.
const pc = new RTCPeerConnection({iceServers: []});
const peer = new PeerCore(pc, out, b64);
const rl = readline.createInterface({input: process.stdin});
rl.on('line', (line) => peer.command(line.trim()));
rl.on('close', () => {
  pc.close();
  process.exit(0);
});
// Never outlive a stuck test.
setTimeout(() => process.exit(2), 120000).unref();
peer.start(role);
