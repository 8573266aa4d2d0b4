// SessionToolbar: the small window shown while a viewer is connected to this computer. It
// names the viewer, shows the link, lets the local user change the viewer's rights at any
// moment, send files, and end the session. Only the program closes it (when the session
// ends); the window's close button does nothing.
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <array>
#include <memory>

#include "ui/files.h"
#include "ui/format.h"

namespace tovi::host {
class Session;
}

namespace tovi::ui {

// What the toolbar needs of a host session; host::Session in the application.
class ToolbarSession {
 public:
  virtual ~ToolbarSession() = default;
  virtual std::string PeerName() const = 0;
  virtual proto::Permissions Perms() const = 0;
  virtual void Set(Right r, bool on) = 0;
  virtual void SendFile(const std::string& path, filexfer::SendProgress progress,
                        filexfer::SendDone done) = 0;
  virtual void Close() = 0;
};
std::shared_ptr<ToolbarSession> adapt(std::shared_ptr<host::Session> s);

class SessionToolbar : public QWidget {
  Q_OBJECT
 public:
  explicit SessionToolbar(std::shared_ptr<ToolbarSession> session);

  void setLink(bool relayed, bool reconnecting);
  // Closes the window once; later calls do nothing.
  void closeToolbar();

  QLabel* link() const { return link_; }
  QCheckBox* box(Right r) const { return boxes_[static_cast<int>(r)]; }
  QPushButton* sendButton() const { return send_; }
  QPushButton* clipButton() const { return clip_; }
  QPushButton* endButton() const { return end_; }

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  std::shared_ptr<ToolbarSession> session_;
  QLabel* link_ = nullptr;
  std::array<QCheckBox*, 3> boxes_{};
  QPushButton* send_ = nullptr;
  QPushButton* clip_ = nullptr;
  QPushButton* end_ = nullptr;
  bool closed_ = false;
};

// Builds and shows the toolbar for `session`. It deletes itself when closed.
SessionToolbar* showToolbar(std::shared_ptr<ToolbarSession> session);

}  // namespace tovi::ui
