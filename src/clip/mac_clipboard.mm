// The macOS general pasteboard: plain text (UTF-8) and PNG images.
#import <AppKit/AppKit.h>

#include "clip/clipboard.h"
#include "clip/constants.h"

namespace tovi::clip {
namespace {

class MacClipboard final : public Clipboard {
 public:
  std::optional<Content> Read() override {
    @autoreleasepool {
      NSPasteboard* pb = [NSPasteboard generalPasteboard];
      NSString* s = [pb stringForType:NSPasteboardTypeString];
      if (s.length > 0) {
        const char* u = s.UTF8String;
        if (u && *u) return Content{.text = u};
      }
      NSData* png = [pb dataForType:NSPasteboardTypePNG];
      if (png.length > 0 && png.length <= kMaxContent) {
        const auto* b = static_cast<const std::uint8_t*>(png.bytes);
        return Content{.image = base::Bytes(b, b + png.length)};
      }
      return std::nullopt;
    }
  }

  void Write(const std::string& text, const base::Bytes& image) override {
    @autoreleasepool {
      NSPasteboard* pb = [NSPasteboard generalPasteboard];
      if (!text.empty()) {
        NSString* s = [[NSString alloc] initWithBytes:text.data()
                                               length:text.size()
                                             encoding:NSUTF8StringEncoding];
        if (!s) return;
        [pb clearContents];
        [pb setString:s forType:NSPasteboardTypeString];
      } else if (!image.empty()) {
        [pb clearContents];
        [pb setData:[NSData dataWithBytes:image.data() length:image.size()]
            forType:NSPasteboardTypePNG];
      }
    }
  }
};

}  // namespace

std::shared_ptr<Clipboard> Real() {
  static auto* real = new std::shared_ptr<Clipboard>(std::make_shared<MacClipboard>());
  return *real;
}

}  // namespace tovi::clip
