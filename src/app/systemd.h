// The Linux service back end: a systemd user unit that runs `tovi --service-helper` in the
// user's session, installed under $XDG_CONFIG_HOME/systemd/user and driven with
// `systemctl --user`.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/headless.h"

namespace tovi::app {

class SystemdUserService final : public ServiceBackend {
 public:
  struct Options {
    std::filesystem::path unitDir;        // empty: $XDG_CONFIG_HOME/systemd/user
    std::string systemctl = "systemctl";  // found on PATH
    // Written into the unit so the host reaches the display it was installed from; empty:
    // DISPLAY and XAUTHORITY of this process.
    std::map<std::string, std::string> env;
  };
  explicit SystemdUserService(Options o);

  base::Status Install(const std::string& exe) override;
  base::Status Uninstall() override;
  base::Status Start() override;
  base::Status Stop() override;
  base::Result<std::string> Status() override;

 private:
  base::Result<std::filesystem::path> unitPath() const;
  // Runs systemctl --user with `args`; its output, or an error naming the command.
  base::Result<std::string> systemctl(const std::vector<std::string>& args, bool check = true);

  Options o_;
};

inline constexpr const char* kUnitFile = "ToviHost.service";

// The unit's text; fails when a value cannot be written into a unit file.
base::Result<std::string> systemdUnit(const std::string& exe,
                                      const std::map<std::string, std::string>& env);

}  // namespace tovi::app
