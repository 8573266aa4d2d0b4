// The viewer's answer to the unattended-access challenge, off the page's main thread:
// Argon2id of the password with the host's salt (1 pass, 64 MiB, 4 lanes, 32 bytes), then
// HMAC-SHA256 of the host's nonce keyed with that verifier. The password never leaves the
// page. In: {password, salt, nonce} (bytes); out: {response} (bytes) or {error}.
importScripts('./argon2.js', './sha256.js', './hmac.js');

onmessage = async (e) => {
  const {password, salt, nonce} = e.data;
  try {
    const verifier = await self.hashwasm.argon2id({
      password, salt, parallelism: 4, iterations: 1, memorySize: 65536, hashLength: 32,
      outputType: 'binary',
    });
    const mac = await self.hashwasm.createHMAC(self.hashwasm.createSHA256(), verifier);
    mac.init();
    mac.update(nonce);
    postMessage({response: mac.digest('binary')});
  } catch (err) {
    postMessage({error: String(err && err.message || err)});
  }
};
