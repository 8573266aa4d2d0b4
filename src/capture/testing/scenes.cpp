/*
 * Draws test pictures of a desktop frame by frame and measures how far two pictures differ. The
 * constructor paints what stays still into `base` and, for scrolling and dragging, a second
 * picture into `page`; Render copies `base` and puts the moving part on top. That part is computed
 * from the frame number alone, so frames can be asked for in any order. Text goes through drawText
 * and drawGlyph, whose glyph masks are generated once per process. PSNR and SSIM stand apart from
 * the scenes and compare two views of equal size.
 */
#include "capture/testing/scenes.h"

#include <libyuv/compare.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace tovi::capture::testing {
namespace {

// ---------------------------------------------------------------- glyphs and text

constexpr int kCellW = 10, kLineH = 20;  // one character cell
constexpr int kGlyphs = 64;
constexpr int kScrollStep = 6;  // pixels per frame: smooth scrolling at 120 px/s and 20 fps
constexpr int kTypeEvery = 2;   // frames per typed character (10 a second at 20 fps)
constexpr int kBlinkFrames = 10;

struct RGB {
  std::uint8_t r, g, b;
};

// Coverage masks of kCellW x kLineH: two to four strokes between points of a small grid,
// drawn 1.3 px wide and anti-aliased with 4x4 supersampling, like hinted UI text.
using Glyph = std::array<std::uint8_t, kCellW * kLineH>;

// Built on first use and shared from then on. The seed is fixed, so glyph number g has the same
// shape in every run.
const std::vector<Glyph>& glyphs() {
  static const std::vector<Glyph> g = [] {
    std::vector<Glyph> out(kGlyphs);
    std::mt19937 rng(11);
    const float xs[] = {1.5f, 4.5f, 7.5f};
    const float ys[] = {5.0f, 10.0f, 15.5f, 18.5f};
    for (auto& glyph : out) {
      struct Seg {
        float x0, y0, x1, y1;
      };
      std::vector<Seg> segs;
      const int n = 2 + static_cast<int>(rng() % 3);
      // About one glyph in six may also use the lowest grid row, 18.5, and so reach below the
      // baseline like a "p".
      const bool descender = rng() % 6 == 0;
      for (int i = 0; i < n; ++i) {
        auto py = [&] { return ys[rng() % (descender ? 4 : 3)]; };
        // A braced list is evaluated left to right, which fixes the order of the four rng draws.
        // As arguments of an ordinary call they could be drawn in another order, and the glyphs
        // would differ between compilers.
        segs.push_back({xs[rng() % 3], py(), xs[rng() % 3], py()});
      }
      for (int y = 0; y < kLineH; ++y)
        for (int x = 0; x < kCellW; ++x) {
          int hits = 0;
          for (int sy = 0; sy < 4; ++sy)
            for (int sx = 0; sx < 4; ++sx) {
              const float px = x + (sx + 0.5f) / 4, py = y + (sy + 0.5f) / 4;
              for (const auto& s : segs) {
                const float dx = s.x1 - s.x0, dy = s.y1 - s.y0;
                const float len2 = dx * dx + dy * dy;
                // Position along the stroke of the point nearest to the sample, 0 at one end and 1
                // at the other. Both ends can fall on the same grid point; then len2 is 0, the
                // division is skipped and the stroke becomes a dot.
                float u = len2 > 0 ? ((px - s.x0) * dx + (py - s.y0) * dy) / len2 : 0;
                u = std::clamp(u, 0.0f, 1.0f);
                const float ex = s.x0 + u * dx - px, ey = s.y0 + u * dy - py;
                if (ex * ex + ey * ey <= 0.65f * 0.65f) {
                  ++hits;
                  // One stroke is enough: a sample under two crossing strokes counts once, which
                  // keeps hits at 16 or less.
                  break;
                }
              }
            }
          // 16 hits give 255 and 8 hits give 127.
          glyph[y * kCellW + x] = static_cast<std::uint8_t>(hits * 255 / 16);
        }
    }
    return out;
  }();
  return g;
}

void fill(Image& img, int x0, int y0, int x1, int y1, RGB c) {
  x0 = std::max(x0, 0), y0 = std::max(y0, 0);
  x1 = std::min(x1, img.W()), y1 = std::min(y1, img.H());
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      std::uint8_t* p = img.At(x, y);
      p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = 255;
    }
}

