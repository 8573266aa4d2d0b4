/*
 * Runs one usrsctp association per object over AF_CONN. Start configures the socket and begins
 * connecting, Input feeds in packets from the peer, and usrsctp answers through static callbacks
 * that find the object by its handle. Those callbacks may fire in the middle of a usrsctp call, so
 * they update the object's state at once but queue the events for the owner; flush runs these at
 * the end of Input or from a task posted to the network thread. Outgoing packets skip the queue
 * and are passed on immediately. The handle registry has no lock, so everything here must stay on
 * the network thread.
 */
#include "rtc/impl/sctp.h"

#include <arpa/inet.h>
#include <usrsctp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "base/log.h"
#include "rtc/constants.h"
#include "rtc/impl/net_thread.h"

namespace tovi::rtc::impl {

namespace {

// AF_CONN handles are ids rather than pointers, so a late callback for a closed
// association finds nothing instead of freed memory.
std::unordered_map<std::uintptr_t, SctpAssociation*>& registry() {
  // Allocated once and never freed, so no static destructor at exit can remove the map while an
  // association still needs it.
  static auto* m = new std::unordered_map<std::uintptr_t, SctpAssociation*>();
  return *m;
}
// Starts at 1 so that no handle turns into a null pointer, and only counts up, so a late callback
// can't reach a newer association through a reused value.
std::uintptr_t nextHandle = 1;

// The AF_CONN address and the socket's user pointer both carry the handle, so this serves the
// output callback as well as the two socket callbacks.
SctpAssociation* lookup(void* handle) {
  auto it = registry().find(reinterpret_cast<std::uintptr_t>(handle));
  return it == registry().end() ? nullptr : it->second;
}

}  // namespace

// Static members, so they can be passed to usrsctp as plain function pointers, while being a
// friend of SctpAssociation still gives them its private handlers.
struct SctpCallbacks {
  static int output(void* addr, void* buf, std::size_t len, std::uint8_t, std::uint8_t) {
    // The handler gets a view of usrsctp's buffer, not a copy, so it must finish with the bytes or
    // copy them before it returns.
    if (SctpAssociation* a = lookup(addr); a && a->ev_.output)
      a->ev_.output({static_cast<const std::uint8_t*>(buf), len});
    return 0;
  }

  static int receive(struct socket*, union sctp_sockstore, void* data, std::size_t len,
                     struct sctp_rcvinfo rcv, int flags, void* ulp) {
    SctpAssociation* a = lookup(ulp);
    if (a && data) {
      if (flags & MSG_NOTIFICATION) {
        a->onNotification(static_cast<const std::uint8_t*>(data), len);
      } else {
        // The ppid travels in network byte order; Send does the matching htonl.
        a->onData(static_cast<const std::uint8_t*>(data), len, rcv.rcv_sid, ntohl(rcv.rcv_ppid),
                  flags);
      }
    }
    // usrsctp hands over ownership of this buffer, so it is freed even when the association is
    // gone. That is why onData and onNotification copy whatever they keep.
    std::free(data);
    return 1;
  }

