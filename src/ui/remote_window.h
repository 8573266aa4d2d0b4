// Connecting to another computer or a browser page: openViewer shows the waiting dialog, runs
// viewer::Connect on a background task and attaches the live connection to a RemoteWindow —
// a toolbar row (rights, link, display and quality selectors, special keys, files,
// "Отключиться") over the remote screen. The window turns every viewer callback into a
// visible change and every toolbar action into a call on the connection.
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QSize>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "proto/session.h"
#include "ui/files.h"
#include "ui/remote_conn.h"
#include "ui/remote_screen.h"
#include "viewer/viewer.h"

namespace tovi::ui {

struct ViewerRequest {
  std::string id;        // as entered, spaces removed
  std::string password;  // empty: none; never sent to a browser page
  bool browser = false;  // the target is a browser page, not a computer
};
// How the windows reach openViewer (tests record the requests instead).
using OpenViewer = std::function<void(QWidget* parent, const ViewerRequest& req)>;

// What the window is connected to: a browser page offers viewing and control only.
enum class ViewerTarget { Computer = 0, Browser = 1 };

// The quality drop-down, in order; the first is selected in a new window. Quality -1 asks
// the host to adapt by itself; scale is a percentage of the host's resolution.
struct QualityPreset {
  const char* label;
  int quality;
  int scale;
};
inline constexpr QualityPreset kQualityPresets[] = {
    {"Качество: авто", -1, 0},    {"Качество: высокое", 80, 100}, {"Качество: среднее", 60, 100},
    {"Качество: низкое", 45, 75}, {"Качество: эконом ½", 40, 50},
};

// The special-keys menu, in order. No keys: the host's secure-attention sequence.
struct SpecialKey {
  const char* label;
  std::vector<std::string> keys;
};
const std::vector<SpecialKey>& specialKeys();

// The display drop-down's labels: "Монитор 1 (1920×1080) — осн.", ...
std::vector<std::string> displayLabels(const std::vector<proto::DisplayInfo>& displays);
// "P2P · 12 мс" / "Relay · 40 мс".
std::string statsText(bool relayed, std::int64_t rttMs);
// The rights line: "Режим: управление", "Браузер: просмотр", ...
std::string permsText(ViewerTarget target, const proto::Permissions& p);
// The window's size for the first picture of width x height: at most 1280 wide, aspect
// kept, plus the toolbar row.
QSize firstWindowSize(int width, int height);

class RemoteWindow : public QWidget {
  Q_OBJECT
 public:
  // A prepared window, not yet shown, titled "Tovi — <shownID>" (a browser page: "Tovi
  // Browser — <shownID>").
  RemoteWindow(const std::string& shownID, ViewerTarget target);
  ~RemoteWindow() override;

  // The callbacks that drive this window; each only queues work to the UI thread. Frames
  // are coalesced: at most one repaint waits at a time, and it shows the newest picture.
  viewer::Events events();
  // Takes the live connection, sends the chosen quality and shows the window.
  void attach(std::shared_ptr<RemoteConn> conn);
  // Closes the window that was never shown (the connection failed). Harmless when closed.
  void discard();

  void setDisplays(const std::vector<proto::DisplayInfo>& displays, int active);
  void setStats(bool relayed, std::int64_t rttMs);
  void applyQuality();
  void onScreenSize(int width, int height);
  void setPerms(const proto::Permissions& p);
  void setReconnecting(bool on);
  void onClosed(const std::string& reason);
  void showSpecialKeys();

  bool attached() const { return attached_; }
  bool closing() const { return closing_; }

  // Widgets, for tests.
  RemoteScreen* remoteScreen() const { return screen_; }
  QLabel* permsLabel() const { return perms_; }
  QLabel* linkLabel() const { return link_; }
  QPushButton* sendButton() const { return send_; }
  QPushButton* clipFilesButton() const { return clipFiles_; }
  QPushButton* specialButton() const { return special_; }
  QComboBox* displaySelect() const { return disp_; }
  QComboBox* qualitySelect() const { return qual_; }
  QPushButton* disconnectButton() const { return disconnect_; }
  QMenu* specialMenu() const { return menu_; }

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  void onDisplayChosen(int index);
  void onQualityChosen(int index);
  void disconnectNow();
  SendFunc sender();
  void release();

  const ViewerTarget target_;
  RemoteScreen* screen_ = nullptr;
  QLabel* perms_ = nullptr;
  QLabel* link_ = nullptr;
  QPushButton* send_ = nullptr;
  QPushButton* clipFiles_ = nullptr;
  QPushButton* special_ = nullptr;
  QComboBox* disp_ = nullptr;
  QComboBox* qual_ = nullptr;
  QPushButton* disconnect_ = nullptr;
  QPointer<QMenu> menu_;

  std::vector<proto::DisplayInfo> displays_;  // behind disp_'s options, same order
  bool settingDisp_ = false;  // the program fills disp_: its change handler ignores it
  std::shared_ptr<RemoteConn> conn_;
  bool sized_ = false;  // sized to the host picture once (again after a display switch)
  bool closing_ = false;
  bool attached_ = false;
  bool reconnecting_ = false;

  // The newest complete picture, between the viewer's painter and the UI thread.
  struct FrameSlot {
    std::atomic<std::shared_ptr<viewer::Picture>> picture;
    std::atomic<bool> queued{false};
  };
  const std::shared_ptr<FrameSlot> frames_ = std::make_shared<FrameSlot>();
};

// Connects to `req.id` with the running settings and shows the session in its own window.
// Errors appear over `parent`. Closing the waiting dialog gives up the attempt.
void openViewer(QWidget* parent, const config::Config& settings, const ViewerRequest& req,
                const viewer::Options& opts = {});

}  // namespace tovi::ui