// Blends glyph `g` in colour `c` over the cell at (x, y); parts outside `clip` are left out.
void drawGlyph(Image& img, int x, int y, int g, RGB c, int clipX1, int clipY1) {
  // Callers pass raw random numbers, which may be negative. The cast wraps them to a large
  // unsigned value and the modulo brings that into range: -1 selects glyph 63.
  const Glyph& m = glyphs()[static_cast<std::size_t>(g) % kGlyphs];
  for (int dy = 0; dy < kLineH; ++dy) {
    const int py = y + dy;
    if (py < 0 || py >= std::min(clipY1, img.H())) continue;
    for (int dx = 0; dx < kCellW; ++dx) {
      const int px = x + dx;
      const int a = m[dy * kCellW + dx];
      if (a == 0 || px < 0 || px >= std::min(clipX1, img.W())) continue;
      std::uint8_t* p = img.At(px, py);
      // Coverage 255 gives exactly the text colour, and 0 was skipped above. The alpha byte is
      // left as it is.
      p[0] = static_cast<std::uint8_t>((c.r * a + p[0] * (255 - a)) / 255);
      p[1] = static_cast<std::uint8_t>((c.g * a + p[1] * (255 - a)) / 255);
      p[2] = static_cast<std::uint8_t>((c.b * a + p[2] * (255 - a)) / 255);
    }
  }
}

constexpr RGB kInk{36, 36, 40};
constexpr RGB kAccents[] = {{20, 90, 200}, {170, 45, 40}, {30, 130, 70}, {140, 70, 170}};

// Lines of words at 20 px over the rectangle, as code in an editor: indented, some words in
// colour, some lines empty. `seed` picks the text.
void drawText(Image& img, int x0, int y0, int x1, int y1, unsigned seed, RGB ink = kInk) {
  std::mt19937 rng(seed);
  // Only whole lines are drawn. With the 2 px margin a strip 22 px high holds exactly one: the
  // title bar text from 4 to 26 starts at 6 and ends at 26.
  for (int y = y0 + 2; y + kLineH <= y1; y += kLineH) {
    if (rng() % 7 == 0) continue;
    int x = x0 + kCellW * static_cast<int>(2 * (rng() % 4));
    // A ragged right edge, up to 29 cells short of the rectangle. The number of rng draws depends
    // on how many glyphs fit, so the same seed gives different text at another width.
    const int end = x1 - kCellW * static_cast<int>(rng() % 30);
    while (x + 2 * kCellW < end) {
      const int len = 2 + static_cast<int>(rng() % 8);
      const RGB c = rng() % 5 == 0 ? kAccents[rng() % 4] : ink;
      for (int i = 0; i < len && x + kCellW <= end; ++i, x += kCellW)
        drawGlyph(img, x, y, static_cast<int>(rng()), c, x1, y1);
      x += kCellW;
    }
  }
}

// Copies a w x h block between images. A negative target position cuts off the hidden part: dy =
// -5 with h = 100 becomes sy + 5, h = 95, dy = 0. The source corner must not be negative, as it is
// not clipped on that side.
void copyRect(const Image& src, int sx, int sy, Image& dst, int dx, int dy, int w, int h) {
  // Clip against both images.
  if (dx < 0) sx -= dx, w += dx, dx = 0;
  if (dy < 0) sy -= dy, h += dy, dy = 0;
  // Either size can turn negative when the block lies wholly outside. The row loop then does not
  // run for h, and the copy length is held at 0 for w.
  w = std::min({w, dst.W() - dx, src.W() - sx});
  h = std::min({h, dst.H() - dy, src.H() - sy});
  for (int y = 0; y < h; ++y)
    std::memcpy(dst.At(dx, dy + y), src.At(sx, sy + y), std::size_t{4} * std::max(w, 0));
}

// An editor window filling the screen: title bar, file list on the left, status bar.
struct Editor {
  int top, bottom, left, right;  // the text area
};

Editor drawEditor(Image& img) {
  const int w = img.W(), h = img.H();
  // The text area keeps 16 px from the file list and from the right edge. At 1920x1080 it spans x
  // 256 to 1904 and y 28 to 1058, beside a list 240 px wide.
  Editor e{28, h - 22, std::max(w / 8, 40) + 16, w - 16};
  fill(img, 0, 0, w, h, {252, 252, 250});
  fill(img, 0, 0, w, 28, {222, 225, 230});
  drawText(img, 12, 4, w / 3, 26, 3, {60, 60, 70});
  fill(img, 0, 28, e.left - 16, h - 22, {238, 240, 244});
  drawText(img, 8, 36, e.left - 24, h - 30, 5, {70, 70, 80});
  fill(img, 0, h - 22, w, h, {0, 110, 190});
  drawText(img, 10, h - 22, w / 2, h, 7, {250, 250, 250});
  return e;
}

