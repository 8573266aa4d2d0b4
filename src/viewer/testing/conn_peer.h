// ConnTestPeer: what tests may reach inside a Conn (its peer connection, its stop signal,
// its picture slot).
#pragma once

#include <memory>

#include "viewer/viewer.h"

namespace tovi::viewer {

class ConnTestPeer {
 public:
  static rtc::PeerConnection& pc(Conn& c) { return *c.pc; }
  static bool closed(Conn& c) { return c.closed(); }
  // Puts `pic` (null: none) in place of the picture, as if the host had announced another
  // size or none yet.
  static void setPicture(Conn& c, std::shared_ptr<Picture> pic) { c.buf.store(std::move(pic)); }
};

}  // namespace tovi::viewer
