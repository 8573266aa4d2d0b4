// RemoteConn: what the remote-session window and its screen ask of a viewer connection.
// The application adapts viewer::Conn; tests record the calls instead.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "filexfer/receiver.h"

namespace tovi::viewer {
class Conn;
}

namespace tovi::ui {

class RemoteConn {
 public:
  virtual ~RemoteConn() = default;
  // Control requests (viewer::Conn has their meaning).
  virtual void SetDisplay(int index) = 0;
  virtual void SetQuality(int quality, int scale) = 0;
  virtual void SendCAD() = 0;
  virtual void SendFile(const std::string& path, filexfer::SendProgress progress,
                        filexfer::SendDone done) = 0;
  // Input, in pixels of the remote picture.
  virtual void SendCombo(const std::vector<std::string>& keys) = 0;
  virtual void MouseMove(int x, int y) = 0;
  virtual void MouseButton(int button, bool down, int x, int y) = 0;
  virtual void Wheel(int dx, int dy) = 0;
  virtual void Key(const std::string& name, bool down) = 0;
  virtual void Text(const std::string& text) = 0;
  // Ends the connection ("закрыто пользователем"). It may wait for the connection's tasks:
  // call it off the UI thread.
  virtual void Close() = 0;
};

// The application's connection behind the seam. The adapter owns it: release the last
// reference off the UI thread (the connection's destructor waits for its tasks).
std::shared_ptr<RemoteConn> adapt(std::shared_ptr<viewer::Conn> conn);

}  // namespace tovi::ui
