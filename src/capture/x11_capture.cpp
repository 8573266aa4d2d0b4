#include "capture/x11_capture.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <bit>
#include <cstring>

#include "base/log.h"
#include "capture/pixels.h"
#include "x11/connection.h"
#include "x11/xlib.h"

namespace tovi::capture {
namespace {

struct Channel {
  unsigned long mask;
  int shift;
  std::uint32_t max;

  explicit Channel(unsigned long m)
      : mask(m),
        shift(m ? std::countr_zero(m) : 0),
        max(m ? static_cast<std::uint32_t>(m >> shift) : 1) {}
  std::uint8_t operator()(unsigned long pixel) const {
    std::uint32_t v = static_cast<std::uint32_t>((pixel & mask) >> shift);
    return static_cast<std::uint8_t>((v * 255 + max / 2) / max);
  }
};

void toRgba(XImage* img, Image& out) {
  out.Reshape(img->width, img->height);
  if (img->bits_per_pixel == 32 && img->byte_order == LSBFirst && img->red_mask == 0xff0000 &&
      img->green_mask == 0xff00 && img->blue_mask == 0xff) {
    for (int y = 0; y < img->height; ++y) {
      bgrxToRgba(reinterpret_cast<const std::uint8_t*>(img->data) + y * img->bytes_per_line,
                 out.Row(y), img->width);
    }
    return;
  }
  // Other visuals (16-bit, big-endian servers) are rare; the slow general path serves them.
  const Channel r(img->red_mask), g(img->green_mask), b(img->blue_mask);
  for (int y = 0; y < img->height; ++y) {
    std::uint8_t* d = out.Row(y);
    for (int x = 0; x < img->width; ++x, d += 4) {
      unsigned long p = XGetPixel(img, x, y);
      d[0] = r(p);
      d[1] = g(p);
      d[2] = b(p);
      d[3] = 0xff;
    }
  }
}

}  // namespace

std::vector<Display> orderMonitors(const std::vector<Monitor>& monitors) {
  std::vector<Display> out;
  out.reserve(monitors.size());
  int primary = -1;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    if (monitors[i].Primary) {
      primary = static_cast<int>(i);
      break;
    }
  }
  if (primary >= 0) out.push_back({0, monitors[primary].Bounds});
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    if (static_cast<int>(i) == primary) continue;
    out.push_back({static_cast<int>(out.size()), monitors[i].Bounds});
  }
  return out;
}

struct X11Screen::Impl {
  Options opts;
  std::unique_ptr<x11::Connection> conn;
  bool randr = false;
  bool shm = false;  // usable on this connection
  XShmSegmentInfo seg{};
  std::size_t segBytes = 0;
  XImage* shmImage = nullptr;
  bool lastShm = false;

  ::Display* dpy() const { return conn->get(); }
  Window root() const { return DefaultRootWindow(dpy()); }

  // A usable connection: the current one when the server is still there (reading the
  // pending events notices a server that went away meanwhile), else a new one.
  base::Status connect() {
    if (conn && !conn->broken()) conn->DrainEvents();
    if (conn && !conn->broken()) return base::Ok();
    drop();
    auto c = x11::Connection::Open(opts.display);
    if (!c.ok()) return c.error().Wrap("capture: ");
    conn = std::move(c).value();
    int ev, err;
    randr = XRRQueryExtension(dpy(), &ev, &err);
    shm = opts.useShm && XShmQueryExtension(dpy());
    return base::Ok();
  }

  // Forgets the connection. On a broken one no request is sent: the server is gone and
  // took its side of the segment with it.
  void drop() {
    if (!conn) return;
    releaseShm(!conn->broken());
    conn.reset();
  }

  void releaseShm(bool live) {
    if (shmImage != nullptr) {
      XDestroyImage(shmImage);  // frees only the header: MIT-SHM images do not own data
      shmImage = nullptr;
    }
    if (segBytes == 0) return;
    if (live) {
      XShmDetach(dpy(), &seg);
      XSync(dpy(), 0);
    }
    shmdt(seg.shmaddr);
    seg = {};
    segBytes = 0;
  }

  std::vector<Display> list() {
    std::vector<Monitor> monitors;
    int n = 0;
    XRRMonitorInfo* info = randr ? XRRGetMonitors(dpy(), root(), 1, &n) : nullptr;
    for (int i = 0; i < n; ++i) {
      const XRRMonitorInfo& m = info[i];
      monitors.push_back({{{m.x, m.y}, {m.x + m.width, m.y + m.height}}, m.primary != 0});
    }
    if (info != nullptr) XRRFreeMonitors(info);
    if (monitors.empty() && !conn->broken()) {
      // No RandR, or no active monitor: the root window is the one display.
      Window r;
      int x, y;
      unsigned w = 0, h = 0, bw, depth;
      if (XGetGeometry(dpy(), root(), &r, &x, &y, &w, &h, &bw, &depth) && w > 0 && h > 0) {
        monitors.push_back({{{0, 0}, {static_cast<int>(w), static_cast<int>(h)}}, true});
      }
    }
    if (conn->broken()) return {};
    return orderMonitors(monitors);
  }

