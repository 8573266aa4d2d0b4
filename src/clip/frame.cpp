#include "clip/frame.h"

namespace tovi::clip {

base::Bytes Encode(const std::string& text, const base::Bytes& image) {
  base::Bytes f;
  if (!text.empty()) {
    f.reserve(1 + text.size());
    f.push_back(kFrameText);
    f.insert(f.end(), text.begin(), text.end());
  } else {
    f.reserve(1 + image.size());
    f.push_back(kFrameImage);
    f.insert(f.end(), image.begin(), image.end());
  }
  return f;
}

std::optional<Content> Decode(std::span<const std::uint8_t> frame) {
  if (frame.empty()) return std::nullopt;
  auto body = frame.subspan(1);
  switch (frame[0]) {
    case kFrameText:
      return Content{.text = std::string(body.begin(), body.end())};
    case kFrameImage:
      return Content{.image = base::Bytes(body.begin(), body.end())};
    default:
      return std::nullopt;
  }
}

}  // namespace tovi::clip