// ---------------------------------------------------------------- video region

// Smooth moving colour fields, a shaded ball and film grain: what a codec sees in a video.
void drawVideo(Image& img, int x0, int y0, int w, int h, int t) {
  static const std::array<float, 1024> sine = [] {
    std::array<float, 1024> s{};
    for (int i = 0; i < 1024; ++i)
      s[i] = static_cast<float>(std::sin(i * 2 * M_PI / 1024));
    return s;
  }();
  auto sn = [&](float phase) {
    // Masking with 1023 wraps the phase around the table for negative values too: index -1 becomes
    // 1023. The vertical wave needs this, since its phase falls as t grows.
    return sine[static_cast<std::size_t>(static_cast<int>(phase * (1024 / (2 * M_PI))) & 1023)];
  };
  // The ball's centre swings between 15% and 85% of the width and between 20% and 80% of the
  // height. The two rates differ, so the path is not a straight line.
  const float bx = w * (0.5f + 0.35f * sn(t * 0.07f)), by = h * (0.5f + 0.3f * sn(t * 0.11f + 1));
  const float br = std::max(4.0f, h / 6.0f);
  for (int y = 0; y < h; ++y) {
    // Nothing is clipped here: the rectangle must lie inside the image.
    std::uint8_t* p = img.At(x0, y0 + y);
    for (int x = 0; x < w; ++x, p += 4) {
      const float v1 = sn(x * 0.021f + t * 0.19f), v2 = sn(y * 0.033f - t * 0.13f);
      const float v3 = sn((x + y) * 0.012f + t * 0.05f);
      float r = 120 + 70 * v1 + 30 * v3, g = 110 + 50 * v2 + 40 * v1 * v3, b = 100 + 60 * v3;
      const float dx = x - bx, dy = y - by, d2 = dx * dx + dy * dy;
      if (d2 < br * br) {
        // 1 at the centre and 0 at the rim, so the ball fades into the background without a hard
        // edge.
        const float shade = 1.0f - d2 / (br * br);
        r = 230 * shade + r * (1 - shade), g = 180 * shade + g * (1 - shade);
        b = 60 * shade + b * (1 - shade);
      }
      // Grain from a hash of place and time.
      std::uint32_t n = static_cast<std::uint32_t>(x * 73856093) ^
                        static_cast<std::uint32_t>(y * 19349663) ^
                        static_cast<std::uint32_t>(t * 83492791);
      n = (n ^ (n >> 13)) * 0x5bd1e995u;
      // Sixteen levels from -7.5 to 7.5, centred on zero so that the grain does not shift the
      // brightness.
      const float grain = static_cast<float>((n >> 24) & 15) - 7.5f;
      p[0] = static_cast<std::uint8_t>(std::clamp(r + grain, 0.0f, 255.0f));
      p[1] = static_cast<std::uint8_t>(std::clamp(g + grain, 0.0f, 255.0f));
      p[2] = static_cast<std::uint8_t>(std::clamp(b + grain, 0.0f, 255.0f));
      p[3] = 255;
    }
  }
}

// Folds a steadily growing v into a back-and-forth motion between 0 and range. With range 100, v =
// 130 gives 70 and v = 250 gives 50. A range of 0 or less, a window that fills the screen, gives a
// fixed 0. v must not be negative.
int bounce(int v, int range) {
  if (range <= 0) return 0;
  const int m = v % (2 * range);
  return m < range ? m : 2 * range - m;
}

}  // namespace

// ---------------------------------------------------------------- SceneSequence

struct SceneSequence::State {
  Image base;  // what does not move
  Image page;  // scroll: the whole document; drag: the dragged window
  // Set for the editor scenes; dragging leaves it zero.
  Editor ed{};
  int typeX = 0, typeY = 0;  // typing: where the typed text starts
};

const char* SceneName(Scene s) {
  switch (s) {
    case Scene::kScroll:
      return "scroll";
    case Scene::kTyping:
      return "typing";
    case Scene::kDrag:
      return "drag";
    case Scene::kVideo:
      return "video";
  }
  return "?";
}

