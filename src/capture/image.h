// RGBA images as the capture, the tiler, the JPEG encoder and the scaler pass them around:
// 8 bits per channel in R, G, B, A byte order, rows `Stride` bytes apart, origin (0, 0).
// TurboJPEG (TJPF_RGBA) and libyuv's 4-byte-pixel routines read them in place.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace tovi::capture {

struct Point {
  int X = 0;
  int Y = 0;
  bool operator==(const Point&) const = default;
};

// Min inclusive, Max exclusive.
struct Rect {
  Point Min;
  Point Max;

  int Dx() const { return Max.X - Min.X; }
  int Dy() const { return Max.Y - Min.Y; }
  bool Empty() const { return Min.X >= Max.X || Min.Y >= Max.Y; }
  bool Contains(Point p) const {
    return p.X >= Min.X && p.X < Max.X && p.Y >= Min.Y && p.Y < Max.Y;
  }
  Rect Intersect(const Rect& o) const {
    return {{std::max(Min.X, o.Min.X), std::max(Min.Y, o.Min.Y)},
            {std::min(Max.X, o.Max.X), std::min(Max.Y, o.Max.Y)}};
  }
  bool Overlaps(const Rect& o) const { return !Intersect(o).Empty(); }
  bool operator==(const Rect&) const = default;
};

// A borrowed, read-only picture: row y starts at Pix + y * Stride.
struct ImageView {
  const std::uint8_t* Pix = nullptr;
  int W = 0;
  int H = 0;
  std::ptrdiff_t Stride = 0;

  bool Empty() const { return W <= 0 || H <= 0; }
  const std::uint8_t* Row(int y) const { return Pix + y * Stride; }
  // The part of the picture inside `r` (which must lie within it), with its own origin at
  // r.Min; what a tile encoder reads.
  ImageView Sub(const Rect& r) const {
    return {Row(r.Min.Y) + 4 * r.Min.X, r.Dx(), r.Dy(), Stride};
  }
};

// An owned picture with tightly packed rows (Stride = 4 * W).
class Image {
 public:
  Image() = default;
  // W x H pixels, all bytes zero.
  Image(int w, int h);
  Image(const Image& o);
  Image& operator=(const Image& o);
  // A moved-from image is empty.
  Image(Image&& o) noexcept { swap(o); }
  Image& operator=(Image&& o) noexcept {
    Image(std::move(o)).swap(*this);
    return *this;
  }
  void swap(Image& o) noexcept {
    std::swap(pix_, o.pix_);
    std::swap(cap_, o.cap_);
    std::swap(w_, o.w_);
    std::swap(h_, o.h_);
  }

  int W() const { return w_; }
  int H() const { return h_; }
  std::ptrdiff_t Stride() const { return std::ptrdiff_t{4} * w_; }
  bool Empty() const { return w_ <= 0 || h_ <= 0; }
  std::uint8_t* Pix() { return pix_.get(); }
  const std::uint8_t* Pix() const { return pix_.get(); }
  std::uint8_t* Row(int y) { return pix_.get() + y * Stride(); }
  const std::uint8_t* Row(int y) const { return pix_.get() + y * Stride(); }
  std::uint8_t* At(int x, int y) { return Row(y) + 4 * x; }
  const std::uint8_t* At(int x, int y) const { return Row(y) + 4 * x; }

  ImageView View() const { return {pix_.get(), w_, h_, Stride()}; }
  operator ImageView() const { return View(); }  // NOLINT: an image is usable wherever a view is

  // Makes the image W x H with unspecified contents, keeping the storage when it is large
  // enough, so a capture loop that grabs into one image allocates only when the size grows.
  void Reshape(int w, int h);

 private:
  std::unique_ptr<std::uint8_t[]> pix_;
  std::size_t cap_ = 0;
  int w_ = 0;
  int h_ = 0;
};

}  // namespace tovi::capture
