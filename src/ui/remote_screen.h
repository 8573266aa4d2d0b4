// RemoteScreen: the body of a remote-session window. It paints the host's picture scaled to
// fit with its aspect kept (letterboxed), a dot where the host's pointer is, and turns the
// pointer, the wheel and the keyboard into input for the connection. It owns the one mapping
// between widget coordinates and pixels of the remote picture. UI thread only.
#pragma once

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "ui/keymap.h"
#include "ui/remote_conn.h"
#include "viewer/picture.h"

namespace tovi::ui {

// Where a remote picture of remoteW x remoteH lands in a widget of width x height (logical
// units, 32-bit floats): scaled by `scale`, its top-left corner at (offsetX, offsetY).
struct ScreenLayout {
  bool ok = false;
  float scale = 0, offsetX = 0, offsetY = 0;
};
ScreenLayout layoutParams(int remoteW, int remoteH, float width, float height);

struct RemotePoint {
  int x = 0, y = 0;
  bool operator==(const RemotePoint&) const = default;
};
// The remote pixel under a widget point; points beside the picture give the nearest edge
// pixel. None while the layout is not ok.
std::optional<RemotePoint> widgetToRemote(const ScreenLayout& l, int remoteW, int remoteH, float px,
                                          float py);
// The widget point of a remote pixel's top-left corner.
std::optional<QPointF> remoteToWidget(const ScreenLayout& l, int x, int y);

// Wheel lines for a scroll delta `d` in wheel units (kWheelUnitsPerNotch per notch):
// rounded away from zero in steps of 25, so 1 to just below 26 is one line; |d| < 1 none.
int wheelSteps(double d);
inline constexpr double kWheelUnitsPerNotch = 25;
// Qt's unit: a notch of the wheel is 120 eighths of a degree.
inline constexpr int kQtDeltaPerNotch = 120;

// The button number of input messages: right 1, middle 2, every other button 0.
int btnIndex(Qt::MouseButton b);

class RemoteScreen : public QWidget {
  Q_OBJECT
 public:
  explicit RemoteScreen(QWidget* parent = nullptr);
  ~RemoteScreen() override;

  // Where input goes; null: nowhere (every handler then does nothing). Replacing the
  // connection first releases what the old one holds pressed.
  void setConn(std::shared_ptr<RemoteConn> conn);
  // Shows `picture` (held by reference: its front buffer is read while painting) and repaints.
  void updateFrame(std::shared_ptr<viewer::Picture> picture);
  // The host picture's size, as announced; nothing is redrawn.
  void setRemoteSize(int width, int height);
  // The host's pointer in remote pixels; the dot follows it while it lies on the picture.
  void setRemoteCursor(int x, int y);

  ScreenLayout layoutParams() const;
  std::optional<RemotePoint> widgetToRemote(QPointF p) const;
  std::optional<QPointF> remoteToWidget(int x, int y) const;

  // The keyboard rules, by key name: modifiers and non-printable keys travel as key events,
  // printable ones only while Control, Alt or Super is held (a shortcut); otherwise their
  // character arrives through typedRune.
  void keyEvent(const std::string& name, bool down);
  void typedRune(char32_t c);
  bool nonShiftModActive() const;
  // Releases every key and button this widget pressed on the host (focus lost, detach).
  void releaseAll();

  // The dot's rectangle, when shown (for tests).
  std::optional<QRect> cursorDot() const;
  int remoteWidth() const { return remoteW_; }
  int remoteHeight() const { return remoteH_; }
  // Paints so far (tests and benchmarks).
  long paints() const { return paints_; }
  // Called after each paint with the time it took and the area painted (benchmarks).
  std::function<void(std::chrono::nanoseconds took, const QRect& area)> onPainted;

  QSize sizeHint() const override { return {640, 400}; }

 protected:
  bool event(QEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void keyReleaseEvent(QKeyEvent* e) override;
  void inputMethodEvent(QInputMethodEvent* e) override;
  QVariant inputMethodQuery(Qt::InputMethodQuery q) const override;
  void focusOutEvent(QFocusEvent* e) override;
  bool focusNextPrevChild(bool next) override;

 private:
  void paint(QPaintEvent* e);
  void button(QMouseEvent* e, bool down);
  void placeDot();
  void sendTrailingMove();

  std::shared_ptr<RemoteConn> conn_;
  std::shared_ptr<viewer::Picture> picture_;
  int remoteW_ = 0, remoteH_ = 0;
  std::optional<RemotePoint> cursor_;  // the host's pointer, last reported
  std::optional<QRect> dot_;           // where the dot is drawn

  const KeyPlatform platform_;
  std::set<std::string> mods_;                    // modifier names held down
  std::set<std::string> keysDown_;                // names sent as pressed and not yet released
  std::map<std::uint64_t, std::string> pressed_;  // name chosen at each key's press
  std::set<int> buttons_;                         // button numbers sent as pressed
  RemotePoint lastPoint_;                         // the last pointer position sent
  QPoint wheelAcc_;                               // wheel delta short of a notch, per axis

  // The connection drops moves closer than 8 ms together; the last one of a gesture is sent
  // again once the pointer rests, so the host's pointer ends where the user's did.
  QTimer rest_;
  std::optional<RemotePoint> unsettled_;
  long paints_ = 0;
};

}  // namespace tovi::ui
