// The seam between a host session or viewer connection and clipboard synchronisation: the
// session owns one Syncer while the clipboard right is granted and feeds it the "clip" frames.
#pragma once

#include <functional>
#include <stop_token>

#include "base/strings.h"

namespace tovi::clip {

// Sends one frame to the other side; errors are ignored.
using FrameSender = std::function<void(const base::Bytes&)>;

// Keeps the local clipboard and the other side's in step for one session.
class Syncer {
 public:
  virtual ~Syncer() = default;
  // Polls the local clipboard and sends changes until `st` is stopped. Runs on a task of
  // its own; started again (on the same syncer) after every new grant of the right.
  virtual void Run(std::stop_token st) = 0;
  // One frame from the other side. Called on the network thread: must not block.
  virtual void Apply(const base::Bytes& frame) = 0;
};

}  // namespace tovi::clip