  // Makes shmImage a w x h image over the segment, growing the segment when needed.
  bool prepareShm(int w, int h) {
    if (shmImage != nullptr && shmImage->width == w && shmImage->height == h) return true;
    if (shmImage != nullptr) {
      XDestroyImage(shmImage);
      shmImage = nullptr;
    }
    const int screen = DefaultScreen(dpy());
    XImage* img = XShmCreateImage(dpy(), DefaultVisual(dpy(), screen), DefaultDepth(dpy(), screen),
                                  ZPixmap, nullptr, &seg, w, h);
    if (img == nullptr) return false;
    const std::size_t need = static_cast<std::size_t>(img->bytes_per_line) * h;
    if (need > segBytes && !attachSegment(need)) {
      XDestroyImage(img);
      return false;
    }
    img->data = seg.shmaddr;
    shmImage = img;
    return true;
  }

  bool attachSegment(std::size_t bytes) {
    releaseShm(true);
    int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return false;
    void* addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      return false;
    }
    seg.shmid = id;
    seg.shmaddr = static_cast<char*>(addr);
    seg.readOnly = 0;
    x11::ErrorTrap trap(*conn);
    XShmAttach(dpy(), &seg);
    const int code = trap.Sync();
    // Marked for removal now, so the segment vanishes with the last user even if we crash.
    shmctl(id, IPC_RMID, nullptr);
    if (code != 0) {
      shmdt(addr);
      seg = {};
      return false;
    }
    segBytes = bytes;
    return true;
  }

  base::Status grabShm(const Rect& r, Image& out) {
    if (!prepareShm(r.Dx(), r.Dy())) {
      if (conn->broken()) return base::Err("capture: соединение с X-сервером потеряно");
      base::Logf("[host] захват экрана: разделяемая память X недоступна, используется XGetImage");
      shm = false;
      return grabPlain(r, out);
    }
    x11::ErrorTrap trap(*conn);
    const bool ok = XShmGetImage(dpy(), root(), shmImage, r.Min.X, r.Min.Y, AllPlanes);
    if (const int code = trap.Sync(); !ok || code != 0) return failure("XShmGetImage", code);
    toRgba(shmImage, out);
    lastShm = true;
    return base::Ok();
  }

  base::Status grabPlain(const Rect& r, Image& out) {
    x11::ErrorTrap trap(*conn);
    XImage* img = XGetImage(dpy(), root(), r.Min.X, r.Min.Y, r.Dx(), r.Dy(), AllPlanes, ZPixmap);
    const int code = trap.Sync();
    if (img == nullptr || code != 0) {
      if (img != nullptr) XDestroyImage(img);
      return failure("XGetImage", code);
    }
    toRgba(img, out);
    XDestroyImage(img);
    lastShm = false;
    return base::Ok();
  }

  base::Error failure(const char* call, int code) {
    if (code < 0 || conn->broken()) return base::Err("capture: соединение с X-сервером потеряно");
    return base::Err(base::Sprintf("capture: %s не удался (код ошибки X %d)", call, code));
  }
};

X11Screen::X11Screen(Options opts) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(opts);
}

X11Screen::~X11Screen() {
  std::lock_guard lk(mu_);
  impl_->drop();
}

std::vector<Display> X11Screen::List() {
  std::lock_guard lk(mu_);
  if (!impl_->connect().ok()) return {};
  auto displays = impl_->list();
  if (impl_->conn->broken()) impl_->drop();
  return displays;
}

base::Status X11Screen::Grab(const Display& display, Image& out) {
  std::lock_guard lk(mu_);
  Impl& s = *impl_;
  if (auto st = s.connect(); !st.ok()) return st;
  const auto displays = s.list();
  if (s.conn->broken()) {
    s.drop();
    return base::Err("capture: соединение с X-сервером потеряно");
  }
  const Display* found = nullptr;
  for (const auto& d : displays) {
    if (d.Index == display.Index) found = &d;
  }
  if (found == nullptr)
    return base::Err(base::Sprintf("capture: дисплей %d не найден", display.Index));
  const Rect r = found->Bounds;
  if (r.Empty()) return base::Err(base::Sprintf("capture: дисплей %d пуст", display.Index));
  auto st = s.shm ? s.grabShm(r, out) : s.grabPlain(r, out);
  if (s.conn->broken()) s.drop();
  return st;
}

bool X11Screen::LastGrabUsedShm() const {
  std::lock_guard lk(mu_);
  return impl_->lastShm;
}

Screen& SystemScreen() {
  static X11Screen screen;
  return screen;
}

}  // namespace tovi::capture
