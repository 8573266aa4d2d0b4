// The host screen the latency benchmarks draw on: desktop-like content, optionally animated
// over the whole screen at 30 frames/s, and a probe square whose colour changes are what the
// viewer side waits for.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "capture/image.h"
#include "capture/testing/xvfb.h"

namespace tovi::bench {

// A gradient and rows of small glyphs, moved by `shift` pixels.
inline capture::Image Textured(int w, int h, int shift) {
  capture::Image img(w, h);
  std::mt19937 rng(7);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = img.Pix() + y * img.Stride() + 4 * x;
      p[0] = static_cast<std::uint8_t>(180 + (x + shift) / 30);
      p[1] = static_cast<std::uint8_t>(200 + y / 50);
      p[2] = static_cast<std::uint8_t>(220 - (x + y + shift) / 70);
      p[3] = 255;
    }
  for (int line = 8; line + 14 < h; line += 22)
    for (int x = 10 + shift % 9; x + 9 < w; x += 9)
      for (int dy = 0; dy < 12; ++dy)
        for (int dx = 0; dx < 7; ++dx)
          if (rng() % 3 == 0)
            std::fill_n(img.Pix() + (line + dy) * img.Stride() + 4 * (x + dx), 3, 20);
  return img;
}

// Puts the still content on the screen at construction. Animate(true) plays four shifted
// frames at a video's pace, each with the probe in its current colour, so only a probe change
// changes the probe's pixels; one thread draws at a time.
class HostScreen {
 public:
  HostScreen(capture::testing::Xvfb& x, capture::Rect probe)
      : x_(x), probe_(probe), w_(x.width()), h_(x.height()) {
    (void)x_.Put(0, 0, Textured(w_, h_, 0).View());
  }
  ~HostScreen() { Animate(false); }
  HostScreen(const HostScreen&) = delete;
  HostScreen& operator=(const HostScreen&) = delete;

  void Animate(bool on) {
    if (on == anim_.joinable()) return;
    if (!on) {
      stop_ = true;
      anim_.join();
      stop_ = false;
      return;
    }
    if (frames_.empty())
      for (int i = 0; i < 4; ++i)
        frames_.push_back(Textured(w_, h_, i * 7));
    anim_ = std::thread([this] {
      auto next = std::chrono::steady_clock::now();
      for (int i = 0; !stop_; i = (i + 1) % 4) {
        next += std::chrono::milliseconds(33);
        std::this_thread::sleep_until(next);
        std::lock_guard lk(mu_);
        auto& img = frames_[i];
        for (int y = probe_.Min.Y; y < probe_.Max.Y; ++y)
          for (int x = probe_.Min.X; x < probe_.Max.X; ++x) {
            std::uint8_t* p = img.Pix() + y * img.Stride() + 4 * x;
            p[0] = colour_ >> 16, p[1] = (colour_ >> 8) & 0xff, p[2] = colour_ & 0xff;
          }
        (void)x_.Put(0, 0, img.View());
      }
    });
  }

  // Draws the probe in `rgb`; `before` runs first under the same lock (a waiter arming
  // itself), so no animation frame can show the colour before it.
  template <typename F>
  void Probe(std::uint32_t rgb, F&& before) {
    std::lock_guard lk(mu_);
    before();
    colour_ = rgb;
    (void)x_.Fill(probe_, rgb);
  }

 private:
  capture::testing::Xvfb& x_;
  const capture::Rect probe_;
  const int w_, h_;
  std::vector<capture::Image> frames_;
  std::mutex mu_;
  std::uint32_t colour_ = 0;
  std::atomic<bool> stop_{false};
  std::thread anim_;
};

}  // namespace tovi::bench