  static int sendSpace(struct socket*, std::uint32_t sbFree, void* ulp) {
    if (SctpAssociation* a = lookup(ulp)) a->onSendSpace(sbFree);
    return 0;
  }
};

// The plain static flag is enough because only the network thread comes here.
void InitSctpOnce() {
  static bool done = false;
  if (done) return;
  done = true;
  // Port 0 means no UDP encapsulation, as packets leave through the output callback. Without
  // usrsctp's threads its timers advance only when the network thread drives them.
  usrsctp_init_nothreads(0, &SctpCallbacks::output, nullptr);
  usrsctp_sysctl_set_sctp_ecn_enable(0);
  // With 2, usrsctp stays silent on packets that match no association instead of answering with an
  // ABORT.
  usrsctp_sysctl_set_sctp_blackhole(2);
  usrsctp_sysctl_set_sctp_nr_outgoing_streams_default(kMaxChannels);
  // Full-size chunks and a larger initial window: the path is one DTLS hop.
  usrsctp_sysctl_set_sctp_initial_cwnd(10);
  // Milliseconds. Acknowledging sooner than SCTP's usual 200 ms frees the sender's buffer earlier.
  usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
  usrsctp_sysctl_set_sctp_max_burst_default(0);
}

// Hops to the network thread and waits for the count, so the unlocked registry isn't read while it
// changes.
int LiveSctpAssociations() {
  return NetThread::Get().Call([] { return static_cast<int>(registry().size()); });
}

SctpAssociation::SctpAssociation(Events ev, std::size_t maxMessage)
    : ev_(std::move(ev)), maxMessage_(maxMessage), sendBuffer_(kSctpSendBuffer) {
  // The handle must be in the registry before usrsctp learns of it, otherwise a callback would
  // find nothing.
  handle_ = nextHandle++;
  registry()[handle_] = this;
  usrsctp_register_address(reinterpret_cast<void*>(handle_));
  NetThread::Get().RetainSctp();
}

// The order matters. Dropping alive_ first stops a posted flush, or a flush further up the stack,
// from touching the object. The socket is closed while the handle is still registered, so the
// ABORT can leave through ev_.output, which therefore has to keep working during destruction. Only
// then does the handle go.
SctpAssociation::~SctpAssociation() {
  *alive_ = false;
  if (sock_) {
    usrsctp_close(sock_);  // SO_LINGER {1, 0}: aborts at once
    sock_ = nullptr;
  }
  usrsctp_deregister_address(reinterpret_cast<void*>(handle_));
  registry().erase(handle_);
  NetThread::Get().ReleaseSctp();
}

base::Status SctpAssociation::Start(std::uint16_t localPort, std::uint16_t remotePort) {
  // The 1 is the free space in bytes from which usrsctp calls sendSpace.
  sock_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, &SctpCallbacks::receive,
                         &SctpCallbacks::sendSpace, 1, reinterpret_cast<void*>(handle_));
  if (!sock_) return base::Err("sctp: socket: " + std::string(std::strerror(errno)));
  // A refused option is logged but doesn't stop Start; only socket, bind and connect failures are
  // returned.
  auto opt = [&](int level, int name, const void* v, socklen_t n, const char* what) -> bool {
    if (usrsctp_setsockopt(sock_, level, name, v, n) == 0) return true;
    base::Logf("[rtc] sctp: setsockopt %s: %s", what, std::strerror(errno));
    return false;
  };
  usrsctp_set_non_blocking(sock_, 1);
  struct linger lg {
    1, 0
  };
  opt(SOL_SOCKET, SO_LINGER, &lg, sizeof lg, "SO_LINGER");
  int buf = kSctpSendBuffer;
  opt(SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf, "SO_SNDBUF");
  buf = kSctpRecvBuffer;
  opt(SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf, "SO_RCVBUF");
  // Needed for ResetStreams: outgoing stream resets are refused unless they are enabled on the
  // association.
  struct sctp_assoc_value reset {
    SCTP_ALL_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ
  };
  opt(IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset, sizeof reset, "STREAM_RESET");
  int on = 1;
  // Turns off Nagle-style bundling, so a small message isn't held back waiting for more data.
  opt(IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on, "NODELAY");
  // Makes usrsctp fill in the rcv argument of the receive callback, from which onData gets the
  // stream id and ppid.
  opt(IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on, "RECVRCVINFO");
  // Round robin between streams: a control message waits for at most the message being
  // sent on another channel, not for everything queued there.
  struct sctp_assoc_value ss {
    SCTP_FUTURE_ASSOC, SCTP_SS_ROUND_ROBIN
  };
  opt(IPPROTO_SCTP, SCTP_PLUGGABLE_SS, &ss, sizeof ss, "PLUGGABLE_SS");
  // Asks for kMaxChannels streams in both directions, the same bound onData applies to incoming
  // stream ids.
  struct sctp_initmsg init {};
  init.sinit_num_ostreams = kMaxChannels;
  init.sinit_max_instreams = kMaxChannels;
  opt(IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init, "INITMSG");
  // SCTP takes these in milliseconds and count() doesn't convert, so the constants must be in
  // milliseconds too.
  struct sctp_rtoinfo rto {};
  rto.srto_assoc_id = SCTP_FUTURE_ASSOC;
  rto.srto_initial = static_cast<std::uint32_t>(kSctpRtoInitial.count());
  rto.srto_min = static_cast<std::uint32_t>(kSctpRtoMin.count());
  rto.srto_max = static_cast<std::uint32_t>(kSctpRtoMax.count());
  opt(IPPROTO_SCTP, SCTP_RTOINFO, &rto, sizeof rto, "RTOINFO");
  // Each type needs its own subscription. onNotification acts on four of them and lets
  // SCTP_STREAM_CHANGE_EVENT fall through to its default case.
  for (std::uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SENDER_DRY_EVENT,
                             SCTP_STREAM_CHANGE_EVENT, SCTP_SHUTDOWN_EVENT}) {
    struct sctp_event e {
      SCTP_ALL_ASSOC, type, 1
    };
    opt(IPPROTO_SCTP, SCTP_EVENT, &e, sizeof e, "EVENT");
  }
  // Path MTU discovery is off, so packets are sized by the fixed kSctpMtu.
  struct sctp_paddrparams pp {};
  pp.spp_assoc_id = SCTP_FUTURE_ASSOC;
  pp.spp_flags = SPP_PMTUD_DISABLE | SPP_HB_ENABLE;
  pp.spp_pathmtu = kSctpMtu;
  pp.spp_hbinterval = static_cast<std::uint32_t>(kSctpHeartbeatInterval.count());
  opt(IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &pp, sizeof pp, "PEER_ADDR_PARAMS");

  struct sockaddr_conn local {};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(localPort);
  local.sconn_addr = reinterpret_cast<void*>(handle_);
  if (usrsctp_bind(sock_, reinterpret_cast<struct sockaddr*>(&local), sizeof local) != 0)
    return base::Err("sctp: bind: " + std::string(std::strerror(errno)));
  // Both ends connect (simultaneous open); the address is our own lower-layer handle.
  struct sockaddr_conn remote = local;
  remote.sconn_port = htons(remotePort);
  // The socket is non-blocking, so EINPROGRESS is the normal result. The association is usable
  // only after SCTP_COMM_UP has set up_.
  if (usrsctp_connect(sock_, reinterpret_cast<struct sockaddr*>(&remote), sizeof remote) != 0 &&
      errno != EINPROGRESS) {
    return base::Err("sctp: connect: " + std::string(std::strerror(errno)));
  }
  return base::Ok();
}

