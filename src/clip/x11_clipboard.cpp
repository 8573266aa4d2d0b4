#include "clip/x11_clipboard.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/log.h"
#include "clip/constants.h"
#include "x11/connection.h"
#include "x11/xlib.h"

namespace tovi::clip {
namespace {

using Clock = std::chrono::steady_clock;

// UTF-8 to ISO 8859-1 (the STRING type); characters outside Latin-1 become '?'.
std::string toLatin1(const std::string& utf8) {
  std::string out;
  out.reserve(utf8.size());
  std::string_view s = utf8;
  while (!s.empty()) {
    char32_t cp = 0;
    std::size_t n = base::DecodeRune(s, cp);
    if (n == 0) {
      n = 1;
      cp = '?';
    }
    out.push_back(cp <= 0xff ? static_cast<char>(cp) : '?');
    s.remove_prefix(n);
  }
  return out;
}

std::string fromLatin1(const std::string& latin1) {
  std::string out;
  out.reserve(latin1.size());
  for (char ch : latin1) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xc0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
  }
  return out;
}

// The atoms we speak, interned in one round trip.
struct Atoms {
  Atom clipboard, targets, timestamp, incr, atom, integer, utf8, textPlainUtf8, textPlain, string,
      png, stamp;
  std::array<Atom, 4> props;  // our window's properties for replies, one per read in turn
};

class X11Clipboard final : public Clipboard {
 public:
  explicit X11Clipboard(std::string display) : display_(std::move(display)) {
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { run(); });
  }

  ~X11Clipboard() override {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    wake();
    thread_.join();
    if (wake_ >= 0) close(wake_);
  }

