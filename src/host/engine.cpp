#include "host/engine.h"

#include <thread>

#include "access/access.h"
#include "base/log.h"
#include "host/constants.h"
#include "host/session.h"
#include "signal/client.h"

namespace tovi::host {

namespace {

void send(const std::shared_ptr<signal::Client>& cl, proto::SignalMsg m) {
  (void)cl->Send(m);  // a lost server connection is noticed by the reader
}

proto::SignalMsg refusal(std::string reason = {}) {
  return {.Type = "connect-response", .Reason = std::move(reason)};
}

}  // namespace

Engine::Engine() = default;

Engine::~Engine() {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lk(mu);
    s = std::exchange(sess, nullptr);
  }
  if (s) s->shutdown();
  s.reset();
  WaitIdle();
}

base::Clock& Engine::clock() {
  return Clock ? *Clock : base::SystemClock();
}

capture::Screen& Engine::screen() {
  return Screen ? *Screen : capture::SystemScreen();
}

base::Duration Engine::frameInterval() const {
  return FrameInterval > base::Duration::zero() ? FrameInterval : base::Duration(kFrameInterval);
}

int Engine::defaultQuality() const {
  return JPEGQuality > 0 ? JPEGQuality : kDefaultQuality;
}

void Engine::status(const std::string& text) {
  if (OnStatus) OnStatus(text);
}

input::Injector& Engine::injector() {
  std::call_once(injOnce, [this] {
    if (!Injector) Injector = input::New();
  });
  return *Injector;
}

std::shared_ptr<Session> Engine::current() {
  std::lock_guard lk(mu);
  return sess;
}

void Engine::taskBegun() {
  std::lock_guard lk(taskMu);
  ++tasks;
}

void Engine::taskDone() {
  std::lock_guard lk(taskMu);
  if (--tasks == 0) taskCv.notify_all();
}

void Engine::spawn(std::function<void()> fn) {
  taskBegun();
  std::thread([this, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;  // drops what the task held (the session) before it counts as done
    taskDone();
  }).detach();
}

void Engine::WaitIdle() {
  std::unique_lock lk(taskMu);
  taskCv.wait(lk, [this] { return tasks == 0; });
}

// ---------------------------------------------------------------- server connection

void Engine::Run(std::stop_token stop) {
  for (;;) {
    auto st = runOnce(stop);
    if (stop.stop_requested()) break;
    if (!st.ok()) {
      base::Logf("[host] signaling: %s", st.error().text.c_str());
      status("нет связи с сервером — повтор через 3 с");
    }
    if (!clock().SleepFor(kReconnectDelay, stop)) break;
  }
  endSession(kEndAppClosing);
}

base::Status Engine::runOnce(std::stop_token stop) {
  auto dialed = signal::Client::Dial(SignalURL);
  if (!dialed.ok()) return std::move(dialed).error();
  std::shared_ptr<signal::Client> cl = std::move(dialed).value();
  struct Closer {
    signal::Client& c;
    ~Closer() { c.Close(); }
  } closer{*cl};
  // Cancelling the engine closes the connection, which ends the wait on In below.
  std::stop_callback onStop(stop, [&cl] { cl->Close(); });

  proto::SignalMsg reg{.Type = "register", .Name = Name};
  if (Device) {
    reg.DeviceKey = Device->Key();
    reg.DesiredID = Device->ConnectionID();
  }
  if (auto st = cl->Send(reg); !st.ok()) return st;

  for (;;) {
    auto m = cl->In.Pop(stop);
    if (stop.stop_requested()) return base::Ok();
    if (!m) return base::Err("соединение с сервером разорвано");
    handle(cl, *m);
  }
}

void Engine::handle(const std::shared_ptr<signal::Client>& cl, const proto::SignalMsg& m) {
  if (m.Type == "registered") {
    if (OnID) OnID(m.HostID);
    status("готов к подключениям");
  } else if (m.Type == "error") {
    base::Logf("[host] сервер: %s", m.Reason.c_str());
  } else if (m.Type == "connect-request") {
    onConnectRequest(cl, m);
  } else if (m.Type == "challenge-resp") {
    onChallengeResp(cl, m);
  } else if (m.Type == "offer") {
    if (auto s = current()) {
      if (auto st = s->handleOffer(m.SDP, m.ICEServers); !st.ok()) {
        base::Logf("[host] offer: %s", st.error().text.c_str());
        if (!s->Established()) endSession(kEndOfferFailed, s.get());
      }
    }
  } else if (m.Type == "candidate") {
    if (auto s = current()) s->addCandidate(m.Candidate);
  } else if (m.Type == "peer-left") {
    if (auto s = current(); s && !s->Established()) endSession(kEndPeerLeft, s.get());
  }
}

// ---------------------------------------------------------------- requests

