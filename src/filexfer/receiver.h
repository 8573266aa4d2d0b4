// The seam between a host session or viewer connection and incoming file transfer: the
// session hands every "file" frame to its Receiver, made on the first such frame.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/strings.h"

namespace tovi::filexfer {

// A received file was stored at `path`, or failed with `error` (empty on success).
using FileDone =
    std::function<void(const std::string& name, const std::string& path, const std::string& error)>;

// An outgoing transfer's progress: bytes sent so far and the file's size.
using SendProgress = std::function<void(std::uint64_t sent, std::uint64_t total)>;
// An outgoing transfer ended: `error` empty on success, else the user's text.
using SendDone = std::function<void(const std::string& error)>;

// Stores the files the other side sends.
class Receiver {
 public:
  virtual ~Receiver() = default;
  // One frame of the "file" channel. Called on the network thread: must not block.
  virtual void Handle(const base::Bytes& frame) = 0;
};

}  // namespace tovi::filexfer
