#include "ui/remote_screen.h"

#include <QImage>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QWheelEvent>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "viewer/constants.h"

namespace tovi::ui {
namespace {

constexpr int kDotSize = 8;
const QColor kDotColor(255, 80, 80, 220);
// A gesture's last move is sent again after the pointer rested this long.
constexpr int kRestMs = 25;

bool printableChar(char32_t c) {
  return c >= 0x20 && !(c >= 0x7f && c < 0xa0) && c != 0xfeff;
}

// Where the picture is drawn, in whole widget pixels.
QRect pictureRect(const ScreenLayout& l, int w, int h) {
  const int x0 = static_cast<int>(std::lround(l.offsetX));
  const int y0 = static_cast<int>(std::lround(l.offsetY));
  const int x1 = static_cast<int>(std::lround(l.offsetX + static_cast<float>(w) * l.scale));
  const int y1 = static_cast<int>(std::lround(l.offsetY + static_cast<float>(h) * l.scale));
  return {x0, y0, x1 - x0, y1 - y0};
}

// Whole notches of `acc` (Qt units); the rest stays in `acc`.
int takeNotches(int& acc) {
  const int n = acc / kQtDeltaPerNotch;  // toward zero
  acc -= n * kQtDeltaPerNotch;
  return n;
}

}  // namespace

ScreenLayout layoutParams(int remoteW, int remoteH, float width, float height) {
  if (remoteW <= 0 || remoteH <= 0 || width <= 0 || height <= 0) return {};
  const float sx = width / static_cast<float>(remoteW);
  const float sy = height / static_cast<float>(remoteH);
  const float scale = sy < sx ? sy : sx;
  return {.ok = true,
          .scale = scale,
          .offsetX = (width - static_cast<float>(remoteW) * scale) / 2,
          .offsetY = (height - static_cast<float>(remoteH) * scale) / 2};
}

std::optional<RemotePoint> widgetToRemote(const ScreenLayout& l, int remoteW, int remoteH, float px,
                                          float py) {
  if (!l.ok || l.scale <= 0) return std::nullopt;
  // Truncation toward zero, then the clamp: the bands map to the nearest edge pixel. The
  // float is clamped first so a far-off point cannot overflow the conversion.
  auto axis = [&](float p, float off, int size) {
    const float r = std::clamp((p - off) / l.scale, -1.0f, static_cast<float>(size));
    return std::clamp(static_cast<int>(r), 0, size - 1);
  };
  return RemotePoint{axis(px, l.offsetX, remoteW), axis(py, l.offsetY, remoteH)};
}

std::optional<QPointF> remoteToWidget(const ScreenLayout& l, int x, int y) {
  if (!l.ok) return std::nullopt;
  return QPointF(l.scale * static_cast<float>(x) + l.offsetX,
                 l.scale * static_cast<float>(y) + l.offsetY);
}

int wheelSteps(double d) {
  if (d > 0) return static_cast<int>(static_cast<long long>(d + 24) / 25);
  if (d < 0) return -static_cast<int>(static_cast<long long>(24 - d) / 25);
  return 0;
}

int btnIndex(Qt::MouseButton b) {
  if (b == Qt::RightButton) return 1;
  if (b == Qt::MiddleButton) return 2;
  return 0;
}

RemoteScreen::RemoteScreen(QWidget* parent) : QWidget(parent), platform_(currentKeyPlatform()) {
  setFocusPolicy(Qt::StrongFocus);
  setMouseTracking(true);  // hover moves, not only drags
  setAttribute(Qt::WA_InputMethodEnabled);
  setAttribute(Qt::WA_OpaquePaintEvent);  // every pixel is painted: picture and bands
  setAttribute(Qt::WA_KeyCompression, false);
  setMinimumSize(64, 48);
  rest_.setSingleShot(true);
  rest_.setInterval(kRestMs);
  connect(&rest_, &QTimer::timeout, this, &RemoteScreen::sendTrailingMove);
}

RemoteScreen::~RemoteScreen() = default;

void RemoteScreen::setConn(std::shared_ptr<RemoteConn> conn) {
  if (conn_ == conn) return;
  releaseAll();
  conn_ = std::move(conn);
}

void RemoteScreen::updateFrame(std::shared_ptr<viewer::Picture> picture) {
  const bool resized = !picture_ || !picture || picture->width() != picture_->width() ||
                       picture->height() != picture_->height();
  picture_ = std::move(picture);
  if (resized) {
    update();  // the bands move too
    return;
  }
  const ScreenLayout l =
      ui::layoutParams(picture_->width(), picture_->height(), static_cast<float>(width()),
                       static_cast<float>(height()));
  if (!l.ok) return;
  update(pictureRect(l, picture_->width(), picture_->height()));
}

void RemoteScreen::setRemoteSize(int width, int height) {
  remoteW_ = width;
  remoteH_ = height;
  placeDot();
}

void RemoteScreen::setRemoteCursor(int x, int y) {
  cursor_ = RemotePoint{x, y};
  placeDot();
}

ScreenLayout RemoteScreen::layoutParams() const {
  return ui::layoutParams(remoteW_, remoteH_, static_cast<float>(width()),
                          static_cast<float>(height()));
}

std::optional<RemotePoint> RemoteScreen::widgetToRemote(QPointF p) const {
  return ui::widgetToRemote(layoutParams(), remoteW_, remoteH_, static_cast<float>(p.x()),
                            static_cast<float>(p.y()));
}

std::optional<QPointF> RemoteScreen::remoteToWidget(int x, int y) const {
  return ui::remoteToWidget(layoutParams(), x, y);
}

std::optional<QRect> RemoteScreen::cursorDot() const {
  return dot_;
}

void RemoteScreen::placeDot() {
  std::optional<QRect> next;
  // A pointer on another display lies outside the picture: no dot then.
  if (cursor_ && cursor_->x >= 0 && cursor_->y >= 0 && cursor_->x < remoteW_ &&
      cursor_->y < remoteH_) {
    if (auto w = remoteToWidget(cursor_->x, cursor_->y)) {
      const QPoint c = w->toPoint();
      next = QRect(c.x() - kDotSize / 2, c.y() - kDotSize / 2, kDotSize, kDotSize);
    }
  }
  if (next == dot_) return;
  if (dot_) update(dot_->adjusted(-1, -1, 1, 1));
  if (next) update(next->adjusted(-1, -1, 1, 1));
  dot_ = next;
}

void RemoteScreen::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  placeDot();
}

