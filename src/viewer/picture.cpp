#include "viewer/picture.h"

#include <cstdlib>
#include <cstring>

#include "viewer/constants.h"

namespace tovi::viewer {

void Picture::FreeDeleter::operator()(std::uint8_t* p) const {
  std::free(p);
}

std::shared_ptr<Picture> Picture::Create(int w, int h) {
  if (w <= 0 || h <= 0) return nullptr;
  const std::size_t bytes =
      std::size_t{4} * static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  // calloc: fresh pages come zeroed from the system, so a large picture costs nothing until
  // it is painted.
  Buffer a(static_cast<std::uint8_t*>(std::calloc(bytes, 1)));
  Buffer b(static_cast<std::uint8_t*>(std::calloc(bytes, 1)));
  if (!a || !b) return nullptr;
  return std::shared_ptr<Picture>(new Picture(w, h, std::move(a), std::move(b)));
}

Picture::Picture(int w, int h, Buffer a, Buffer b) : w_(w), h_(h) {
  buf_[0] = std::move(a);
  buf_[1] = std::move(b);
}

Picture::~Picture() = default;

Picture::Frame::Frame(Frame&& o) noexcept : pic_(std::move(o.pic_)), pix_(o.pix_) {
  o.pix_ = nullptr;
}

Picture::Frame::~Frame() {
  if (pic_) pic_->release();
}

Picture::Frame Picture::Read() const {
  std::lock_guard lk(mu_);
  ++readers_;
  return Frame(shared_from_this(), buf_[front_].get());
}

void Picture::release() const {
  std::lock_guard lk(mu_);
  if (--readers_ == 0) readersGone_.notify_all();
}

void Picture::catchUp(const Rect& r) {
  const std::uint8_t* src = buf_[front_].get();
  std::uint8_t* dst = back();
  const std::size_t row = std::size_t{4} * static_cast<std::size_t>(r.x1 - r.x0);
  for (int y = r.y0; y < r.y1; ++y) {
    const std::size_t off = static_cast<std::size_t>(y) * stride() + std::size_t{4} * r.x0;
    std::memcpy(dst + off, src + off, row);
  }
}

void Picture::catchUpAll() {
  catchUp({0, 0, w_, h_});
  stale_.clear();
  staleAll_ = false;
}

void Picture::BeginPaint(const Rect& r) {
  if (staleAll_) return catchUpAll();
  // What the paint covers completely needs no catching up; what it only touches must be
  // caught up first, or the copy would later land on the new pixels.
  std::erase_if(stale_, [&](const Rect& s) {
    if (!s.overlaps(r)) return false;
    if (!r.contains(s)) catchUp(s);
    return true;
  });
}

void Picture::EndPaint(const Rect& r) {
  if (freshAll_) return;
  if (fresh_.size() >= kMaxTrackedRects) {
    fresh_.clear();
    freshAll_ = true;
    return;
  }
  fresh_.push_back(r);
}

void Picture::Revert(const Rect& r) {
  catchUp(r);
}

void Picture::Publish() {
  if (!freshAll_ && fresh_.empty()) return;  // nothing new: the front buffer is current
  if (staleAll_) {
    catchUpAll();
  } else {
    for (const auto& s : stale_)
      catchUp(s);
    stale_.clear();
  }
  {
    std::unique_lock lk(mu_);
    readersGone_.wait(lk, [&] { return readers_ == 0; });
    front_ = 1 - front_;
  }
  stale_ = std::move(fresh_);
  staleAll_ = freshAll_;
  fresh_.clear();
  freshAll_ = false;
}

}  // namespace tovi::viewer
