/*
 * Gives Image its storage rules: sized construction and copying go through Reshape, which replaces
 * the buffer only when it is too small.
 */
#include "capture/image.h"

#include <cstring>

namespace tovi::capture {

Image::Image(int w, int h) {
  Reshape(w, h);
  if (cap_ > 0) std::memset(pix_.get(), 0, cap_);
}

Image::Image(const Image& o) {
  *this = o;
}

Image& Image::operator=(const Image& o) {
  if (this == &o) return *this;
  Reshape(o.w_, o.h_);
  if (!Empty()) std::memcpy(pix_.get(), o.pix_.get(), static_cast<std::size_t>(Stride()) * h_);
  return *this;
}

void Image::Reshape(int w, int h) {
  w_ = std::max(w, 0);
  h_ = std::max(h, 0);
  // size_t{4} comes first so that the whole product is computed in size_t, not int.
  std::size_t need = std::size_t{4} * w_ * h_;
  if (need > cap_) {
    pix_ = std::make_unique_for_overwrite<std::uint8_t[]>(need);
    cap_ = need;
  }
}

}  // namespace tovi::capture
