// Synthetic desktop sequences for codec tests and benchmarks: anti-aliased text scrolling in
// an editor, typing, a window dragged over a desktop and a playing video region inside a page.
// Every frame is reproducible (fixed seeds, our own glyphs, no platform fonts) and the
// sequences scale to any size, so tests use small ones and benchmarks 1920x1080.
// Also the picture metrics both compare with: PSNR and SSIM over the R, G and B channels.
#pragma once

#include <memory>
#include <string>

#include "capture/image.h"

namespace tovi::capture::testing {

enum class Scene {
  kScroll,  // an editor page scrolling by a few pixels every frame
  kTyping,  // an editor page where one character appears every other frame, a blinking caret
  kDrag,    // a text window dragged over a desktop wallpaper and a second window
  kVideo,   // a page with a natural-looking moving picture in a third of the screen
};
const char* SceneName(Scene s);

class SceneSequence {
 public:
  SceneSequence(Scene s, int w, int h);
  ~SceneSequence();
  SceneSequence(const SceneSequence&) = delete;
  SceneSequence& operator=(const SceneSequence&) = delete;

  // Frame `t` (0, 1, ...) of the motion into `out` (reshaped to the sequence's size). The
  // same `t` always gives the same picture; holding `t` gives a still screen.
  void Render(int t, Image& out);

  int W() const { return w_; }
  int H() const { return h_; }

 private:
  struct State;
  Scene scene_;
  int w_, h_;
  std::unique_ptr<State> st_;
};

// Over the R, G and B channels of two equally sized images (alpha ignored).
double PSNR(const ImageView& a, const ImageView& b);  // dB; 128 for identical images
double SSIM(const ImageView& a, const ImageView& b);  // mean of the three channels' SSIM

}  // namespace tovi::capture::testing
