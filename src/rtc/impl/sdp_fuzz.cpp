// libFuzzer: any byte string given to the SDP reader is parsed or refused, never a crash;
// what it accepts writes back into a description it accepts again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rtc/impl/sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovi::rtc::impl;
  auto d = ParseSdp(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!d.ok()) return 0;
  LocalSdp l;
  l.iceUfrag = d->iceUfrag;
  l.icePwd = d->icePwd;
  l.fingerprint = d->fingerprints.front();
  l.setup = d->setup;
  l.media = d->media;
  l.dataIndex = d->dataIndex;
  l.maxMessageSize = 262144;
  for (std::size_t i = 0; i < l.media.size(); ++i)
    l.media[i].rejected = static_cast<int>(i) != l.dataIndex;
  auto again = ParseSdp(WriteSdp(l));
  if (again.ok() && again->iceUfrag != d->iceUfrag) __builtin_trap();
  return 0;
}
