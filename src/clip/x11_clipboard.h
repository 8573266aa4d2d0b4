// The X11 CLIPBOARD selection of one display: a hidden window owns the selection while our
// content is current and answers other clients (TARGETS, UTF8_STRING, text/plain;charset=utf-8,
// STRING, image/png; INCR for large content); reading converts the current owner's selection
// with a time limit. A connection and a thread of its own do all X work. Real() on Linux is
// one of these on $DISPLAY; tests open their own on private Xvfb servers.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "clip/clipboard.h"

namespace tovi::clip {

// The clipboard of `display` (":3"; empty: $DISPLAY). Fails when the display cannot be
// opened. After a lost server it reconnects on a later call.
base::Result<std::shared_ptr<Clipboard>> OpenX11(const std::string& display);

}  // namespace tovi::clip
