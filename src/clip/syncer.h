// Syncer: keeps the local clipboard and the other side's in step for one session. The host
// session and the viewer connection each own one while the clipboard right is granted, run
// its polling on a task of their own and hand it the "clip" frames (see README.md).
#pragma once

#include <functional>
#include <memory>
#include <stop_token>

#include "base/clock.h"
#include "base/result.h"
#include "base/strings.h"
#include "clip/clipboard.h"

namespace tovi::clip {

// Sends one frame to the other side; a failure (such as a frame above the peer's message
// limit) is logged by the syncer, and that content is not sent again until it changes.
using FrameSender = std::function<base::Status(const base::Bytes&)>;

class Syncer {
 public:
  virtual ~Syncer() = default;
  // Polls the local clipboard every 700 ms and sends what changed until `st` is stopped;
  // what is on the clipboard when it starts is not sent. Runs on a task of its own; started
  // again (on the same syncer) after every new grant of the right.
  virtual void Run(std::stop_token st) = 0;
  // One frame from the other side: written to the local clipboard and not sent back.
  // Called on the network thread: does not block.
  virtual void Apply(const base::Bytes& frame) = 0;
};

// A syncer between `cb` and the other side. `clock` (tests) drives the polling; null: the
// system clock, which must outlive the syncer.
std::shared_ptr<Syncer> NewSyncer(std::shared_ptr<Clipboard> cb, FrameSender send,
                                  base::Clock* clock = nullptr);

}  // namespace tovi::clip
