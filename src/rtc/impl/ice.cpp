/*
 * Wraps one libnice agent that runs on the network thread's GLib context. Create configures the
 * agent and its stream, then connects the signals, which IceGlue turns into stored state and calls
 * on the owner's Events. Datagrams that libnice cannot send yet wait in early_; Send, a connected
 * or ready state and a new selected pair each try to empty it. The callbacks hold a raw IceAgent
 * pointer, so destruction detaches them before it closes the agent asynchronously.
 */
#include "rtc/impl/ice.h"

#include <gio/gio.h>
#include <nice/agent.h>
#include <sys/socket.h>

#include "base/log.h"
#include "rtc/constants.h"
#include "rtc/impl/net_thread.h"

namespace tovi::rtc::impl {
namespace {

constexpr guint kComponent = 1;

// A null candidate gives a default CandidateInfo. Every transport other than UDP is reported as
// "tcp".
CandidateInfo info(const NiceCandidate* c) {
  CandidateInfo i;
  if (!c) return i;
  i.type = nice_candidate_type_to_string(c->type);
  char buf[NICE_ADDRESS_STRING_LEN] = {};
  nice_address_to_string(&c->addr, buf);
  i.address = buf;
  i.port = static_cast<std::uint16_t>(nice_address_get_port(&c->addr));
  i.protocol = c->transport == NICE_CANDIDATE_TRANSPORT_UDP ? "udp" : "tcp";
  return i;
}

}  // namespace

struct IceGlue {
  static void newCandidate(NiceAgent* agent, NiceCandidate* c, gpointer data) {
    auto* self = static_cast<IceAgent*>(data);
    gchar* sdp = nice_agent_generate_local_candidate_sdp(agent, c);
    if (!sdp) return;
    std::string line(sdp);
    g_free(sdp);
    // libnice writes an SDP attribute line, while the event carries the bare value: "a=candidate:1
    // ..." becomes "candidate:1 ...".
    if (line.rfind("a=", 0) == 0) line.erase(0, 2);
    if (self->ev_.candidate) self->ev_.candidate(std::move(line));
  }
  static void gatheringDone(NiceAgent*, guint, gpointer data) {
    auto* self = static_cast<IceAgent*>(data);
    self->gathering_ = false;
    if (self->ev_.gatheringDone) self->ev_.gatheringDone();
  }
  static void stateChanged(NiceAgent*, guint, guint, guint state, gpointer data) {
    auto* self = static_cast<IceAgent*>(data);
    // The cast holds only while IceState lists its values in the same order as NiceComponentState.
    self->state_ = static_cast<IceState>(state);
    // Queued datagrams go first, so whatever the state callback sends comes after them.
    if (self->state_ == IceState::kConnected || self->state_ == IceState::kReady)
      self->flushEarly();
    if (self->ev_.state) self->ev_.state(self->state_);
  }
  static void selectedPair(NiceAgent*, guint, guint, NiceCandidate* l, NiceCandidate* r,
                           gpointer data) {
    auto* self = static_cast<IceAgent*>(data);
    // Stored before the callback, so SelectedPair() already returns the new pair inside it.
    self->pair_ = CandidatePair{info(l), info(r)};
    self->flushEarly();
    if (self->ev_.selectedPair) self->ev_.selectedPair(*self->pair_);
  }
  static void recv(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer data) {
    auto* self = static_cast<IceAgent*>(data);
    if (self->ev_.data) self->ev_.data({reinterpret_cast<const std::uint8_t*>(buf), len});
  }
  // Drops the reference from the agent's creation once the close has finished. The IceAgent is
  // gone by then, so no pointer to it is passed.
  static void closed(GObject* agent, GAsyncResult*, gpointer) { g_object_unref(agent); }
};

// An early return destroys the half-built IceAgent, whose destructor copes with a missing agent or
// stream. The raw pointer given to the signals stays valid when the unique_ptr is moved, since the
// object itself does not move.
base::Result<std::unique_ptr<IceAgent>> IceAgent::Create(const IceOptions& o, Events ev) {
  std::unique_ptr<IceAgent> a(new IceAgent());
  a->ev_ = std::move(ev);
  auto flags = static_cast<NiceAgentOption>(NICE_AGENT_OPTION_ICE_TRICKLE |
                                            NICE_AGENT_OPTION_CONSENT_FRESHNESS);
  a->agent_ = nice_agent_new_full(NetThread::Get().context(), NICE_COMPATIBILITY_RFC5245, flags);
  if (!a->agent_) return base::Err("ice: agent could not be created");
  // No UPnP (it multicasts on the LAN), no ICE-TCP, relay-only when asked.
  g_object_set(a->agent_, "stun-pacing-timer", static_cast<guint>(kIcePacing.count()), "upnp",
               FALSE, "ice-tcp", FALSE, "ice-udp", TRUE, "force-relay", o.relayOnly ? TRUE : FALSE,
               NULL);
  if (!o.stunIp.empty()) {
    // Variadic arguments are not converted to the property's type, hence the cast to guint and the
    // closing NULL.
    g_object_set(a->agent_, "stun-server", o.stunIp.c_str(), "stun-server-port",
                 static_cast<guint>(o.stunPort), NULL);
  }
  for (const auto& addr : o.localAddresses) {
    NiceAddress na;
    nice_address_init(&na);
    if (!nice_address_set_from_string(&na, addr.c_str()))
      return base::Err("ice: bad local address " + addr);
    nice_agent_add_local_address(a->agent_, &na);
  }
  // The port range, the relays and the receive callback below all belong to a stream, so it must
  // exist first. An id of 0 means failure.
  a->stream_ = nice_agent_add_stream(a->agent_, 1);
  if (a->stream_ == 0) return base::Err("ice: stream could not be added");
  nice_agent_set_stream_name(a->agent_, a->stream_, "application");
  if (o.portMin || o.portMax)
    nice_agent_set_port_range(a->agent_, a->stream_, kComponent, o.portMin, o.portMax);
  // tls takes precedence over tcp. A refused relay is only logged, so the other relays and
  // candidate types can still be used.
  for (const auto& r : o.relays) {
    NiceRelayType t = r.tls ? NICE_RELAY_TYPE_TURN_TLS
                            : (r.tcp ? NICE_RELAY_TYPE_TURN_TCP : NICE_RELAY_TYPE_TURN_UDP);
    if (!nice_agent_set_relay_info(a->agent_, a->stream_, kComponent, r.ip.c_str(), r.port,
                                   r.username.c_str(), r.password.c_str(), t)) {
      base::Logf("[rtc] ice: TURN server %s:%u refused", r.ip.c_str(), r.port);
    }
  }
  g_signal_connect(a->agent_, "new-candidate-full", G_CALLBACK(IceGlue::newCandidate), a.get());
  g_signal_connect(a->agent_, "candidate-gathering-done", G_CALLBACK(IceGlue::gatheringDone),
                   a.get());
  g_signal_connect(a->agent_, "component-state-changed", G_CALLBACK(IceGlue::stateChanged),
                   a.get());
  g_signal_connect(a->agent_, "new-selected-pair-full", G_CALLBACK(IceGlue::selectedPair), a.get());
  nice_agent_attach_recv(a->agent_, a->stream_, kComponent, NetThread::Get().context(),
                         &IceGlue::recv, a.get());
  return a;
}

// The signal handlers and the receive callback point to this object, so they are detached first.
// The agent lives on until closed() runs, which gives libnice time to release its TURN
// allocations.
IceAgent::~IceAgent() {
  if (!agent_) return;
  g_signal_handlers_disconnect_by_data(agent_, this);
  if (stream_)
    nice_agent_attach_recv(agent_, stream_, kComponent, NetThread::Get().context(), nullptr,
                           nullptr);
  nice_agent_close_async(agent_, &IceGlue::closed, nullptr);
}

void IceAgent::SetControlling(bool controlling) {
  g_object_set(agent_, "controlling-mode", controlling ? TRUE : FALSE, NULL);
}

// libnice hands out newly allocated strings, which are freed here. Because both pointers start as
// null, a call that sets nothing gives two empty strings.
std::pair<std::string, std::string> IceAgent::LocalCredentials() const {
  gchar* u = nullptr;
  gchar* p = nullptr;
  nice_agent_get_local_credentials(agent_, stream_, &u, &p);
  std::pair<std::string, std::string> r{u ? u : "", p ? p : ""};
  g_free(u);
  g_free(p);
  return r;
}

base::Status IceAgent::Gather() {
  if (gatherStarted_) return base::Ok();
  gatherStarted_ = true;
  // Set before the call, so a gatheringDone raised while it runs is not overwritten.
  gathering_ = true;
  if (!nice_agent_gather_candidates(agent_, stream_)) {
    gathering_ = false;
    return base::Err("ice: gathering failed (no usable local address)");
  }
  // The default 208 KiB receive buffer overflows while this thread is busy sending a burst,
  // and every lost datagram costs SCTP a retransmission timeout.
  if (GPtrArray* socks = nice_agent_get_sockets(agent_, stream_, kComponent)) {
    // Gathering creates the sockets, so their buffers cannot be sized earlier. The results of
    // setsockopt are ignored, since a socket with a smaller buffer still works.
    for (guint i = 0; i < socks->len; ++i) {
      int fd = g_socket_get_fd(static_cast<GSocket*>(g_ptr_array_index(socks, i)));
      int size = kUdpSocketBuffer;
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    g_ptr_array_unref(socks);
  }
  return base::Ok();
}

base::Status IceAgent::SetRemoteCredentials(const std::string& ufrag, const std::string& pwd) {
  if (!nice_agent_set_remote_credentials(agent_, stream_, ufrag.c_str(), pwd.c_str()))
    return base::Err("ice: remote credentials refused");
  // The count starts again with new credentials, so kMaxRemoteCandidates applies to each set of
  // them.
  remoteCount_ = 0;
  return base::Ok();
}

base::Status IceAgent::AddRemoteCandidate(const std::string& candidate) {
  if (candidate.size() > kMaxCandidateLength) return base::Err("ice: candidate too long");
  if (candidate.rfind("candidate:", 0) != 0) return base::Err("ice: not a candidate line");
  if (remoteCount_ >= kMaxRemoteCandidates) return base::Err("ice: too many remote candidates");
  // The parser takes the attribute form, so the prefix that newCandidate strips is put back here.
  std::string line = "a=" + candidate;
  NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(agent_, stream_, line.c_str());
  if (!c) {
    // Browsers hide their addresses behind mDNS names that need a resolver we do not run;
    // the pair then forms through a peer-reflexive candidate.
    if (line.find(".local ") != std::string::npos) return base::Ok();
    return base::Err("ice: unparsable candidate");
  }
  // libnice takes a list, so the candidate goes into one of its own, and both are freed after the
  // call. Only a negative result is an error; any other uses up one place of the limit.
  GSList* list = g_slist_append(nullptr, c);
  int n = nice_agent_set_remote_candidates(agent_, stream_, kComponent, list);
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  if (n < 0) return base::Err("ice: candidate refused");
  ++remoteCount_;
  return base::Ok();
}

// pair_ is left alone, so SelectedPair() keeps returning the old pair until libnice selects a new
// one.
void IceAgent::Restart() {
  nice_agent_restart_stream(agent_, stream_);
  remoteCount_ = 0;
}

// Asks libnice afresh on each call. The returned list and its candidates belong to this function,
// and a candidate without SDP text is left out.
std::vector<std::string> IceAgent::LocalCandidates() const {
  std::vector<std::string> out;
  GSList* list = nice_agent_get_local_candidates(agent_, stream_, kComponent);
  for (GSList* i = list; i; i = i->next) {
    auto* c = static_cast<NiceCandidate*>(i->data);
    if (gchar* sdp = nice_agent_generate_local_candidate_sdp(agent_, c)) {
      std::string line(sdp);
      g_free(sdp);
      if (line.rfind("a=", 0) == 0) line.erase(0, 2);
      out.push_back(std::move(line));
    }
  }
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  return out;
}

// Keeps datagrams in order: while older ones are stuck, a new one joins the queue instead of
// overtaking them. With A queued, Send(B) tries A first; if A goes out, B is sent directly,
// otherwise the queue becomes A, B. When the queue is full the new datagram is dropped without an
// error.
void IceAgent::Send(std::span<const std::uint8_t> d) {
  if (!early_.empty()) flushEarly();
  if (early_.empty() && nice_agent_send(agent_, stream_, kComponent, static_cast<guint>(d.size()),
                                        reinterpret_cast<const gchar*>(d.data())) >= 0) {
    return;
  }
  // The controlled side can receive the peer's first DTLS flight before its own agent has
  // a pair; keeping our reply saves a whole DTLS retransmission timeout.
  if (early_.size() < kMaxEarlyDatagrams) early_.emplace_back(d.begin(), d.end());
}

// Removes a datagram only after libnice accepted it and stops at the first failure, so the rest
// stay queued in order for the next attempt.
void IceAgent::flushEarly() {
  while (!early_.empty()) {
    auto& d = early_.front();
    if (nice_agent_send(agent_, stream_, kComponent, static_cast<guint>(d.size()),
                        reinterpret_cast<const gchar*>(d.data())) < 0) {
      return;
    }
    early_.pop_front();
  }
}

// A null callback detaches receiving; switching it on attaches the same callback that Create
// installed.
void IceAgent::SetReceiving(bool on) {
  nice_agent_attach_recv(agent_, stream_, kComponent, NetThread::Get().context(),
                         on ? &IceGlue::recv : nullptr, on ? this : nullptr);
}

}  // namespace tovi::rtc::impl
