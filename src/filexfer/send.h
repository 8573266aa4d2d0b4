// Send: streams one local file over the "file" channel (start, data frames, end) with flow
// control on the channel's buffered amount. Runs on the caller's task until the transfer
// ends; the host session and the viewer connection start one task per outgoing file.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>

#include "base/result.h"
#include "filexfer/receiver.h"

namespace tovi::filexfer {

// The channel's "buffered amount is low" event as something a sending task can wait for.
class Drain {
 public:
  // From the channel's OnBufferedAmountLow handler: never blocks.
  void Notify();
  // A count of the events so far, to wait past.
  std::uint64_t Epoch();
  // Waits until an event after `epoch`, a stop of `st`, or `limit`.
  void WaitPast(std::uint64_t epoch, std::stop_token st, std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::uint64_t epoch_ = 0;  // guarded by mu_
};

// The sending side of a "file" channel.
struct Outlet {
  std::function<base::Status(std::span<const std::uint8_t>)> send;
  std::function<std::size_t()> buffered;  // bytes queued in the channel
  // Set to the channel's low-water event (threshold kLowWater); null: the sender polls.
  std::shared_ptr<Drain> drain;
  // Why a stop of the transfer's token happened (the user's text); null: kErrStopped.
  std::function<std::string()> stopReason;
};

// Sends the file at `path`, then waits until the peer has acknowledged every frame.
// `done` is called exactly once, on this task: empty on success, else the user's text (the
// file could not be read, it changed size while it was read, the channel failed, or `st`
// was stopped). After an interruption the receiver sees no end frame or a short count, so
// nothing of the file looks complete there. `progress` (may be null) is called every
// megabyte and at the end.
void Send(std::stop_token st, const Outlet& out, const std::string& path, SendProgress progress,
          SendDone done);

}  // namespace tovi::filexfer
