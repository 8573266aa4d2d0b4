/*
 * Turns the service operations into a unit file on disk plus runs of systemctl. Install builds the
 * text from the program path and the environment held in the options, writes it, then reloads and
 * enables; Uninstall disables, deletes and reloads. The file's existence is what counts as
 * installed: Uninstall and Status check it first, while Start and Stop leave that to systemctl.
 * Each run goes through one blocking helper that merges the child's output and error streams into
 * either the result or the error text.
 */
#include "app/systemd.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/log.h"
#include "config/config.h"
#include "config/files.h"

// POSIX leaves this declaration to the program. The child gets our whole environment, in which
// systemctl --user finds the user's session.
extern char** environ;

namespace tovi::app {

namespace {

// A value inside double quotes in a unit file: backslashes and quotes escaped, "%" doubled
// (specifiers) and, for command lines, "$" doubled (variable expansion). Control characters
// cannot be written at all.
std::optional<std::string> unitQuote(const std::string& v, bool command) {
  std::string out = "\"";
  // For example, 50%$x becomes 50%%$$x in a command line but 50%%$x in an Environment value.
  for (char c : v) {
    // Without the cast, bytes of UTF-8 text would be negative where char is signed and would count
    // as control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    if (c == '$' && command) out += '$';
    out += c;
  }
  return out + "\"";
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r'))
    s.pop_back();
  return s;
}

}  // namespace

base::Result<std::string> systemdUnit(const std::string& exe,
                                      const std::map<std::string, std::string>& env) {
  auto path = unitQuote(exe, true);
  if (!path) return base::Err("путь к программе содержит недопустимые символы");
  std::string u =
      "[Unit]\n"
      "Description=Tovi headless host\n"
      "After=graphical-session.target\n"
      "\n"
      "[Service]\n"
      "ExecStart=" +
      *path + " --service-helper\n";
  // The map is sorted by name, so the same environment gives the same text each time.
  for (const auto& [k, v] : env) {
    // The name and value are quoted as one word, so spaces in the value survive.
    auto q = unitQuote(k + "=" + v, false);
    if (!q) return base::Err("переменная " + k + " содержит недопустимые символы");
    u += "Environment=" + *q + "\n";
  }
  // With on-failure, a host that exits cleanly stays down; after a crash it is started again in
  // three seconds.
  u += "Restart=on-failure\n"
       "RestartSec=3\n"
       "\n"
       "[Install]\n"
       "WantedBy=default.target\n";
  return u;
}

SystemdUserService::SystemdUserService(Options o) : o_(std::move(o)) {
  // A given env replaces the defaults as a whole. Otherwise the variables are read here, at
  // construction, and an unset or empty one gets no line in the unit.
  if (o_.env.empty()) {
    for (const char* name : {"DISPLAY", "XAUTHORITY"}) {
      if (const char* v = std::getenv(name); v && *v) o_.env[name] = v;
    }
  }
}

base::Result<std::filesystem::path> SystemdUserService::unitPath() const {
  if (!o_.unitDir.empty()) return o_.unitDir / kUnitFile;
  auto dir = config::UserConfigDir();
  if (!dir.ok()) return dir.error();
  return *dir / "systemd" / "user" / kUnitFile;
}

// Blocks until the child has closed its output and exited. With check false a non-zero exit still
// yields the output, but a failed pipe or spawn remains an error.
base::Result<std::string> SystemdUserService::systemctl(const std::vector<std::string>& args,
                                                        bool check) {
  std::vector<std::string> argv = {o_.systemctl, "--user"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string cmd;
  for (const auto& a : argv)
    cmd += (cmd.empty() ? "" : " ") + a;

  int fds[2];
  // Close-on-exec keeps the raw pipe ends out of the child; the copies made by dup2 lose the flag
  // and stay open as its streams 1 and 2.
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Err(cmd + ": " + std::strerror(errno));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // These pointers refer into the strings of argv, which must not change before the spawn.
  std::vector<char*> cargv;
  for (auto& a : argv)
    cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t pid = -1;
  // The error number is the return value here, not errno. A name without a slash is looked up on
  // PATH.
  int rc = posix_spawnp(&pid, argv[0].c_str(), &fa, nullptr, cargv.data(), environ);
  // The parent's write end must go as well: read reports end of file only once every write end is
  // closed.
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return base::Err(cmd + ": " + std::strerror(rc));
  }
  std::string output;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      // Past the limit the data is still read but dropped, since a full pipe would block the
      // child. The check precedes the append, so at most 65535 + 4096 bytes are kept.
      if (output.size() < 64 * 1024) output.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      // End of file or a real error ends the loop; an interrupted read is retried.
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  // Waiting comes after the draining, because a child stuck on a full pipe would never exit.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  output = trim(output);
  if (check && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
    std::string why = !output.empty()     ? output
                      : WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                          : "signal " + std::to_string(WTERMSIG(status));
    return base::Err(cmd + ": " + why);
  }
  return output;
}

base::Status SystemdUserService::Install(const std::string& exe) {
  auto path = unitPath();
  if (!path.ok()) return path.error();
  // The text is built before anything touches the disk, so an unwritable value leaves no trace.
  auto text = systemdUnit(exe, o_.env);
  if (!text.ok()) return text.error();
  if (auto st = config::MakeDirs(path->parent_path(), 0755); !st.ok()) return st;
  if (auto st = config::WriteFileAtomic(*path, *text, 0644); !st.ok()) return st;
  // The running user manager learns of the new file only through a reload. Enabling sets the
  // automatic start and does not start the host now.
  if (auto r = systemctl({"daemon-reload"}); !r.ok()) return r.error();
  if (auto r = systemctl({"enable", kUnitFile}); !r.ok()) return r.error();
  return base::Ok();
}

base::Status SystemdUserService::Uninstall() {
  auto path = unitPath();
  if (!path.ok()) return path.error();
  std::error_code ec;
  // The error_code overload does not throw; a failed check reads as not installed.
  if (!std::filesystem::exists(*path, ec)) return base::Err("служба не установлена");
  // Disabling comes while the unit file still exists, and the last reload makes the manager drop
  // the deleted unit. A running host is not stopped here; that is left to the caller.
  if (auto r = systemctl({"disable", kUnitFile}); !r.ok()) return r.error();
  if (auto st = config::RemoveFile(*path); !st.ok()) return st;
  if (auto r = systemctl({"daemon-reload"}); !r.ok()) return r.error();
  return base::Ok();
}

base::Status SystemdUserService::Start() {
  if (auto r = systemctl({"start", kUnitFile}); !r.ok()) return r.error();
  return base::Ok();
}

base::Status SystemdUserService::Stop() {
  if (auto r = systemctl({"stop", kUnitFile}); !r.ok()) return r.error();
  return base::Ok();
}

base::Result<std::string> SystemdUserService::Status() {
  auto path = unitPath();
  if (!path.ok()) return path.error();
  std::error_code ec;
  if (!std::filesystem::exists(*path, ec)) return base::Err("служба не установлена");
  // is-active answers with a non-zero status for every state but "active".
  auto r = systemctl({"is-active", kUnitFile}, false);
  if (!r.ok()) return r.error();
  // Error output is merged into the result, so only the first line is taken as the state.
  std::string state = r->substr(0, r->find('\n'));
  static const std::map<std::string, std::string> kStates = {
      {"active", "работает"},
      {"inactive", "остановлена"},
      {"failed", "сбой"},
      {"activating", "запускается"},
      {"deactivating", "останавливается"},
      {"reloading", "перезапускается"},
  };
  // A state absent from the table is returned as systemctl's own word, and only an empty answer is
  // an error.
  if (auto it = kStates.find(state); it != kStates.end()) return it->second;
  if (state.empty()) return base::Err("systemctl --user is-active: нет ответа");
  return state;
}

#if defined(__linux__)
std::unique_ptr<ServiceBackend> PlatformServiceBackend() {
  return std::make_unique<SystemdUserService>(SystemdUserService::Options{});
}
#endif

}  // namespace tovi::app
