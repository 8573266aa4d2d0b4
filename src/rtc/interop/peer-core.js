// The interop peer's behaviour, shared by the Node (libwebrtc) peer and the Chromium page.
// It speaks a line protocol with the test ("word base64-argument"), opens the session's five
// channels when it offers, echoes every message back on the channel it came from (until the
// test says "quiet"), and starts ICE restarts on request.
//   to the test:   offer|answer <b64 sdp>, cand <b64 json|->, open <label>, echo <label> <n>
//                  (received n bytes), closed <label>, quiet, state <connectionState>,
//                  error <text>
//   from the test: offer|answer <b64 sdp>, cand <b64 json|->, restart, quiet, close
(function (exportTo) {
  const LABELS = ['video', 'input', 'control', 'clip', 'file'];

  function PeerCore(pc, out, b64) {
    const channels = {};
    // Quiet: received messages are only reported. A peer that answers while the test closes
    // would have its sends refused, and libwebrtc closes a channel whose send fails, dropping
    // what it has received but not yet delivered.
    let quiet = false;
    // Candidates may overtake the description they belong to; hold them until it is set.
    let held = [];
    const addHeld = async () => {
      const list = held;
      held = [];
      for (const c of list) await pc.addIceCandidate(c).catch(fail('cand'));
    };
    const fail = (what) => (e) => out('error ' + what + ': ' + (e && e.message ? e.message : e));

    function attach(ch) {
      ch.binaryType = 'arraybuffer';
      channels[ch.label] = ch;
      ch.onopen = () => out('open ' + ch.label);
      ch.onclose = () => out('closed ' + ch.label);
      ch.onmessage = (e) => {
        const data = e.data;
        const n = typeof data === 'string' ? data.length : data.byteLength;
        if (!quiet) {
          try {
            ch.send(data);
          } catch (err) {
            fail('echo')(err);
          }
        }
        out('echo ' + ch.label + ' ' + n);
      };
    }

    pc.onicecandidate = (e) => {
      if (!e.candidate) return out('cand -');
      const c = e.candidate;
      const init = {candidate: c.candidate, sdpMid: c.sdpMid, sdpMLineIndex: c.sdpMLineIndex,
                    usernameFragment: c.usernameFragment || null};
      if (!init.candidate) return out('cand -');
      out('cand ' + b64.enc(JSON.stringify(init)));
    };
    pc.onconnectionstatechange = () => out('state ' + pc.connectionState);
    pc.ondatachannel = (e) => attach(e.channel);

    async function offer(restart) {
      const o = await pc.createOffer(restart ? {iceRestart: true} : {});
      await pc.setLocalDescription(o);
      out('offer ' + b64.enc(pc.localDescription.sdp));
    }

    this.start = async (role) => {
      if (role === 'offer') {
        for (const l of LABELS) attach(pc.createDataChannel(l));
        await offer(false).catch(fail('offer'));
      }
    };

    this.command = async (line) => {
      const sp = line.indexOf(' ');
      const word = sp < 0 ? line : line.slice(0, sp);
      const arg = sp < 0 ? '' : line.slice(sp + 1);
      try {
        if (word === 'offer') {
          await pc.setRemoteDescription({type: 'offer', sdp: b64.dec(arg)});
          await addHeld();
          const a = await pc.createAnswer();
          await pc.setLocalDescription(a);
          out('answer ' + b64.enc(pc.localDescription.sdp));
        } else if (word === 'answer') {
          await pc.setRemoteDescription({type: 'answer', sdp: b64.dec(arg)});
          await addHeld();
        } else if (word === 'cand') {
          if (arg === '-') return;
          const c = JSON.parse(b64.dec(arg));
          if (!pc.remoteDescription) held.push(c);
          else await pc.addIceCandidate(c);
        } else if (word === 'restart') {
          await offer(true);
        } else if (word === 'quiet') {
          quiet = true;
          out('quiet');
        } else if (word === 'close') {
          pc.close();
        }
      } catch (e) {
        fail(word)(e);
      }
    };
  }

  exportTo.PeerCore = PeerCore;
})(typeof module !== 'undefined' ? module.exports : window);
