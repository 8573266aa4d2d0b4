// FakeInjector: an Injector that records the calls it gets, one line each ("key a down",
// "button 1 up", "move 10 20", "release all", "text привет", "wheel 0 -3"), for tests of the
// host's input handling.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "input/injector.h"

namespace tovi::input::testing {

class FakeInjector : public Injector {
 public:
  void Key(std::string_view name, bool down) override {
    add("key " + std::string(name) + (down ? " down" : " up"));
  }
  void MouseButton(int button, bool down) override {
    add(base::Sprintf("button %d %s", button, down ? "down" : "up"));
  }
  void MouseMove(int x, int y) override { add(base::Sprintf("move %d %d", x, y)); }
  void ReleaseAll() override { add("release all"); }
  void Text(std::string_view text) override { add("text " + std::string(text)); }
  void Wheel(int dx, int dy) override { add(base::Sprintf("wheel %d %d", dx, dy)); }

  // The calls so far, and clears the record.
  std::vector<std::string> Take() {
    std::lock_guard lk(mu_);
    return std::exchange(calls_, {});
  }

 private:
  void add(std::string line) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(line));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace tovi::input::testing