  // Waits for the first attempt to open the display; its error, if any.
  base::Status Opened() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return triedOpen_; });
    if (!openError_.empty()) return base::Err(openError_);
    return base::Ok();
  }

  std::optional<Content> Read() override {
    std::lock_guard one(readMu_);
    std::unique_lock lk(mu_);
    if (own_) return *own_;
    const std::uint64_t seq = ++readAsked_;
    lk.unlock();
    wake();
    lk.lock();
    // The thread gives up by its own deadlines; the margin only guards against a thread
    // stuck inside Xlib.
    cv_.wait_for(lk, kReadTimeout + kStepTimeout, [&] { return readDone_ >= seq || stop_; });
    if (readDone_ != seq) return std::nullopt;
    return std::exchange(readResult_, std::nullopt);
  }

  void Write(const std::string& text, const base::Bytes& image) override {
    std::shared_ptr<const Content> c;
    if (!text.empty()) {
      c = std::make_shared<const Content>(Content{.text = text});
    } else if (!image.empty()) {
      c = std::make_shared<const Content>(Content{.image = image});
    } else {
      return;
    }
    {
      std::lock_guard lk(mu_);
      own_ = std::move(c);
      claim_ = true;
    }
    wake();
  }

 private:
  // One INCR transfer to a requestor (ICCCM 2.7.2).
  struct Outgoing {
    Window requestor = 0;
    Atom property = 0;
    Atom type = 0;
    std::shared_ptr<const std::string> data;
    std::size_t offset = 0;
    Clock::time_point deadline;
  };
  // The read in progress.
  enum class Step { kNone, kTargets, kData, kIncr };
  struct Reading {
    std::uint64_t seq = 0;
    Step step = Step::kNone;
    Atom property = 0;
    Atom target = 0;
    std::vector<Atom> next;  // targets still to try, in order
    std::string data;        // INCR chunks so far
    Clock::time_point stepDeadline, deadline;
  };

  void wake() {
    std::uint64_t one = 1;
    if (wake_ >= 0) (void)!write(wake_, &one, sizeof one);
  }

  // ---------------------------------------------------------------- the thread

  void run() {
    bool first = true;
    Clock::time_point lastTry{};
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (stop_) break;
      }
      if (!conn_ && (first || Clock::now() - lastTry >= kReopenAfter)) {
        lastTry = Clock::now();
        open(first);
        first = false;
      }
      if (!conn_) {
        // No server: reads find nothing, writes stay ours to serve once it is back.
        answerPendingRead();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kReopenAfter -
                                                                          (Clock::now() - lastTry));
        waitFor(static_cast<int>(std::max<long long>(left.count(), 0)));
        continue;
      }
      takeRequests();
      handleEvents();
      if (conn_->broken()) {
        dropConnection();
        continue;
      }
      checkDeadlines();
      XFlush(dpy());
      waitFor(msUntilNextDeadline());
    }
    if (conn_) dropConnection();
  }

  ::Display* dpy() { return conn_->get(); }

  void open(bool first) {
    auto c = x11::Connection::Open(display_);
    std::string err;
    if (c.ok()) {
      conn_ = std::move(c.value());
      setUp();
      if (conn_->broken()) {
        conn_.reset();
        err = "X-сервер недоступен";
      }
    } else {
      err = c.error().text;
    }
    if (!err.empty() && !loggedFailure_) {
      base::Logf("[clip] буфер обмена недоступен: %s", err.c_str());
      loggedFailure_ = true;
    }
    if (err.empty()) loggedFailure_ = false;
    if (first) {
      std::lock_guard lk(mu_);
      triedOpen_ = true;
      openError_ = err;
      cv_.notify_all();
    }
    if (conn_) {
      // What was written while the server was away is taken over now.
      std::lock_guard lk(mu_);
      if (own_) claim_ = true;
    }
  }

  void setUp() {
    ::Display* d = dpy();
    const char* names[] = {"CLIPBOARD",   "TARGETS",     "TIMESTAMP",   "INCR",
                           "ATOM",        "INTEGER",     "UTF8_STRING", "text/plain;charset=utf-8",
                           "text/plain",  "STRING",      "image/png",   "TOVI_CLIP_TIME",
                           "TOVI_CLIP_0", "TOVI_CLIP_1", "TOVI_CLIP_2", "TOVI_CLIP_3"};
    Atom a[std::size(names)];
    XInternAtoms(d, const_cast<char**>(names), static_cast<int>(std::size(names)), 0, a);
    at_ = {a[0],
           a[1],
           a[2],
           a[3],
           a[4],
           a[5],
           a[6],
           a[7],
           a[8],
           a[9],
           a[10],
           a[11],
           {a[12], a[13], a[14], a[15]}};
    win_ = XCreateSimpleWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(d, win_, PropertyChangeMask);
    XSync(d, 0);
  }

  void dropConnection() {
    outgoing_.clear();
    served_.reset();
    claiming_ = false;
    reading_ = {};
    conn_.reset();  // closing a broken connection is safe
    answerPendingRead();
  }

  // Blocks until the X connection or the wake-up descriptor has something, or `ms` passes
  // (-1: no limit).
  void waitFor(int ms) {
    pollfd fds[2] = {{wake_, POLLIN, 0}, {conn_ ? ConnectionNumber(dpy()) : -1, POLLIN, 0}};
    if (conn_ && XPending(dpy()) > 0) return;
    (void)poll(fds, conn_ ? 2 : 1, ms);
    std::uint64_t n;
    while (read(wake_, &n, sizeof n) > 0) {
    }
  }

  int msUntilNextDeadline() {
    std::optional<Clock::time_point> next;
    auto consider = [&](Clock::time_point t) {
      if (!next || t < *next) next = t;
    };
    if (reading_.step != Step::kNone) {
      consider(reading_.stepDeadline);
      consider(reading_.deadline);
    }
    for (const auto& o : outgoing_)
      consider(o.deadline);
    if (!next) return -1;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(ms + 1, 0, INT_MAX));
  }

  void takeRequests() {
    bool claim = false;
    std::uint64_t asked = 0;
    {
      std::lock_guard lk(mu_);
      claim = std::exchange(claim_, false);
      asked = readAsked_;
    }
    if (claim) requestTimestamp();
    if (asked > reading_.seq) startRead(asked);
  }

  void handleEvents() {
    while (!conn_->broken() && XPending(dpy()) > 0) {
      XEvent ev;
      XNextEvent(dpy(), &ev);
      switch (ev.type) {
        case SelectionRequest:
          onRequest(ev.xselectionrequest);
          break;
        case SelectionClear:
          onClear(ev.xselectionclear);
          break;
        case SelectionNotify:
          onNotify(ev.xselection);
          break;
        case PropertyNotify:
          onProperty(ev.xproperty);
          break;
        default:
          break;
      }
    }
  }

  void checkDeadlines() {
    const auto now = Clock::now();
    if (reading_.step != Step::kNone && (now >= reading_.stepDeadline || now >= reading_.deadline))
      finishRead(std::nullopt);
    std::erase_if(outgoing_, [&](const Outgoing& o) {
      if (now < o.deadline) return false;
      forgetRequestor(o.requestor, &o);
      return true;
    });
  }

  // ---------------------------------------------------------------- owning

  // ICCCM: the selection is taken with a real server time, which a zero-length append to a
  // property of our own window yields in its PropertyNotify.
  void requestTimestamp() {
    claiming_ = true;
    static const long kNothing = 0;
    XChangeProperty(dpy(), win_, at_.stamp, at_.integer, 32, PropModeAppend,
                    reinterpret_cast<const unsigned char*>(&kNothing), 0);
  }

  void takeOwnership(Time t) {
    claiming_ = false;
    std::shared_ptr<const Content> c;
    {
      std::lock_guard lk(mu_);
      c = own_;
    }
    if (!c) return;
    XSetSelectionOwner(dpy(), at_.clipboard, win_, t);
    if (XGetSelectionOwner(dpy(), at_.clipboard) != win_) {
      // Someone took it with a later time meanwhile: theirs is current.
      std::lock_guard lk(mu_);
      if (own_ == c && !claim_) own_.reset();
      return;
    }
    served_ = std::move(c);
    ownTime_ = t;
  }

  void onClear(const XSelectionClearEvent& e) {
    if (e.selection != at_.clipboard || e.window != win_) return;
    if (e.time != CurrentTime && ownTime_ != CurrentTime && e.time < ownTime_) return;
    served_.reset();
    std::lock_guard lk(mu_);
    // A write since then takes the selection back; otherwise the new owner's content is what
    // the next read fetches.
    if (!claim_ && !claiming_) own_.reset();
  }

  void onRequest(const XSelectionRequestEvent& r) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = r.display;
    reply.requestor = r.requestor;
    reply.selection = r.selection;
    reply.target = r.target;
    reply.property = None;
    reply.time = r.time;
    // Obsolete clients leave the property out: the target names it then.
    const Atom prop = r.property == None ? r.target : r.property;
    const bool current = r.time == CurrentTime || ownTime_ == CurrentTime || r.time >= ownTime_;
    x11::ErrorTrap trap(*conn_);
    if (served_ && r.selection == at_.clipboard && r.owner == win_ && current &&
        convert(r.requestor, r.target, prop)) {
      reply.property = prop;
    }
    XSendEvent(dpy(), r.requestor, 0, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    if (trap.Sync() != 0) {
      // The requestor went away: nothing more goes to it.
      std::erase_if(outgoing_, [&](const Outgoing& o) { return o.requestor == r.requestor; });
    }
  }

  bool convert(Window req, Atom target, Atom prop) {
    const Content& c = *served_;
    const bool text = !c.text.empty();
    if (target == at_.targets) {
      std::vector<Atom> list = {at_.targets, at_.timestamp};
      if (text) {
        list.insert(list.end(), {at_.utf8, at_.textPlainUtf8, at_.string});
      } else {
        list.push_back(at_.png);
      }
      XChangeProperty(dpy(), req, prop, at_.atom, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list.data()),
                      static_cast<int>(list.size()));
      return true;
    }
    if (target == at_.timestamp) {
      long t = static_cast<long>(ownTime_);
      XChangeProperty(dpy(), req, prop, at_.integer, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&t), 1);
      return true;
    }
    if (text && (target == at_.utf8 || target == at_.textPlainUtf8)) {
      if (!servedText_ || servedFrom_ != served_) {
        servedText_ = std::make_shared<const std::string>(c.text);
        servedFrom_ = served_;
      }
      return sendData(req, prop, target, servedText_);
    }
    if (text && target == at_.string) {
      return sendData(req, prop, at_.string, std::make_shared<const std::string>(toLatin1(c.text)));
    }
    if (!text && target == at_.png) {
      if (!servedText_ || servedFrom_ != served_) {
        servedText_ = std::make_shared<const std::string>(c.image.begin(), c.image.end());
        servedFrom_ = served_;
      }
      return sendData(req, prop, at_.png, servedText_);
    }
    return false;
  }

  bool sendData(Window req, Atom prop, Atom type, std::shared_ptr<const std::string> data) {
    if (data->size() <= kIncrChunk) {
      XChangeProperty(dpy(), req, prop, type, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data->data()),
                      static_cast<int>(data->size()));
      return true;
    }
    // One transfer per requestor property: a repeated request starts over.
    std::erase_if(outgoing_,
                  [&](const Outgoing& o) { return o.requestor == req && o.property == prop; });
    XSelectInput(dpy(), req, PropertyChangeMask);
    long size = static_cast<long>(data->size());
    XChangeProperty(dpy(), req, prop, at_.incr, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&size), 1);
    outgoing_.push_back({req, prop, type, std::move(data), 0, Clock::now() + kIncrStall});
    return true;
  }

  // The requestor deleted the property: the next chunk, or the empty one that ends it.
  void sendChunk(Outgoing& o) {
    const std::size_t n = std::min(kIncrChunk, o.data->size() - o.offset);
    x11::ErrorTrap trap(*conn_);
    XChangeProperty(dpy(), o.requestor, o.property, o.type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(o.data->data() + o.offset),
                    static_cast<int>(n));
    o.offset += n;
    o.deadline = Clock::now() + kIncrStall;
    if (trap.Sync() != 0) o.offset = o.data->size() + 1;  // gone: dropped below
    if (n == 0) o.offset = o.data->size() + 1;            // finished
  }

  void forgetRequestor(Window req, const Outgoing* except) {
    for (const auto& o : outgoing_)
      if (&o != except && o.requestor == req) return;
    x11::ErrorTrap trap(*conn_);
    XSelectInput(dpy(), req, NoEventMask);
  }

  // ---------------------------------------------------------------- reading

  void startRead(std::uint64_t seq) {
    if (reading_.step != Step::kNone) XDeleteProperty(dpy(), win_, reading_.property);
    reading_ = {};
    reading_.seq = seq;
    std::shared_ptr<const Content> own;
    {
      std::lock_guard lk(mu_);
      own = own_;
    }
    if (own) {
      // Written since the caller looked: that is the content. (finishRead takes `mu_`.)
      finishRead(*own);
      return;
    }
    if (XGetSelectionOwner(dpy(), at_.clipboard) == None) {
      finishRead(std::nullopt);
      return;
    }
    reading_.property = at_.props[propTurn_++ % at_.props.size()];
    reading_.deadline = Clock::now() + kReadTimeout;
    XDeleteProperty(dpy(), win_, reading_.property);
    convertNext(at_.targets, Step::kTargets);
  }

  void convertNext(Atom target, Step step) {
    reading_.step = step;
    reading_.target = target;
    reading_.stepDeadline = Clock::now() + kStepTimeout;
    XConvertSelection(dpy(), at_.clipboard, target, reading_.property, win_, CurrentTime);
  }

  // The next target of the list, or nothing to share when none is left.
  void tryNext() {
    if (reading_.next.empty()) {
      finishRead(std::nullopt);
      return;
    }
    Atom t = reading_.next.front();
    reading_.next.erase(reading_.next.begin());
    convertNext(t, Step::kData);
  }

  // The property of our window, deleted once read. False when it is missing or larger than
  // what we share.
  bool takeProperty(Atom& type, int& format, std::string& out) {
    unsigned char* data = nullptr;
    unsigned long items = 0, after = 0;
    const long words = static_cast<long>((kMaxContent + 4) / 4);
    if (XGetWindowProperty(dpy(), win_, reading_.property, 0, words, 1, AnyPropertyType, &type,
                           &format, &items, &after, &data) != Success) {
      return false;
    }
    bool ok = type != None && after == 0;
    if (ok) {
      std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
      out.assign(reinterpret_cast<const char*>(data), items * unit);
    }
    if (data) XFree(data);
    if (after != 0) XDeleteProperty(dpy(), win_, reading_.property);
    return ok;
  }

  void onNotify(const XSelectionEvent& e) {
    if (e.requestor != win_ || e.selection != at_.clipboard) return;
    if (reading_.step != Step::kTargets && reading_.step != Step::kData) return;
    if (e.target != reading_.target) return;  // the answer to an abandoned read
    if (e.property == None) {
      if (reading_.step == Step::kTargets) {
        // An owner without TARGETS may still convert the common text types.
        reading_.next = {at_.utf8, at_.string};
      }
      tryNext();
      return;
    }
    if (e.property != reading_.property) return;
    Atom type = None;
    int format = 0;
    std::string data;
    if (!takeProperty(type, format, data)) {
      finishRead(std::nullopt);
      return;
    }
    if (reading_.step == Step::kTargets) {
      std::vector<Atom> offered;
      if (format == 32) {
        const auto* a = reinterpret_cast<const unsigned long*>(data.data());
        offered.assign(a, a + data.size() / sizeof(long));
      }
      auto has = [&](Atom t) {
        return std::find(offered.begin(), offered.end(), t) != offered.end();
      };
      // Text first, in order of preference; the image when the text is absent or empty.
      for (Atom t : {at_.utf8, at_.textPlainUtf8, at_.textPlain, at_.string}) {
        if (has(t)) {
          reading_.next.push_back(t);
          break;
        }
      }
      if (has(at_.png)) reading_.next.push_back(at_.png);
      tryNext();
      return;
    }
    if (type == at_.incr) {
      // Deleting the property (done by takeProperty) asks for the first chunk.
      reading_.step = Step::kIncr;
      reading_.data.clear();
      reading_.stepDeadline = Clock::now() + kStepTimeout;
      return;
    }
    deliver(std::move(data));
  }

  void onProperty(const XPropertyEvent& e) {
    if (e.window == win_) {
      if (e.atom == at_.stamp && e.state == PropertyNewValue && claiming_) {
        takeOwnership(e.time);
      } else if (reading_.step == Step::kIncr && e.atom == reading_.property &&
                 e.state == PropertyNewValue) {
        incrChunk();
      }
      return;
    }
    if (e.state != PropertyDelete) return;
    for (auto it = outgoing_.begin(); it != outgoing_.end(); ++it) {
      if (it->requestor != e.window || it->property != e.atom) continue;
      sendChunk(*it);
      if (it->offset > it->data->size()) {
        Window req = it->requestor;
        const Outgoing* self = &*it;
        forgetRequestor(req, self);
        outgoing_.erase(it);
      }
      return;
    }
  }

  void incrChunk() {
    Atom type = None;
    int format = 0;
    std::string chunk;
    if (!takeProperty(type, format, chunk)) {
      finishRead(std::nullopt);
      return;
    }
    if (chunk.empty()) {
      deliver(std::move(reading_.data));
      return;
    }
    if (reading_.data.size() + chunk.size() > kMaxContent) {
      base::Logf("[clip] содержимое буфера обмена больше %zu МБ: не передаётся",
                 (kMaxContent + 1) >> 20);
      finishRead(std::nullopt);
      return;
    }
    reading_.data += chunk;
    reading_.stepDeadline = Clock::now() + kStepTimeout;
  }

  void deliver(std::string data) {
    const Atom t = reading_.target;
    if (t == at_.png) {
      if (data.empty()) {
        finishRead(std::nullopt);
      } else {
        finishRead(Content{.image = base::Bytes(data.begin(), data.end())});
      }
      return;
    }
    std::string text = t == at_.string ? fromLatin1(data) : std::move(data);
    if (!text.empty()) {
      finishRead(Content{.text = std::move(text)});
      return;
    }
    // Empty text: the image, when one is offered too.
    if (!reading_.next.empty() && reading_.next.front() == at_.png) {
      tryNext();
    } else {
      finishRead(std::nullopt);
    }
  }

  void finishRead(std::optional<Content> c) {
    const std::uint64_t seq = reading_.seq;
    if (reading_.step != Step::kNone && conn_ && !conn_->broken())
      XDeleteProperty(dpy(), win_, reading_.property);
    reading_.step = Step::kNone;
    reading_.next.clear();
    reading_.data.clear();
    std::lock_guard lk(mu_);
    if (seq != readAsked_) return;  // a newer read was asked for: it starts next
    readResult_ = std::move(c);
    readDone_ = seq;
    cv_.notify_all();
  }

  void answerPendingRead() {
    std::lock_guard lk(mu_);
    if (readDone_ == readAsked_) return;
    readResult_.reset();
    readDone_ = readAsked_;
    cv_.notify_all();
  }

  const std::string display_;
  int wake_ = -1;

  std::mutex readMu_;  // one Read at a time
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<const Content> own_;  // guarded by mu_: ours, or about to be
  bool claim_ = false;                  // guarded by mu_: own_ changed, take the selection
  std::uint64_t readAsked_ = 0;         // guarded by mu_
  std::uint64_t readDone_ = 0;          // guarded by mu_
  std::optional<Content> readResult_;   // guarded by mu_
  bool triedOpen_ = false;              // guarded by mu_
  std::string openError_;               // guarded by mu_
  bool stop_ = false;                   // guarded by mu_

  // The thread's own.
  std::unique_ptr<x11::Connection> conn_;
  bool loggedFailure_ = false;
  Atoms at_{};
  Window win_ = 0;
  bool claiming_ = false;  // waiting for the timestamp to take the selection with
  std::shared_ptr<const Content> served_;
  std::shared_ptr<const Content> servedFrom_;      // what servedText_ was made from
  std::shared_ptr<const std::string> servedText_;  // served_ as the bytes of a property
  Time ownTime_ = CurrentTime;
  std::vector<Outgoing> outgoing_;
  Reading reading_;
  unsigned propTurn_ = 0;

  std::thread thread_;
};

}  // namespace

base::Result<std::shared_ptr<Clipboard>> OpenX11(const std::string& display) {
  auto c = std::make_shared<X11Clipboard>(display);
  if (auto st = c->Opened(); !st.ok()) return st.error().Wrap("clip: ");
  return std::shared_ptr<Clipboard>(std::move(c));
}

std::shared_ptr<Clipboard> Real() {
  // Never destroyed: the process's clipboard lives as long as the process.
  static auto* real = new std::shared_ptr<Clipboard>(std::make_shared<X11Clipboard>(""));
  return *real;
}

}  // namespace tovi::clip
