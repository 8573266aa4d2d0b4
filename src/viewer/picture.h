// Picture: the host's screen as the viewer rebuilds it, 8-bit RGBA, shared by the
// connection's painter (the only writer) and the window (readers). It keeps two buffers: the
// painter paints tiles into the back one while readers see the last complete frame in the
// front one, and a frame end swaps them. A reader therefore never sees a half-painted frame,
// never waits for the painter, and nothing is copied per frame but the tiles that changed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tovi::viewer {

// Min inclusive, max exclusive, in picture pixels.
struct Rect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x0 >= x1 || y0 >= y1; }
  bool contains(const Rect& o) const {
    return o.x0 >= x0 && o.y0 >= y0 && o.x1 <= x1 && o.y1 <= y1;
  }
  bool overlaps(const Rect& o) const { return x0 < o.x1 && o.x0 < x1 && y0 < o.y1 && o.y0 < y1; }
  bool operator==(const Rect&) const = default;
};

class Picture : public std::enable_shared_from_this<Picture> {
 public:
  // A W x H picture, every byte zero (transparent black); null when the memory cannot be had.
  static std::shared_ptr<Picture> Create(int w, int h);
  ~Picture();
  Picture(const Picture&) = delete;
  Picture& operator=(const Picture&) = delete;

  int width() const { return w_; }
  int height() const { return h_; }
  std::ptrdiff_t stride() const { return std::ptrdiff_t{4} * w_; }

  // A read lease on the last complete frame: rows `stride()` bytes apart, R, G, B, A bytes.
  // The pixels stay unchanged while the lease lives. Hold it only while drawing: the painter
  // waits for it at the next frame end (never take one inside a viewer callback and keep it).
  class Frame {
   public:
    Frame(Frame&& o) noexcept;
    Frame& operator=(Frame&&) = delete;
    ~Frame();
    const std::uint8_t* pixels() const { return pix_; }
    int width() const { return pic_->w_; }
    int height() const { return pic_->h_; }
    std::ptrdiff_t stride() const { return pic_->stride(); }

   private:
    friend class Picture;
    Frame(std::shared_ptr<const Picture> pic, const std::uint8_t* pix)
        : pic_(std::move(pic)), pix_(pix) {}
    std::shared_ptr<const Picture> pic_;
    const std::uint8_t* pix_;
  };
  Frame Read() const;

  // --- The painter's side, used by one thread at a time. ---

  // The back buffer, where the next frame is painted.
  std::uint8_t* back() { return buf_[1 - front_].get(); }
  // Call before painting `r` (inside the picture): the back buffer then holds the current
  // frame everywhere around `r` that the paint does not cover.
  void BeginPaint(const Rect& r);
  // `r` was painted.
  void EndPaint(const Rect& r);
  // A paint of `r` failed half way: `r` gets the pixels of the last complete frame again.
  void Revert(const Rect& r);
  // Frame end: completes the back buffer and makes it the front one. Waits until no reader
  // holds the old front, which becomes the next back buffer.
  void Publish();

 private:
  struct FreeDeleter {
    void operator()(std::uint8_t* p) const;
  };
  using Buffer = std::unique_ptr<std::uint8_t, FreeDeleter>;

  Picture(int w, int h, Buffer a, Buffer b);
  void release() const;
  // Copies `r` from the front buffer into the back one.
  void catchUp(const Rect& r);
  void catchUpAll();

  const int w_, h_;
  Buffer buf_[2];

  // Read by readers under mu_; changed only by the painter, under mu_.
  int front_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable readersGone_;
  mutable int readers_ = 0;  // leases on the front buffer; guarded by mu_

  // Painter only. `fresh_` covers what the back buffer has and the front one lacks;
  // `stale_` what the back buffer lacks (the previous frame's changes). Either may cover
  // more than that, never less; the All flags stand for the whole picture.
  std::vector<Rect> fresh_, stale_;
  bool freshAll_ = false, staleAll_ = false;
};

}  // namespace tovi::viewer
