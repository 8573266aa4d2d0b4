// Receiver: stores the files the other side sends on the "file" channel. The host session
// and the viewer connection each make one on the first file frame and hand it every frame.
// A file is written under a hidden temporary name beside its destination and takes its
// final name only when the announced number of bytes has arrived; anything else removes it
// and reports a failure.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/strings.h"

namespace tovi::filexfer {

// A received file was stored at `path`, or failed with `error` (empty on success). `name` is
// the name as the sender gave it.
using FileDone =
    std::function<void(const std::string& name, const std::string& path, const std::string& error)>;
// Bytes of the file being received so far, and its announced size.
using ReceiveProgress =
    std::function<void(const std::string& name, std::uint64_t written, std::uint64_t size)>;

// An outgoing transfer's progress: bytes sent so far and the file's size.
using SendProgress = std::function<void(std::uint64_t sent, std::uint64_t total)>;
// An outgoing transfer ended: `error` empty on success, else the user's text.
using SendDone = std::function<void(const std::string& error)>;

class Receiver {
 public:
  virtual ~Receiver() = default;
  // One frame of the "file" channel, handed to the receiver's own writer task. Called on the
  // network thread: it waits only when the disk has fallen 8 MiB behind the network.
  virtual void Handle(const base::Bytes& frame) = 0;
  // The session ended or the files right was revoked: a file being received fails with
  // `why` and its partial content is removed (in order, after the frames handed over
  // before). Later frames start over with a start frame.
  virtual void Cancel(const std::string& why) = 0;
};

// Files go to `dir` (fixed here; usually DownloadsDir()). `progress` may be null; `done` is
// called once per file. Both run on the receiver's writer task, which the destructor lets
// finish what was handed over (reporting nothing more for a file left open) and joins.
std::shared_ptr<Receiver> NewReceiver(const std::string& dir, ReceiveProgress progress,
                                      FileDone done);

}  // namespace tovi::filexfer