SceneSequence::SceneSequence(Scene s, int w, int h)
    : scene_(s), w_(w), h_(h), st_(std::make_unique<State>()) {
  State& st = *st_;
  st.base = Image(w, h);
  switch (s) {
    case Scene::kScroll: {
      st.ed = drawEditor(st.base);
      const int cw = st.ed.right - st.ed.left, ch = st.ed.bottom - st.ed.top;
      // The page is 2400 px taller than the text area, so at 6 px a frame the scroll starts over
      // after 400 frames.
      st.page = Image(cw, ch + 2400);
      fill(st.page, 0, 0, cw, st.page.H(), {252, 252, 250});
      drawText(st.page, 0, 0, cw, st.page.H(), 21);
      break;
    }
    case Scene::kTyping:
    case Scene::kVideo: {
      st.ed = drawEditor(st.base);
      const int mid = st.ed.top + (st.ed.bottom - st.ed.top) * 3 / 5;
      drawText(st.base, st.ed.left, st.ed.top, st.ed.right, mid, 31);
      // This text starts five lines below `mid`, which leaves a 100 px gap. Typing begins on the
      // second line of it, so four typed lines fit before the next block.
      drawText(st.base, st.ed.left, mid + 5 * kLineH, st.ed.right, st.ed.bottom, 33);
      st.typeX = st.ed.left + 4 * kCellW;
      st.typeY = mid + kLineH;
      break;
    }
    case Scene::kDrag: {
      // Wallpaper: a soft diagonal gradient with two large discs.
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          std::uint8_t* p = st.base.At(x, y);
          p[0] = static_cast<std::uint8_t>(30 + 40 * y / h);
          p[1] = static_cast<std::uint8_t>(70 + 60 * x / w);
          p[2] = static_cast<std::uint8_t>(130 + 80 * (x + y) / (w + h));
          p[3] = 255;
          const int dx = x - w * 3 / 4, dy = y - h / 3;
          // Only red is raised inside the disc. The gradient stays below 70 there, so adding 40
          // cannot wrap the byte.
          if (dx * dx + dy * dy < (h / 4) * (h / 4)) p[0] = static_cast<std::uint8_t>(p[0] + 40);
        }
      // A window that stays.
      const int ax = w / 20, ay = h / 10, aw = w * 2 / 5, ah = h * 3 / 5;
      fill(st.base, ax, ay, ax + aw, ay + 26, {210, 214, 220});
      drawText(st.base, ax + 8, ay + 3, ax + aw / 2, ay + 25, 41, {50, 50, 60});
      fill(st.base, ax, ay + 26, ax + aw, ay + ah, {250, 250, 250});
      drawText(st.base, ax + 10, ay + 30, ax + aw - 10, ay + ah - 4, 43);
      // The dragged window: dark title bar, text and a coloured picture in its body.
      const int bw = std::max(w * 9 / 20, 20), bh = std::max(h / 2, 20);
      st.page = Image(bw, bh);
      fill(st.page, 0, 0, bw, bh, {60, 62, 70});
      // Painting the body one pixel inside the dark fill leaves a 26 px title bar and a thin
      // frame.
      fill(st.page, 1, 26, bw - 1, bh - 1, {253, 253, 253});
      drawText(st.page, 10, 3, bw / 2, 25, 45, {235, 235, 240});
      drawText(st.page, 12, 30, bw - 12, bh * 2 / 3, 47);
      for (int y = bh * 2 / 3; y < bh - 8; ++y)
        for (int x = 12; x < bw / 2; ++x) {
          std::uint8_t* p = st.page.At(x, y);
          p[0] = static_cast<std::uint8_t>(200 - 80 * x / bw);
          p[1] = static_cast<std::uint8_t>(120 + 100 * (y - bh * 2 / 3) / std::max(bh / 3, 1));
          p[2] = 90;
        }
      drawText(st.page, bw / 2 + 10, bh * 2 / 3, bw - 12, bh - 6, 49);
      break;
    }
  }
}

SceneSequence::~SceneSequence() = default;