void RemoteScreen::paintEvent(QPaintEvent* e) {
  ++paints_;
  const auto start = std::chrono::steady_clock::now();
  paint(e);
  if (onPainted) onPainted(std::chrono::steady_clock::now() - start, e->rect());
}

void RemoteScreen::paint(QPaintEvent* e) {
  QPainter p(this);
  const QColor band = palette().color(QPalette::Window);
  if (!picture_) {
    p.fillRect(e->rect(), band);
  } else {
    const ScreenLayout l =
        ui::layoutParams(picture_->width(), picture_->height(), static_cast<float>(width()),
                         static_cast<float>(height()));
    // Whole pixels, so the picture and the bands around it meet without a seam.
    const QRect target = pictureRect(l, picture_->width(), picture_->height());
    const QRegion bands = QRegion(e->rect()).subtracted(QRegion(target));
    for (const QRect& r : bands)
      p.fillRect(r, band);
    {
      // The front buffer, wrapped without a copy; the lease ends before anything else runs.
      const viewer::Picture::Frame f = picture_->Read();
      const QImage img(f.pixels(), f.width(), f.height(), static_cast<qsizetype>(f.stride()),
                       QImage::Format_RGBX8888);
      p.setCompositionMode(QPainter::CompositionMode_Source);  // opaque: nothing to blend
      p.drawImage(target, img);
      p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    }
  }
  if (dot_ && e->rect().intersects(*dot_)) {
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(kDotColor);
    p.drawEllipse(QRectF(*dot_));
  }
}

// ---------------------------------------------------------------- pointer

void RemoteScreen::button(QMouseEvent* e, bool down) {
  e->accept();
  if (!conn_) return;
  const auto p = widgetToRemote(e->position());
  if (!p) return;
  const int b = btnIndex(e->button());
  // The button's own move settles the pointer.
  rest_.stop();
  unsettled_.reset();
  conn_->MouseButton(b, down, p->x, p->y);
  lastPoint_ = *p;
  if (down)
    buttons_.insert(b);
  else
    buttons_.erase(b);
}

void RemoteScreen::mousePressEvent(QMouseEvent* e) {
  button(e, true);
}

void RemoteScreen::mouseDoubleClickEvent(QMouseEvent* e) {
  button(e, true);  // the second press of a double click
}

void RemoteScreen::mouseReleaseEvent(QMouseEvent* e) {
  button(e, false);
}

void RemoteScreen::mouseMoveEvent(QMouseEvent* e) {
  e->accept();
  if (!conn_) return;
  const auto p = widgetToRemote(e->position());
  if (!p) return;
  conn_->MouseMove(p->x, p->y);
  lastPoint_ = *p;
  unsettled_ = *p;
  rest_.start();
}

void RemoteScreen::sendTrailingMove() {
  if (conn_ && unsettled_) conn_->MouseMove(unsettled_->x, unsettled_->y);
  unsettled_.reset();
}

void RemoteScreen::wheelEvent(QWheelEvent* e) {
  e->accept();
  if (!conn_) return;
  const QPoint d = e->angleDelta();
  // High-resolution wheels and touchpads report parts of a notch: they add up to whole
  // notches first (a turn back discards what the other way had gathered).
  auto gather = [](int& acc, int delta) {
    if ((acc > 0 && delta < 0) || (acc < 0 && delta > 0)) acc = 0;
    acc += delta;
    return takeNotches(acc);
  };
  int ax = wheelAcc_.x(), ay = wheelAcc_.y();
  const int nx = gather(ax, d.x()), ny = gather(ay, d.y());
  wheelAcc_ = QPoint(ax, ay);
  const int sx = wheelSteps(nx * kWheelUnitsPerNotch);
  const int sy = wheelSteps(ny * kWheelUnitsPerNotch);
  if (sx == 0 && sy == 0) return;
  conn_->Wheel(sx, sy);
}