void Engine::onConnectRequest(const std::shared_ptr<signal::Client>& cl,
                              const proto::SignalMsg& m) {
  if (current()) {
    send(cl, refusal(kReasonBusy));
    return;
  }
  std::string name = m.Name.empty() ? kAnonymous : m.Name;
  if (!Unattended) {
    askConsent(cl, name);
    return;
  }
  auto nonce = access::Nonce();
  if (!nonce.ok()) {
    // Without a challenge the request can still be decided by the local user.
    base::Logf("[host] unattended: %s", nonce.error().text.c_str());
    askConsent(cl, name);
    return;
  }
  {
    std::lock_guard lk(chMu);
    pendingNonce = *nonce;
    pendingName = name;
  }
  send(cl, {.Type = "challenge",
            .Salt = base::Base64Encode(Unattended->Salt),
            .Nonce = base::Base64Encode(*nonce)});
}

void Engine::onChallengeResp(const std::shared_ptr<signal::Client>& cl, const proto::SignalMsg& m) {
  std::optional<base::Bytes> nonce;
  std::string name;
  {
    std::lock_guard lk(chMu);
    nonce = std::exchange(pendingNonce, std::nullopt);  // one response per nonce
    name = pendingName;
  }
  if (!nonce || !Unattended) return;
  // Text that is not proper Base64 is checked as an empty response, which never verifies.
  base::Bytes resp = base::Base64Decode(m.Response).value_or(base::Bytes{});
  if (Unattended->Verify(*nonce, resp)) {
    base::Log("[host] unattended: пароль верный — авто-приём");
    consentDecision(cl, name, true,
                    {.View = true,
                     .Control = Unattended->Control,
                     .Clipboard = Unattended->Clipboard,
                     .Files = false});
    return;
  }
  // A wrong password does not refuse: the local user decides.
  askConsent(cl, name);
}

void Engine::askConsent(const std::shared_ptr<signal::Client>& cl, const std::string& name) {
  if (!OnConsent) {
    send(cl, refusal());
    return;
  }
  auto once = std::make_shared<std::atomic<bool>>(false);
  OnConsent(ConsentRequest{
      .FromName = name,
      .Respond =
          [this, cl, name, once](bool accept, proto::Permissions p) {
            if (once->exchange(true)) return;
            consentDecision(cl, name, accept, p);
          },
  });
}

void Engine::consentDecision(const std::shared_ptr<signal::Client>& cl, const std::string& name,
                             bool accept, proto::Permissions perms) {
  if (!accept) {
    send(cl, refusal());
    status("подключение отклонено");
    return;
  }
  std::vector<capture::Display> displays = Displays.empty() ? screen().List() : Displays;
  if (displays.empty()) {
    if (!Capture) {
      base::Logf("[host] дисплей: %s", capture::noDisplayError().text.c_str());
      send(cl, refusal(kReasonNoDisplay));
      return;
    }
    displays = {capture::Display{.Index = 0}};
  }
  if (!Capture) {
    capture::Image probe;
    if (auto st = screen().Grab(displays.front(), probe); !st.ok()) {
      base::Logf("[host] проверка захвата экрана: %s", st.error().text.c_str());
      send(cl, refusal(kReasonCaptureFailed));
      status("захват экрана недоступен: " + st.error().text);
      return;
    }
  }
  perms.View = true;
  auto s = Session::newSession(*this, cl, name, std::move(displays), perms);
  bool busy = false;
  {
    std::lock_guard lk(mu);
    if (sess)
      busy = true;
    else
      sess = s;
  }
  if (busy) {
    s->discard();
    send(cl, refusal(kReasonBusy));
    return;
  }
  send(cl, {.Type = "connect-response", .Accepted = true, .Perms = perms});
  status("ожидание P2P-соединения от «" + name + "»…");
}

void Engine::endSession(const std::string& reason, const Session* only) {
  // Counted before the session is taken: a session's own handler may end it on the network
  // thread while the engine is being destroyed, and ~Engine must not return under it.
  taskBegun();
  struct Done {
    Engine& e;
    ~Done() { e.taskDone(); }
  } done{*this};
  std::shared_ptr<Session> s;
  {
    std::lock_guard lk(mu);
    if (!sess || (only && sess.get() != only)) return;
    s = std::exchange(sess, nullptr);
  }
  s->shutdown();
  status("сессия завершена: " + reason);
  base::WallTime started = s->startedAt.load();
  if (OnSessionRecord && started != base::WallTime{}) {
    proto::Permissions p = s->Perms();
    OnSessionRecord(journal::Entry{
        .Peer = s->PeerName(),
        .Start = journal::Time::Local(started),
        .End = journal::Time::Local(clock().WallNow()),
        .Control = p.Control,
        .Clipboard = p.Clipboard,
        .Files = p.Files,
        .Relayed = s->relayedSeen.load(),
        .Reason = reason,
    });
  }
  if (OnSessionEnd) OnSessionEnd();
}

}  // namespace tovi::host
