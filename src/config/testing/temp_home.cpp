/*
 * Points the per-user environment at a temporary folder and puts it back afterwards. Both classes
 * save the old value before changing it and restore it in their destructors, keeping unset apart
 * from empty, so nested objects unwind in reverse order. The environment belongs to the whole
 * process, so overlapping homes in different threads would disturb each other.
 */
#include "config/testing/temp_home.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tovi::config::testing {
namespace fs = std::filesystem;
namespace {

std::optional<std::string> getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void setEnv(const char* name, const std::optional<std::string>& v) {
  if (v)
    ::setenv(name, v->c_str(), 1);
  else
    ::unsetenv(name);
}

}  // namespace

TempHome::TempHome(XDG xdg) : oldHome_(getEnv("HOME")), oldXDG_(getEnv("XDG_CONFIG_HOME")) {
  std::string tmpl = (fs::temp_directory_path() / "tovi-home-XXXXXX").string();
  // mkdtemp replaces the X's inside the buffer, so tmpl holds the real path only after this call.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  home_ = tmpl;
  ::setenv("HOME", home_.c_str(), 1);
  xdgSet_ = xdg == XDG::kInsideHome;
  if (xdgSet_)
    ::setenv("XDG_CONFIG_HOME", (home_ / "xdg").c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");
}

TempHome::~TempHome() {
  setEnv("HOME", oldHome_);
  setEnv("XDG_CONFIG_HOME", oldXDG_);
  // The error_code overloads report file system failures without throwing, which a destructor must
  // not do.
  std::error_code ec;
  // Tests may have taken permissions away to provoke failures.
  for (auto it = fs::recursive_directory_iterator(home_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // The iterator yields a folder before it descends, so access is restored in time for the next
    // increment.
    if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, ec);
  }
  fs::permissions(home_, fs::perms::owner_all, ec);
  fs::remove_all(home_, ec);
}

fs::path TempHome::configHome() const {
  return xdgSet_ ? home_ / "xdg" : home_ / ".config";
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name), old_(getEnv(name)) {
  if (value)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  setEnv(name_.c_str(), old_);
}

unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  // Zero stands for a failed stat as well as for a file with no permissions.
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void Spit(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

}  // namespace tovi::config::testing