// ---------------------------------------------------------------- keyboard

bool RemoteScreen::nonShiftModActive() const {
  return std::any_of(mods_.begin(), mods_.end(),
                     [](const std::string& m) { return m != "LeftShift" && m != "RightShift"; });
}

void RemoteScreen::keyEvent(const std::string& name, bool down) {
  if (!conn_ || name.empty()) return;
  if (isModifierKey(name)) {
    if (down)
      mods_.insert(name);
    else
      mods_.erase(name);
  } else if (isPrintableKey(name) && !nonShiftModActive()) {
    // The character arrives as text. A key pressed as part of a shortcut is still released
    // when the modifier went up first.
    if (down || !keysDown_.contains(name)) return;
  }
  conn_->Key(name, down);
  if (down)
    keysDown_.insert(name);
  else
    keysDown_.erase(name);
}

void RemoteScreen::typedRune(char32_t c) {
  if (!conn_ || nonShiftModActive() || !printableChar(c)) return;
  conn_->Text(QString::fromUcs4(&c, 1).toStdString());
}

void RemoteScreen::releaseAll() {
  rest_.stop();
  unsettled_.reset();
  wheelAcc_ = {};
  pressed_.clear();
  mods_.clear();
  auto keys = std::exchange(keysDown_, {});
  auto buttons = std::exchange(buttons_, {});
  if (!conn_) return;
  for (const auto& k : keys)
    conn_->Key(k, false);
  for (int b : buttons)
    conn_->MouseButton(b, false, lastPoint_.x, lastPoint_.y);
}

bool RemoteScreen::event(QEvent* e) {
  // Every key belongs to the remote computer: no shortcut of this application takes it.
  if (e->type() == QEvent::ShortcutOverride) {
    e->accept();
    return true;
  }
  return QWidget::event(e);
}

bool RemoteScreen::focusNextPrevChild(bool) {
  return false;  // Tab goes to the remote computer
}

void RemoteScreen::keyPressEvent(QKeyEvent* e) {
  e->accept();
  if (!conn_) return;
  // The same key is released under the name it was pressed with, whatever the modifiers
  // did meanwhile.
  const std::uint64_t id = e->nativeScanCode() != 0 ? e->nativeScanCode()
                                                    : (std::uint64_t{1} << 32) | unsigned(e->key());
  std::string name;
  if (auto it = pressed_.find(id); it != pressed_.end() && e->isAutoRepeat()) {
    name = it->second;
  } else {
    name = keyName(
        {.key = e->key(), .scanCode = e->nativeScanCode(), .virtualKey = e->nativeVirtualKey()},
        platform_);
    pressed_[id] = name;
  }
  // A held key repeats on the host as repeated presses.
  keyEvent(name, true);
  const QString text = e->text();
  for (char32_t c : text.toUcs4())
    typedRune(c);
}

void RemoteScreen::keyReleaseEvent(QKeyEvent* e) {
  e->accept();
  if (!conn_ || e->isAutoRepeat()) return;
  const std::uint64_t id = e->nativeScanCode() != 0 ? e->nativeScanCode()
                                                    : (std::uint64_t{1} << 32) | unsigned(e->key());
  std::string name;
  if (auto it = pressed_.find(id); it != pressed_.end()) {
    name = std::move(it->second);
    pressed_.erase(it);
  } else {
    name = keyName(
        {.key = e->key(), .scanCode = e->nativeScanCode(), .virtualKey = e->nativeVirtualKey()},
        platform_);
  }
  keyEvent(name, false);
}

void RemoteScreen::inputMethodEvent(QInputMethodEvent* e) {
  e->accept();
  // Dead keys and input methods: the composed text, once committed.
  for (char32_t c : e->commitString().toUcs4())
    typedRune(c);
}

QVariant RemoteScreen::inputMethodQuery(Qt::InputMethodQuery q) const {
  switch (q) {
    case Qt::ImEnabled:
      return true;
    case Qt::ImHints:
      return int(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    case Qt::ImCursorRectangle:
      // Candidate windows open at the host's pointer, or in the middle.
      return dot_ ? QRect(*dot_) : QRect(width() / 2, height() / 2, 1, 1);
    case Qt::ImSurroundingText:
    case Qt::ImCurrentSelection:
      return QString();
    case Qt::ImCursorPosition:
    case Qt::ImAnchorPosition:
      return 0;
    default:
      return QWidget::inputMethodQuery(q);
  }
}

void RemoteScreen::focusOutEvent(QFocusEvent* e) {
  QWidget::focusOutEvent(e);
  releaseAll();
}

}  // namespace tovi::ui
