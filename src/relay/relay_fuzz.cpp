// libFuzzer target: everything the relay reads from a client datagram before it trusts it.
#include <array>
#include <cstddef>
#include <cstdint>

#include "relay/auth.h"
#include "relay/stun.h"

// Results are ignored: an input fails by crashing or by tripping a sanitizer, not by being
// refused.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovi::relay;
  std::span<const std::uint8_t> d(data, size);
  // Built once for all inputs from fixed arguments, so an input takes the same path each time it
  // is replayed.
  static const Authenticator auth("tovi", "secret", {});
  if (auto m = stun::Message::Parse(d)) {
    std::array<std::uint16_t, 8> unknown{};
    m->UnknownRequired(unknown);
    stun::Addr a;
    m->XorAddress(stun::attr::kXorPeerAddress, a);
    m->ForEach(stun::attr::kXorPeerAddress,
               [&](std::span<const std::uint8_t> v) { stun::Message::DecodeXorAddress(v, a); });
    m->U32(stun::attr::kLifetime);
    if (auto user = m->Text(stun::attr::kUsername)) {
      Md5Digest key{};
      // The default time arguments keep expiry and nonce checks independent of the real clock.
      if (auth.KeyFor(*user, {}, key) == Authenticator::Verdict::kOK) m->CheckIntegrity(key);
    }
    if (auto nonce = m->Text(stun::attr::kNonce)) auth.NonceFresh(*nonce, {});
  }
  return 0;
}
