// Clipboard: one system clipboard as the synchroniser sees it, text or a PNG image. Real()
// is the process's own; tests use FakeClipboard (testing/) or a private X display.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/strings.h"

namespace tovi::clip {

// What a clipboard holds: text (UTF-8) or an image (PNG bytes); at most one is non-empty.
struct Content {
  std::string text;
  base::Bytes image;
  bool operator==(const Content&) const = default;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The text, else the image; empty when there is nothing to share (nothing on the
  // clipboard, no text or PNG form, or the clipboard's owner did not answer in time). May
  // wait for the owner, within a bounded time; never call it on the network thread.
  virtual std::optional<Content> Read() = 0;
  // Puts the text when it is not empty, else the image when that is not empty; with both
  // empty, changes nothing. Never waits: safe on the network thread.
  virtual void Write(const std::string& text, const base::Bytes& image) = 0;
};

// The system clipboard of this process: on Linux the X11 CLIPBOARD selection of $DISPLAY,
// on macOS the general pasteboard. Opened on the first call; when it cannot be opened, Read
// is always empty and Write does nothing (on X11 it tries again now and then).
std::shared_ptr<Clipboard> Real();

}  // namespace tovi::clip
