// One SCTP association over DTLS through usrsctp's AF_CONN. Thin: it owns the socket, turns
// usrsctp's callbacks into events, and leaves channels and queues to the peer connection.
// Thread-confined to the network thread, like everything usrsctp does here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/result.h"
#include "base/strings.h"

struct socket;

namespace tovi::rtc::impl {

// Starts usrsctp once for the process (no threads of its own). Network thread only.
void InitSctpOnce();
// Associations alive in the process; tests check that they are all cleaned up.
int LiveSctpAssociations();

class SctpAssociation {
 public:
  struct Events {
    // An SCTP packet for the peer (to be sent through DTLS).
    std::function<void(std::span<const std::uint8_t>)> output;
    std::function<void()> up;
    // The association ended: lost (timeout, abort), or shut down gracefully (by either side;
    // the peer's SHUTDOWN already counts, as the peer sends nothing more after it).
    std::function<void(bool lost)> down;
    // One whole message; larger ones than the association accepts are dropped (and logged).
    std::function<void(std::uint16_t sid, std::uint32_t ppid, base::Bytes msg)> message;
    // The peer reset these incoming streams (its channels closed).
    std::function<void(std::vector<std::uint16_t> sids)> incomingReset;
    // Send buffer space was freed; `outstanding` bytes remain inside usrsctp.
    std::function<void(std::size_t outstanding)> writable;
  };

  // Incoming messages above `maxMessage` bytes are dropped.
  SctpAssociation(Events ev, std::size_t maxMessage);
  ~SctpAssociation();  // aborts the association
  SctpAssociation(const SctpAssociation&) = delete;
  SctpAssociation& operator=(const SctpAssociation&) = delete;

  base::Status Start(std::uint16_t localPort, std::uint16_t remotePort);
  // A decrypted DTLS record from the peer.
  void Input(std::span<const std::uint8_t> packet);

  enum class SendResult { kOk, kWouldBlock, kError };
  struct SendParams {
    std::uint16_t sid = 0;
    std::uint32_t ppid = 0;
    bool unordered = false;
    std::uint8_t prPolicy = 0;  // 0 none, 1 retransmit limit, 2 lifetime
    std::uint32_t prValue = 0;
  };
  SendResult Send(const SendParams& p, std::span<const std::uint8_t> data);
  // Resets our outgoing streams (closes the channels' sending half).
  bool ResetStreams(const std::vector<std::uint16_t>& sids);
  // Graceful end: SHUTDOWN goes out once the peer has acknowledged everything sent so far;
  // `down(false)` follows when the peer confirms. Nothing can be sent afterwards.
  void Shutdown();
  // After Shutdown: the peer has acknowledged every message handed over.
  bool Acknowledged() const;
  // Asks for a heartbeat now, so that an idle but live link still answers.
  void Heartbeat();
  // The peer's receive window and path numbers are fixed here; what remains is the bytes
  // usrsctp still holds for sending.
  std::size_t Outstanding() const { return outstanding_; }
  bool up() const { return up_; }

 private:
  friend struct SctpCallbacks;
  void onNotification(const std::uint8_t* data, std::size_t len);
  void onData(const std::uint8_t* data, std::size_t len, std::uint16_t sid, std::uint32_t ppid,
              int flags);
  void onSendSpace(std::uint32_t sbFree);
  void ended(bool lost);
  void setSendBuffer(std::size_t bytes);
  void queue(std::function<void()> fn);
  void flush();

  Events ev_;
  const std::size_t maxMessage_;
  struct ::socket* sock_ = nullptr;
  std::uintptr_t handle_ = 0;
  bool up_ = false;
  bool down_ = false;
  std::size_t outstanding_ = 0;
  std::size_t sendBuffer_;  // SO_SNDBUF now: kSctpSendBuffer, more while a large message drains
  struct Partial {
    base::Bytes data;
    std::uint32_t ppid = 0;
    bool discarding = false;
  };
  std::vector<Partial> partial_;  // per incoming stream id
  // usrsctp calls back in the middle of its own calls; events are run after it returns.
  std::vector<std::function<void()>> pending_;
  bool flushScheduled_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tovi::rtc::impl
