// The service commands: their texts with a back end that always fails (macOS) and the
// systemd user unit driven through a stand-in systemctl.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "app/headless.h"
#include "app/systemd.h"
#include "config/testing/temp_home.h"

namespace tovi::app {
namespace {

using config::testing::Slurp;
using config::testing::Spit;
using config::testing::TempHome;

// Returns all that the handler writes for one command, so the tests compare whole user-facing
// texts, line ends included.
std::string run(const std::string& cmd, ServiceBackend& b) {
  std::ostringstream out;
  handleServiceCmd(cmd, config::Config{}, b, out);
  return out.str();
}

TEST(ServiceCmdTest, WithoutABackEndEveryCommandReportsItsFailure) {
  // Every call on this back end fails with the same message, so the rows differ only in what the
  // command handler adds: a prefix for each command, and the hint about administrator rights for
  // install and uninstall. "RUN" and the empty string get the usage line, which shows that command
  // names are matched with their case.
  auto b = NoServiceBackend();
  const std::string err = "служба поддерживается только на Windows";
  struct Case {
    std::string cmd, want;
  } cases[] = {
      {"install", "Ошибка установки: " + err + " \n(нужны права администратора)\n"},
      // The failed stop before the uninstall prints nothing.
      {"uninstall", "Ошибка удаления: " + err + " \n(нужны права администратора)\n"},
      {"start", "Ошибка запуска: " + err + "\n"},
      {"stop", "Ошибка остановки: " + err + "\n"},
      {"status", "Ошибка: " + err + "\n"},
      {"RUN", "Команды --service: install | uninstall | start | stop | status | run\n"},
      {"", "Команды --service: install | uninstall | start | stop | status | run\n"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the streamed command tells which row
  // failed.
  for (const auto& c : cases)
    EXPECT_EQ(run(c.cmd, *b), c.want) << c.cmd;
}

// A stand-in for systemctl that logs its arguments and answers is-active.
class SystemdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin = home.home() / "bin";
    std::filesystem::create_directories(bin);
    // The back end puts --user first, so the command is $2 in the script. is-active prints the
    // state file and exits with 3 whatever the state, so Status has to go by the printed word.
    // start fails with 5 only while the file "fail" exists; other commands succeed silently.
    Spit(bin / "systemctl",
         "#!/bin/sh\n"
         "echo \"$@\" >> '" +
             (home.home() / "calls").string() +
             "'\n"
             "case \"$2\" in\n"
             "  is-active) cat '" +
             (home.home() / "state").string() +
             "'; exit 3 ;;\n"
             "  start) [ -f '" +
             (home.home() / "fail").string() +
             "' ] && { echo 'Failed to start ToviHost.service: Unit not found.'; exit 5; } ;;\n"
             "esac\n"
             "exit 0\n");
    // The back end executes this file directly, so it needs its execute bits.
    std::filesystem::permissions(bin / "systemctl", std::filesystem::perms(0755));
  }
  // The full path keeps the real systemctl on PATH out of the tests. A non-empty env stops the
  // constructor from reading DISPLAY and XAUTHORITY of the test process, which keeps the unit text
  // the same on every machine. unitDir stays empty, so the default directory lookup is tested too.
  std::unique_ptr<SystemdUserService> backend() {
    return std::make_unique<SystemdUserService>(SystemdUserService::Options{
        .systemctl = (bin / "systemctl").string(),
        .env = {{"DISPLAY", ":7"}},
    });
  }
  // One line for each systemctl run, in the order of the runs.
  std::string calls() { return Slurp(home.home() / "calls"); }
  std::filesystem::path unit() { return home.configHome() / "systemd/user/ToviHost.service"; }

  TempHome home;
  std::filesystem::path bin;
};

TEST_F(SystemdTest, InstallWritesAnEnabledUserUnit) {
  auto b = backend();
  // The space in the path shows that ExecStart is quoted: unquoted, systemd would split it into
  // two words.
  ASSERT_TRUE(b->Install("/opt/tovi 1/tovi").ok());
  EXPECT_EQ(Slurp(unit()),
            "[Unit]\n"
            "Description=Tovi headless host\n"
            "After=graphical-session.target\n"
            "\n"
            "[Service]\n"
            "ExecStart=\"/opt/tovi 1/tovi\" --service-helper\n"
            "Environment=\"DISPLAY=:7\"\n"
            "Restart=on-failure\n"
            "RestartSec=3\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
  // The comparison is exact, so it also pins the order, reload before enable, and rules out
  // further runs such as a start.
  EXPECT_EQ(calls(), "--user daemon-reload\n--user enable ToviHost.service\n");
}

TEST_F(SystemdTest, CommandTexts) {
  auto b = backend();
  // No unit file exists yet, so this error comes from the file check and not from systemctl.
  EXPECT_EQ(run("status", *b), "Ошибка: служба не установлена\n");
  EXPECT_THAT(run("install", *b),
              ::testing::StartsWith("Служба \"ToviHost\" установлена с автозапуском.\n"
                                    "Запуск: tovi --service start   Состояние: tovi --service "
                                    "status\nПримечание: задайте unattended-пароль в "
                                    "приложении, иначе служба отклоняет подключения.\n"));
  Spit(home.home() / "state", "inactive\n");
  EXPECT_EQ(run("status", *b), "Служба \"ToviHost\": остановлена\n");
  EXPECT_EQ(run("start", *b), "Служба запущена.\n");
  Spit(home.home() / "state", "active\n");
  EXPECT_EQ(run("status", *b), "Служба \"ToviHost\": работает\n");
  EXPECT_EQ(run("stop", *b), "Служба остановлена.\n");
  // The file's existence is enough to make start fail. The expected error holds the command line
  // and then the script's output, which takes precedence over its exit status 5.
  Spit(home.home() / "fail", "");
  EXPECT_EQ(run("start", *b),
            "Ошибка запуска: " + bin.string() +
                "/systemctl --user start ToviHost.service: Failed to start ToviHost.service: "
                "Unit not found.\n");
  // The command stops the service before it removes the unit, hence two lines. The "fail" file is
  // still there but affects only start.
  EXPECT_EQ(run("uninstall", *b), "Служба остановлена.\nСлужба \"ToviHost\" удалена.\n");
  EXPECT_FALSE(std::filesystem::exists(unit()));
  EXPECT_EQ(run("uninstall", *b),
            "Служба остановлена.\nОшибка удаления: служба не установлена \n(нужны права "
            "администратора)\n");
}

TEST(SystemdUnitTest, QuotesWhatAUnitFileWouldExpand) {
  // The path holds each character with a meaning of its own in a unit file: a quote, a percent
  // sign, a dollar sign and a backslash.
  auto u = systemdUnit("/home/a\"b/50%$x\\y", {{"XAUTHORITY", "/run/%u"}});
  ASSERT_TRUE(u.ok());
  EXPECT_NE(u->find("ExecStart=\"/home/a\\\"b/50%%$$x\\\\y\" --service-helper\n"),
            std::string::npos)
      << *u;
  EXPECT_NE(u->find("Environment=\"XAUTHORITY=/run/%%u\"\n"), std::string::npos) << *u;
  // A line feed would end the ExecStart line and start another directive, so the value is refused
  // instead of escaped.
  EXPECT_FALSE(systemdUnit("/tmp/a\nExecStartPre=/bin/evil", {}).ok());
}

TEST(LogSafeTest, ControlCharactersOfAViewersNameAreEscaped) {
  EXPECT_EQ(logSafe("ожидание P2P-соединения от «Анна»…"), "ожидание P2P-соединения от «Анна»…");
  // The line feed becomes the four characters \x0a, so a name cannot begin what looks like a
  // separate log record.
  EXPECT_EQ(logSafe("сессия с «x\n2026/01/01 00:00:00 [service] y» активна"),
            "сессия с «x\\x0a2026/01/01 00:00:00 [service] y» активна");
  // DEL is escaped like the other control characters, while the byte 0xff, which is not valid
  // UTF-8, turns into U+FFFD (ef bf bd).
  EXPECT_EQ(logSafe("a\x7f\xff"), "a\\x7f\xef\xbf\xbd");
}

}  // namespace
}  // namespace tovi::app
