// Seams for the connection's clipboard synchroniser and incoming-file receiver. The packages
// that implement them plug in through Options::NewClipSyncer and Options::NewFileReceiver;
// while those are unset the connection drops "clip" and "file" frames and shares nothing.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "base/strings.h"

namespace tovi::viewer {

// Keeps the local clipboard and the host's in step for one connection.
class ClipSyncer {
 public:
  virtual ~ClipSyncer() = default;
  // Polls the local clipboard and sends changes until `st` is stopped. Runs on a task of
  // its own; started again (on the same syncer) after every new grant of the right.
  virtual void Run(std::stop_token st) = 0;
  // One frame from the host. Called on the network thread: must not block.
  virtual void Apply(const base::Bytes& frame) = 0;
};

// Stores the files the host sends.
class FileReceiver {
 public:
  virtual ~FileReceiver() = default;
  // One frame of the "file" channel. Called on the network thread: must not block.
  virtual void Handle(const base::Bytes& frame) = 0;
};

// Sends one frame to the host; errors are ignored.
using FrameSender = std::function<void(const base::Bytes&)>;
// A received file was stored at `path`, or failed with `error` (empty on success).
using FileDone =
    std::function<void(const std::string& name, const std::string& path, const std::string& error)>;

}  // namespace tovi::viewer
