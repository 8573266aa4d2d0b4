#include "viewer/testing/recorder.h"

namespace tovi::viewer::testing {

Events Recorder::events() {
  Events e;
  e.OnScreen = [this](int w, int h) { record([&] { screens_.emplace_back(w, h); }); };
  e.OnFrame = [this](const std::shared_ptr<Picture>& p) {
    record([&] {
      ++frames_;
      if (onFrame) onFrame(p);
    });
  };
  e.OnPerms = [this](const proto::Permissions& p) { record([&] { perms_.push_back(p); }); };
  e.OnCursor = [this](int x, int y) { record([&] { cursors_.emplace_back(x, y); }); };
  e.OnClosed = [this](const std::string& r) { record([&] { closed_.push_back(r); }); };
  e.OnReconnecting = [this](bool on) { record([&] { reconnecting_.push_back(on); }); };
  e.OnStats = [this](bool relayed, std::int64_t rtt) {
    record([&] { stats_.emplace_back(relayed, rtt); });
  };
  e.OnDisplays = [this](const std::vector<proto::DisplayInfo>& d, int cur) {
    record([&] { displays_.emplace_back(d, cur); });
  };
  return e;
}

bool Recorder::WaitFor(const std::function<bool(const Recorder&)>& pred,
                       std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return pred(*this); });
}

std::vector<std::string> Recorder::closed() const {
  std::lock_guard lk(mu_);
  return closed_;
}
std::vector<bool> Recorder::reconnecting() const {
  std::lock_guard lk(mu_);
  return reconnecting_;
}
std::vector<std::pair<bool, std::int64_t>> Recorder::stats() const {
  std::lock_guard lk(mu_);
  return stats_;
}
std::vector<proto::Permissions> Recorder::perms() const {
  std::lock_guard lk(mu_);
  return perms_;
}
std::vector<std::pair<int, int>> Recorder::screens() const {
  std::lock_guard lk(mu_);
  return screens_;
}
std::vector<std::pair<int, int>> Recorder::cursors() const {
  std::lock_guard lk(mu_);
  return cursors_;
}
std::vector<std::pair<std::vector<proto::DisplayInfo>, int>> Recorder::displays() const {
  std::lock_guard lk(mu_);
  return displays_;
}
int Recorder::frames() const {
  std::lock_guard lk(mu_);
  return frames_;
}

}  // namespace tovi::viewer::testing