// Events raised by this packet run before Input returns. A handler may destroy the association, so
// nothing may touch the object after flush.
void SctpAssociation::Input(std::span<const std::uint8_t> packet) {
  usrsctp_conninput(reinterpret_cast<void*>(handle_), packet.data(), packet.size(), 0);
  flush();
}

// On kWouldBlock nothing was taken: the caller keeps the whole message and can try again after a
// writable event.
SctpAssociation::SendResult SctpAssociation::Send(const SendParams& p,
                                                  std::span<const std::uint8_t> data) {
  if (!sock_ || !up_) return SendResult::kError;
  struct sctp_sendv_spa spa {};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = p.sid;
  spa.sendv_sndinfo.snd_ppid = htonl(p.ppid);
  spa.sendv_sndinfo.snd_flags = SCTP_EOR | (p.unordered ? SCTP_UNORDERED : 0);
  // Policy 1 makes prValue a retransmission count, any other non-zero policy a lifetime in
  // milliseconds. With 0 the message is fully reliable.
  if (p.prPolicy != 0) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = p.prPolicy == 1 ? SCTP_PR_SCTP_RTX : SCTP_PR_SCTP_TTL;
    spa.sendv_prinfo.pr_value = p.prValue;
  }
  // usrsctp refuses a zero-length send; empty messages travel as one zero byte.
  static const std::uint8_t kZero = 0;
  const void* buf = data.empty() ? &kZero : data.data();
  // An empty message has length 1 here and so adds 1 to outstanding_, not 0.
  std::size_t len = data.empty() ? 1 : data.size();
  // usrsctp takes a message only whole, and never one larger than the send buffer. Rather
  // than hand messages over in pieces (which locks every other stream until the last piece),
  // the buffer grows for a large message by its size, and shrinks back once it has drained.
  if (len > static_cast<std::size_t>(kSctpSendBuffer) && kSctpSendBuffer + len > sendBuffer_)
    setSendBuffer(kSctpSendBuffer + len);
  ssize_t n = usrsctp_sendv(sock_, buf, len, nullptr, 0, &spa, sizeof spa, SCTP_SENDV_SPA, 0);
  if (n < 0) {
    if (errno == EWOULDBLOCK || errno == EAGAIN) return SendResult::kWouldBlock;
    base::Logf("[rtc] sctp: send on stream %u: %s", p.sid, std::strerror(errno));
    return SendResult::kError;
  }
  // A running sum that lasts until onSendSpace or a sender-dry event replaces it with usrsctp's
  // own view.
  outstanding_ += len;
  return SendResult::kOk;
}

