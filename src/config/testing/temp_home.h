// A throw-away home folder for tests that touch per-user files: sets HOME (and, unless told
// otherwise, XDG_CONFIG_HOME) to a fresh temporary folder and restores both, and removes the
// folder, when it goes out of scope. Not for tests that run threads reading the environment.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tovi::config::testing {

class TempHome {
 public:
  enum class XDG { kInsideHome, kUnset };
  explicit TempHome(XDG xdg = XDG::kInsideHome);
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& home() const { return home_; }
  // $XDG_CONFIG_HOME when set, else $HOME/.config.
  std::filesystem::path configHome() const;
  // configHome()/tovi.
  std::filesystem::path toviDir() const { return configHome() / "tovi"; }

 private:
  std::filesystem::path home_;
  std::optional<std::string> oldHome_, oldXDG_;
  bool xdgSet_ = false;
};

// Sets or unsets one environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);  // value nullptr: unset
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// File mode bits (permissions only) of `p`.
unsigned ModeOf(const std::filesystem::path& p);
// Whole file as text; empty when it cannot be read.
std::string Slurp(const std::filesystem::path& p);
// Writes `text` to `p`, creating the parent folders.
void Spit(const std::filesystem::path& p, const std::string& text);

}  // namespace tovi::config::testing