void SceneSequence::Render(int t, Image& out) {
  State& st = *st_;
  out.Reshape(w_, h_);
  // Reshape leaves the contents unspecified and `out` may hold an earlier frame, so the whole
  // still picture is copied before the moving part is drawn. Both images have packed rows of the
  // same size, which allows a single copy.
  std::memcpy(out.Pix(), st.base.Pix(), static_cast<std::size_t>(st.base.Stride()) * h_);
  switch (scene_) {
    case Scene::kScroll: {
      const int ch = st.ed.bottom - st.ed.top;
      const int off = (t * kScrollStep) % std::max(st.page.H() - ch, 1);
      copyRect(st.page, 0, off, out, st.ed.left, st.ed.top, st.page.W(), ch);
      break;
    }
    case Scene::kTyping: {
      const int n = t / kTypeEvery;
      // Characters per typed line, four cells short of the right edge. At 1920 wide typing starts
      // at x = 296, so (1904 - 296) / 10 - 4 = 156.
      const int perLine = std::max((st.ed.right - st.typeX) / kCellW - 4, 1);
      // Seeded anew on each call, then all characters up to frame t are replayed. Each frame
      // therefore repeats the text of the one before and at most adds to it.
      std::mt19937 rng(53);
      int x = st.typeX, y = st.typeY;
      for (int i = 0; i < n; ++i) {
        const int g = static_cast<int>(rng());
        const bool space = g % 6 == 0;
        // The line break comes before the check for a full area, because it is the new y that may
        // no longer fit.
        if (i % perLine == 0 && i > 0) x = st.typeX, y += kLineH;
        if (y + kLineH > st.ed.bottom) break;  // the area is full: typing goes on unseen
        if (!space) drawGlyph(out, x, y, g, kInk, st.ed.right, st.ed.bottom);
        x += kCellW;
      }
      // The caret shows for ten frames and hides for ten, and stays away once the area is full.
      if ((t / kBlinkFrames) % 2 == 0 && y + kLineH <= st.ed.bottom)
        fill(out, x + 1, y + 3, x + 3, y + 18, {20, 20, 20});
      break;
    }
    case Scene::kDrag: {
      const int bw = st.page.W(), bh = st.page.H();
      // At 1920 wide the window is 864 px, so x runs from 0 to 1056. It starts at 320 and has
      // turned back by frame 82, where 320 + 738 = 1058 folds to 1054.
      const int x = bounce(w_ / 6 + 9 * t, w_ - bw), y = bounce(h_ / 6 + 5 * t, h_ - bh);
      copyRect(st.page, 0, 0, out, x, y, bw, bh);
      break;
    }
    case Scene::kVideo: {
      drawVideo(out, w_ / 3, h_ / 3, std::max(w_ / 3, 1), std::max(h_ / 3, 1), t);
      break;
    }
  }
}

// ---------------------------------------------------------------- metrics

namespace {

// One channel of an RGBA view as a plane.
void plane(const ImageView& v, int c, std::vector<std::uint8_t>& out) {
  // Rows are packed without padding, which is why SSIM passes the width as the stride.
  out.resize(static_cast<std::size_t>(v.W) * v.H);
  for (int y = 0; y < v.H; ++y) {
    const std::uint8_t* p = v.Row(y) + c;
    std::uint8_t* o = out.data() + static_cast<std::size_t>(y) * v.W;
    for (int x = 0; x < v.W; ++x)
      o[x] = p[4 * x];
  }
}

}  // namespace

double PSNR(const ImageView& a, const ImageView& b) {
  if (a.W != b.W || a.H != b.H || a.Empty()) return 0;
  // 64 bits are needed: at 1920x1080 the squares can add up to about 4 * 10^11.
  std::uint64_t sse = 0;
  for (int y = 0; y < a.H; ++y) {
    const std::uint8_t* p = a.Row(y);
    const std::uint8_t* q = b.Row(y);
    for (int x = 0; x < 4 * a.W; ++x) {
      if (x % 4 == 3) continue;
      const int d = p[x] - q[x];
      sse += static_cast<std::uint64_t>(d * d);
    }
  }
  return libyuv::SumSquareErrorToPsnr(sse, std::uint64_t{3} * a.W * a.H);
}

// The planes are compared one at a time and the buffers reused between channels. Empty images or
// unequal sizes give 0, as in PSNR.
double SSIM(const ImageView& a, const ImageView& b) {
  if (a.W != b.W || a.H != b.H || a.Empty()) return 0;
  std::vector<std::uint8_t> pa, pb;
  double sum = 0;
  for (int c = 0; c < 3; ++c) {
    plane(a, c, pa);
    plane(b, c, pb);
    sum += libyuv::CalcFrameSsim(pa.data(), a.W, pb.data(), b.W, a.W, a.H);
  }
  return sum / 3;
}

}  // namespace tovi::capture::testing