void SctpAssociation::setSendBuffer(std::size_t bytes) {
  // Never below what usrsctp holds: it reports the free space as an unsigned difference.
  if (bytes == sendBuffer_ || (bytes < sendBuffer_ && bytes < outstanding_)) return;
  // sendBuffer_ changes only after the option was accepted. onSendSpace subtracts from it, so it
  // has to match the size usrsctp really uses.
  int v = static_cast<int>(bytes);
  if (usrsctp_setsockopt(sock_, SOL_SOCKET, SO_SNDBUF, &v, sizeof v) != 0) {
    base::Logf("[rtc] sctp: send buffer of %zu bytes: %s", bytes, std::strerror(errno));
    return;
  }
  sendBuffer_ = bytes;
}

// An empty list is refused because the socket API reads a count of zero as all streams. True means
// usrsctp accepted the request, not that the peer has confirmed it.
bool SctpAssociation::ResetStreams(const std::vector<std::uint16_t>& sids) {
  if (!sock_ || !up_ || sids.empty()) return false;
  // The struct ends in a variable-length list, so the ids need extra room: three ids add 6 bytes.
  std::vector<std::uint8_t> buf(sizeof(struct sctp_reset_streams) +
                                sids.size() * sizeof(std::uint16_t));
  auto* rs = reinterpret_cast<struct sctp_reset_streams*>(buf.data());
  rs->srs_assoc_id = SCTP_ALL_ASSOC;
  rs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  rs->srs_number_streams = static_cast<std::uint16_t>(sids.size());
  std::memcpy(rs->srs_stream_list, sids.data(), sids.size() * sizeof(std::uint16_t));
  if (usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, rs,
                         static_cast<socklen_t>(buf.size())) != 0) {
    base::Logf("[rtc] sctp: stream reset: %s", std::strerror(errno));
    return false;
  }
  return true;
}

void SctpAssociation::Shutdown() {
  if (!sock_ || !up_) return;
  if (usrsctp_shutdown(sock_, SHUT_WR) != 0)
    base::Logf("[rtc] sctp: shutdown: %s", std::strerror(errno));
}

// Meaningful only after Shutdown. Before that a live association is in another state and gives
// false, even with nothing left to acknowledge.
bool SctpAssociation::Acknowledged() const {
  if (!sock_) return true;
  struct sctp_status st {};
  socklen_t len = sizeof st;
  // Fails once the association is gone: then nothing is waiting either.
  if (usrsctp_getsockopt(sock_, IPPROTO_SCTP, SCTP_STATUS, &st, &len) != 0) return true;
  // SHUTDOWN leaves (state SHUTDOWN_SENT) only once the peer has acknowledged everything.
  return st.sstat_state == SCTP_SHUTDOWN_SENT || st.sstat_state == SCTP_SHUTDOWN_ACK_SENT;
}

void SctpAssociation::Heartbeat() {
  if (!sock_ || !up_) return;
  struct sctp_paddrparams pp {};
  pp.spp_assoc_id = SCTP_ALL_ASSOC;
  // Demands a single heartbeat; the fields left at zero keep the interval and MTU set in Start.
  pp.spp_flags = SPP_HB_DEMAND;
  usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &pp, sizeof pp);
}

void SctpAssociation::onNotification(const std::uint8_t* data, std::size_t len) {
  if (len < sizeof(sctp_notification::sn_header)) return;
  const auto* n = reinterpret_cast<const union sctp_notification*>(data);
  // A notification must arrive whole, as the casts below rely on its full length.
  if (n->sn_header.sn_length != len) return;
  switch (n->sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE: {
      if (len < sizeof(struct sctp_assoc_change)) return;
      switch (n->sn_assoc_change.sac_state) {
        case SCTP_COMM_UP:
          if (!up_) {
            up_ = true;
            queue([this] {
              if (ev_.up) ev_.up();
            });
          }
          break;
        case SCTP_COMM_LOST:
        case SCTP_SHUTDOWN_COMP:
        case SCTP_CANT_STR_ASSOC:
          // Only a completed shutdown counts as graceful; a lost association and one that never
          // started both report lost.
          ended(n->sn_assoc_change.sac_state != SCTP_SHUTDOWN_COMP);
          break;
        default:
          break;
      }
      break;
    }
    case SCTP_SHUTDOWN_EVENT:
      // The peer has sent everything it will send, and usrsctp has handed all of it to
      // onData before this notification.
      ended(false);
      break;
    case SCTP_STREAM_RESET_EVENT: {
      const auto& r = n->sn_strreset_event;
      if (len < sizeof r || !(r.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN)) return;
      if (r.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) return;
      // The event has no count field, so the number of ids comes from its length: 6 bytes after
      // the fixed part are 3 ids.
      std::size_t count = (len - sizeof r) / sizeof(std::uint16_t);
      std::vector<std::uint16_t> sids(r.strreset_stream_list, r.strreset_stream_list + count);
      // The rest of a half-received message won't come after a reset. Left in place, its bytes
      // would be joined to the next message on that stream id.
      for (auto sid : sids)
        if (sid < partial_.size()) partial_[sid] = {};
      queue([this, sids = std::move(sids)]() mutable {
        if (ev_.incomingReset) ev_.incomingReset(std::move(sids));
      });
      break;
    }
    case SCTP_SENDER_DRY_EVENT:
      outstanding_ = 0;
      // outstanding_ is read when the event runs, so sends made in between are included.
      queue([this] {
        if (ev_.writable) ev_.writable(outstanding_);
      });
      break;
    default:
      break;
  }
}

