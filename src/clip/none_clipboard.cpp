// Platforms without a clipboard back end: nothing to share, writes have no effect.
#include "clip/clipboard.h"

namespace tovi::clip {
namespace {

class NoClipboard final : public Clipboard {
 public:
  std::optional<Content> Read() override { return std::nullopt; }
  void Write(const std::string&, const base::Bytes&) override {}
};

}  // namespace

std::shared_ptr<Clipboard> Real() {
  static auto* real = new std::shared_ptr<Clipboard>(std::make_shared<NoClipboard>());
  return *real;
}

}  // namespace tovi::clip
