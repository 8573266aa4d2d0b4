// Connecting to another computer: the waiting dialog, viewer::Connect on a background task,
// and a plain window that follows the connection (rights, link, screen size) until it
// closes. The remote screen itself is drawn by the remote session window that replaces
// RemoteWindow; openViewer is the one entry point either way.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "config/config.h"
#include "viewer/viewer.h"

namespace tovi::ui {

struct ViewerRequest {
  std::string id;        // as entered, spaces removed
  std::string password;  // empty: none; never sent to a browser page
  bool browser = false;  // the target is a browser page, not a computer
};
// How the windows reach openViewer (tests record the requests instead).
using OpenViewer = std::function<void(QWidget* parent, const ViewerRequest& req)>;

class RemoteWindow : public QWidget {
  Q_OBJECT
 public:
  RemoteWindow(const std::string& shownID, bool browser);
  ~RemoteWindow() override;

  // The callbacks that drive this window; each only queues work to the UI thread.
  viewer::Events events();
  // Takes the live connection and shows the window.
  void attach(std::shared_ptr<viewer::Conn> conn);
  // Closes the window that was never shown (the connection failed).
  void discard();

  QLabel* permsLabel() const { return perms_; }
  QLabel* linkLabel() const { return link_; }
  QLabel* screenLabel() const { return screen_; }
  QPushButton* disconnectButton() const { return disconnect_; }

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  void setPerms(const proto::Permissions& p);
  void setStats(bool relayed, std::int64_t rttMs);
  void setReconnecting(bool on);
  void onScreenSize(int w, int h);
  void onFrames();
  void onClosed(const std::string& reason);
  void release();

  const bool browser_;
  std::shared_ptr<viewer::Conn> conn_;
  bool closing_ = false;
  bool reconnecting_ = false;
  int width_ = 0, height_ = 0;
  // Frames counted on the painter's task; one queued refresh shows the newest count.
  struct Frames {
    std::atomic<long> count{0};
    std::atomic<bool> queued{false};
  };
  std::shared_ptr<Frames> frames_ = std::make_shared<Frames>();
  QLabel* perms_ = nullptr;
  QLabel* link_ = nullptr;
  QLabel* screen_ = nullptr;
  QPushButton* disconnect_ = nullptr;
};

// Connects to `req.id` with the running settings and shows the session in its own window.
// Errors appear over `parent`. Closing the waiting dialog gives up the attempt.
void openViewer(QWidget* parent, const config::Config& settings, const ViewerRequest& req,
                const viewer::Options& opts = {});

}  // namespace tovi::ui