// The first ending wins: after the peer's shutdown event, a later SCTP_COMM_LOST raises no second
// down. up_ drops at once, so Send refuses even before the queued event runs.
void SctpAssociation::ended(bool lost) {
  if (down_) return;
  down_ = true;
  up_ = false;
  queue([this, lost] {
    if (ev_.down) ev_.down(lost);
  });
}

// Collects the pieces of a message per stream until MSG_EOR marks the last one, then queues it
// whole.
void SctpAssociation::onData(const std::uint8_t* data, std::size_t len, std::uint16_t sid,
                             std::uint32_t ppid, int flags) {
  if (sid >= kMaxChannels) return;
  if (partial_.size() <= sid) partial_.resize(sid + 1u);
  Partial& p = partial_[sid];
  if (!p.discarding) {
    // Checked before copying, which bounds the memory a stream can hold. discarding stays set
    // until MSG_EOR, so the remaining pieces aren't taken for a new message.
    if (p.data.size() + len > maxMessage_ + 1) {
      base::Logf("[rtc] sctp: message on stream %u above %zu bytes dropped", sid, maxMessage_);
      p.discarding = true;
      p.data = {};
    } else {
      p.data.insert(p.data.end(), data, data + len);
      p.ppid = ppid;
    }
  }
  if (!(flags & MSG_EOR)) return;
  bool drop = p.discarding;
  base::Bytes msg = std::move(p.data);
  p = {};
  if (drop) return;
  queue([this, sid, ppid, msg = std::move(msg)]() mutable {
    if (ev_.message) ev_.message(sid, ppid, std::move(msg));
  });
}

void SctpAssociation::onSendSpace(std::uint32_t sbFree) {
  // With a buffer of 1000 bytes and 300 free, 700 are in use. Free space at or above the buffer
  // size gives 0 instead of wrapping around.
  std::size_t used = sbFree >= sendBuffer_ ? 0 : sendBuffer_ - sbFree;
  // Must be set before the shrink below, because setSendBuffer won't go under outstanding_.
  outstanding_ = used;
  // A large message has drained: back to the usual buffer.
  if (sendBuffer_ > static_cast<std::size_t>(kSctpSendBuffer) &&
      used <= static_cast<std::size_t>(kSctpSendBuffer)) {
    setSendBuffer(kSctpSendBuffer);
  }
  queue([this] {
    if (ev_.writable) ev_.writable(outstanding_);
  });
}

// Events run in the order they were queued, and one posted task serves all that gather before it
// runs.
void SctpAssociation::queue(std::function<void()> fn) {
  pending_.push_back(std::move(fn));
  if (flushScheduled_) return;
  flushScheduled_ = true;
  // The task may outlive the association, so it holds only a weak reference and checks the flag
  // before using this.
  NetThread::Get().Post([this, alive = std::weak_ptr<bool>(alive_)] {
    if (auto a = alive.lock(); a && *a) flush();
  });
}

void SctpAssociation::flush() {
  flushScheduled_ = false;
  // Handlers may queue more (a send frees space); run until quiet. They may also end the
  // association, so nothing of `this` is touched after `alive_` drops.
  auto alive = alive_;
  while (*alive && !pending_.empty()) {
    // Moved to a local first: handlers can add to pending_ during the loop, and a running closure
    // survives even if it destroys the association.
    auto batch = std::move(pending_);
    pending_.clear();
    for (auto& fn : batch) {
      if (!*alive) return;
      fn();
    }
  }
}

}  // namespace tovi::rtc::impl
