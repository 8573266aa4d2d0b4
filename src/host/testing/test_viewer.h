// TestViewer: a small viewer for the host's tests, built from the signalling client and the
// WebRTC stack. It asks a host for a session (answering the unattended challenge when it has
// a password), opens the five channels, and lets the test read what the host streams and
// send control and input messages.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "base/strings.h"
#include "capture/image.h"
#include "proto/session.h"
#include "proto/signal.h"
#include "rtc/peer_connection.h"
#include "signal/server.h"

namespace tovi::signal {
class Client;
}

namespace tovi::host::testing {

using namespace std::chrono_literals;

struct ViewerOptions {
  std::string url;  // the signalling server
  std::string hostID;
  std::string name = "тест-зритель";
  std::string password;  // empty: answers a challenge with an empty response
  // Channels opened, in this order; the host needs all five to start.
  std::vector<std::string> labels = {"video", "input", "control", "clip", "file"};
  // Sends the first candidates before the offer (the host must hold them).
  bool candidatesFirst = false;
  // Waits until every channel is open before Connect returns.
  bool waitOpen = true;
  std::chrono::milliseconds timeout = 20s;
  // The largest message this viewer accepts; 0: the stack's own (libwebrtc takes 256 KiB).
  std::size_t maxMessageSize = 0;
};

class TestViewer {
 public:
  struct Tile {
    int x = 0, y = 0, w = 0, h = 0;
    base::Bytes jpeg;
  };
  struct Frame {
    std::vector<Tile> tiles;
    std::uint32_t number = 0;
    // "x y w h" of each tile, in the order received.
    std::vector<std::string> Rects() const;
  };

  // The connected viewer, or the reason the host refused ("busy", "no-display", ...; "refused"
  // for a refusal without reason) or the failure.
  static base::Result<std::unique_ptr<TestViewer>> Connect(const ViewerOptions& o);
  ~TestViewer();

  const proto::Permissions& granted() const { return granted_; }
  rtc::PeerConnection& pc() { return *pc_; }

  // The first control message of `type` that arrives (earlier ones of other types stay
  // readable through TakeCtl); empty after `timeout`.
  std::optional<proto::CtlMsg> WaitCtl(const std::string& type,
                                       std::chrono::milliseconds timeout = 10s);
  std::vector<proto::CtlMsg> TakeCtl();
  // The tiles up to the next frame end; empty after `timeout`.
  std::optional<Frame> WaitFrame(std::chrono::milliseconds timeout = 10s);
  // The next "video" message as it came (any type); empty after `timeout`.
  std::optional<base::Bytes> WaitVideo(std::chrono::milliseconds timeout = 10s);
  // Video messages received and not yet read.
  std::size_t VideoPending();
  // The next message on "clip" or "file"; empty after `timeout`.
  std::optional<base::Bytes> WaitMessage(const std::string& label,
                                         std::chrono::milliseconds timeout = 10s);
  std::size_t Pending(const std::string& label);
  // The next signalling message other than answers and candidates.
  std::optional<proto::SignalMsg> WaitSignal(const std::string& type,
                                             std::chrono::milliseconds timeout = 10s);

  base::Status SendCtl(const proto::CtlMsg& m);
  base::Status SendInput(const proto::InputMsg& m);
  base::Status Send(const std::string& label, const base::Bytes& b);
  // An ICE-restart offer through the server; waits for the host's answer.
  base::Status Renegotiate();
  // Ends the signalling connection (the server tells the host "peer-left").
  void CloseSignal();
  // Closes the peer connection without "bye".
  void ClosePeer();
  // Answers received so far.
  int answers() const;

 private:
  TestViewer() = default;
  void reader();
  void onVideo(base::Bytes b);
  void onCtl(base::Bytes b);

  std::shared_ptr<signal::Client> cl_;
  std::shared_ptr<rtc::PeerConnection> pc_;
  std::map<std::string, std::shared_ptr<rtc::DataChannel>> ch_;
  proto::Permissions granted_;
  std::thread reader_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<base::Bytes> video_;
  std::deque<proto::CtlMsg> ctl_;
  std::map<std::string, std::deque<base::Bytes>> other_;  // "clip" and "file"
  std::deque<proto::SignalMsg> signals_;
  std::vector<std::string> pending_;  // candidates before the answer
  bool haveAnswer_ = false;
  int answers_ = 0;
  int open_ = 0;
};

// "x y w h" of every tile of the 128-pixel grid of a w by h frame, row by row.
std::vector<std::string> GridRects(int w, int h);

// A server configuration for tests: loopback, and a STUN URL on an unused loopback port.
signal::Options LoopbackServerOptions();

// Decodes a JPEG into RGBA; empty on failure.
capture::Image DecodeJPEG(const base::Bytes& jpeg);

}  // namespace tovi::host::testing
