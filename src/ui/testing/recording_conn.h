// RecordingConn: a RemoteConn that writes every call down as a line ("mm 10 20",
// "mb 0 down 10 20", "key LeftControl down", "text a", "quality 80 100", "close"), for tests
// of the remote window and screen. Calls may come from any thread.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "ui/remote_conn.h"

namespace tovi::ui::testing {

class RecordingConn : public RemoteConn {
 public:
  void SetDisplay(int index) override { add(base::Sprintf("setdisp %d", index)); }
  void SetQuality(int q, int sc) override { add(base::Sprintf("quality %d %d", q, sc)); }
  void SendCAD() override { add("cad"); }
  void SendFile(const std::string& path, filexfer::SendProgress progress,
                filexfer::SendDone done) override {
    add("file " + path);
    if (progress) progress(50, 100);
    if (done) done(fileError);
  }
  void SendCombo(const std::vector<std::string>& keys) override {
    std::string line = "combo";
    for (const auto& k : keys)
      line += " " + k;
    add(line);
  }
  void MouseMove(int x, int y) override { add(base::Sprintf("mm %d %d", x, y)); }
  void MouseButton(int b, bool down, int x, int y) override {
    add(base::Sprintf("mb %d %s %d %d", b, down ? "down" : "up", x, y));
  }
  void Wheel(int dx, int dy) override { add(base::Sprintf("mw %d %d", dx, dy)); }
  void Key(const std::string& name, bool down) override {
    add("key " + name + (down ? " down" : " up"));
  }
  void Text(const std::string& text) override { add("text " + text); }
  void Close() override { add("close"); }

  // The calls so far, and clears them.
  std::vector<std::string> Take() {
    std::lock_guard lk(mu_);
    return std::exchange(calls_, {});
  }
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  int Count(const std::string& line) {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& c : calls_)
      n += c == line;
    return n;
  }

  std::string fileError;  // what SendFile reports; empty: success

 private:
  void add(std::string line) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(line));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace tovi::ui::testing
