/*
 * Connects the UI's abstract connection to the real viewer one: each call is forwarded directly,
 * on the caller's thread, with its arguments unchanged. The adapter shares ownership, so the
 * viewer connection lives at least as long as the adapter does.
 */
#include "ui/remote_conn.h"

#include "viewer/viewer.h"

namespace tovi::ui {
namespace {

class ViewerConn : public RemoteConn {
 public:
  explicit ViewerConn(std::shared_ptr<viewer::Conn> c) : c_(std::move(c)) {}
  void SetDisplay(int index) override { c_->SetDisplay(index); }
  void SetQuality(int quality, int scale) override { c_->SetQuality(quality, scale); }
  void SendCAD() override { c_->SendCAD(); }
  void SendFile(const std::string& path, filexfer::SendProgress progress,
                filexfer::SendDone done) override {
    c_->SendFile(path, std::move(progress), std::move(done));
  }
  void SendCombo(const std::vector<std::string>& keys) override { c_->SendCombo(keys); }
  void MouseMove(int x, int y) override { c_->MouseMove(x, y); }
  void MouseButton(int button, bool down, int x, int y) override {
    c_->MouseButton(button, down, x, y);
  }
  void Wheel(int dx, int dy) override { c_->Wheel(dx, dy); }
  void Key(const std::string& name, bool down) override { c_->Key(name, down); }
  void Text(const std::string& text) override { c_->Text(text); }
  void Close() override { c_->Close(); }

 private:
  // Set once and dereferenced unchecked by every method, so it must not be null. Destroying the
  // adapter drops this reference without calling Close.
  const std::shared_ptr<viewer::Conn> c_;
};

}  // namespace

std::shared_ptr<RemoteConn> adapt(std::shared_ptr<viewer::Conn> conn) {
  return std::make_shared<ViewerConn>(std::move(conn));
}

}  // namespace tovi::ui
