/*
 * Checks the parser through tables of argument lists: accepted ones with the flags and mode they
 * give, and rejected ones with their exact complaint. The listing is compared once as literal
 * text, and the complaint table then builds on Usage for the rest of its output.
 */
#include "app/flags.h"

#include <gtest/gtest.h>

#include <vector>

namespace tovi::app {
namespace {

TEST(Flags, ParsingTable) {
  struct Case {
    std::vector<std::string> args;
    Flags want;
    Mode mode;
  };
  // Fields not named in an expected value keep their defaults, so web is expected to be true
  // unless a case says otherwise. The "--web=0", "--web=true" case shows that the last value wins.
  const Case cases[] = {
      {{}, {}, Mode::Desktop},
      {{"-server", ":8080"}, {.server = ":8080"}, Mode::Server},
      {{"--server=:9000"}, {.server = ":9000"}, Mode::Server},
      {{"--name", "Кухня", "-service=run"}, {.name = "Кухня", .service = "run"}, Mode::Service},
      {{"-service-helper"}, {.serviceHelper = true}, Mode::ServiceHelper},
      {{"--service-helper=false"}, {}, Mode::Desktop},
      {{"-server", ":1", "-service-helper", "-service", "stop"},
       {.server = ":1", .service = "stop", .serviceHelper = true},
       Mode::Server},
      {{"-service", "run", "--service-helper"},
       {.service = "run", .serviceHelper = true},
       Mode::ServiceHelper},
      {{"-name=", "x", "-server", ":2"}, {}, Mode::Desktop},  // "x" ends the flags
      {{"-name", "-server"}, {.name = "-server"}, Mode::Desktop},
      {{"--", "-server", ":3"}, {}, Mode::Desktop},
      {{"-server=a=b"}, {.server = "a=b"}, Mode::Server},
      {{"-server", ":4", "-web=false"}, {.server = ":4", .web = false}, Mode::Server},
      {{"--web", "-server", ":5"}, {.server = ":5"}, Mode::Server},
      {{"--web=0", "--web=true"}, {}, Mode::Desktop},
      {{"--cluster", "redis://r:6379/2", "-server", ":6"},
       {.server = ":6", .cluster = "redis://r:6379/2"},
       Mode::Server},
  };
  for (const auto& c : cases) {
    auto p = ParseFlags("tovi", c.args);
    // Stops the test here, since the lines below dereference the flags; the parser's own complaint
    // is printed.
    ASSERT_TRUE(p.flags.has_value()) << p.output;
    EXPECT_EQ(p.flags->server, c.want.server);
    EXPECT_EQ(p.flags->cluster, c.want.cluster);
    EXPECT_EQ(p.flags->name, c.want.name);
    EXPECT_EQ(p.flags->service, c.want.service);
    EXPECT_EQ(p.flags->serviceHelper, c.want.serviceHelper);
    EXPECT_EQ(p.flags->web, c.want.web);
    // The mode is chosen from the parsed flags, so each case covers parsing and selection
    // together.
    EXPECT_EQ(SelectMode(*p.flags), c.mode);
  }
}

TEST(Flags, ComplaintsEndWithTheListingAndStatus2) {
  // Complaints name a flag with one dash however it was typed, so "--verbose=1" yields "-verbose".
  // The syntax complaint instead quotes the whole argument, "---server".
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-port", "80"}, "flag provided but not defined: -port\n"},
      {{"--verbose=1"}, "flag provided but not defined: -verbose\n"},
      {{"-server"}, "flag needs an argument: -server\n"},
      {{"-service-helper=maybe"},
       "invalid boolean value \"maybe\" for -service-helper: parse error\n"},
      {{"-web=no"}, "invalid boolean value \"no\" for -web: parse error\n"},
      {{"---server", "x"}, "bad flag syntax: ---server\n"},
      {{"-cluster", "redis://r"}, "flag -cluster needs -server\n"},
  };
  for (const auto& [args, complaint] : cases) {
    auto p = ParseFlags("tovi", args);
    ASSERT_FALSE(p.flags.has_value());
    EXPECT_EQ(p.exitCode, 2);
    EXPECT_EQ(p.output, complaint + Usage("tovi"));
  }
  // Asking for help also yields no flags, but its status is 0, which is what sets it apart from a
  // complaint. The temporary vector is enough because the result owns its strings.
  auto help = ParseFlags("tovi", std::vector<std::string>{"--help"});
  EXPECT_FALSE(help.flags.has_value());
  EXPECT_EQ(help.exitCode, 0);
}

// Compares every byte, including order, the four spaces and tab, and the default note on web, so a
// change to the flag table must be repeated here.
TEST(Flags, ListingShowsTheSixFlags) {
  EXPECT_EQ(Usage("tovi"),
            "Usage of tovi:\n"
            "  -cluster string\n    \tрежим сервера: Redis, через который серверы работают как "
            "один, напр. redis://host:6379/0\n"
            "  -name string\n    \tимя этой машины\n"
            "  -server string\n    \tрежим сервера-рандеву: адрес, напр. :8080\n"
            "  -service string\n    \tслужба Windows: install|uninstall|start|stop|status|run\n"
            "  -service-helper\n    \tвнутреннее: headless-хост в пользовательской сессии "
            "(запускает служба)\n"
            "  -web\n    \tрежим сервера: страницы для браузера на / и /share (default true)\n");
}

}  // namespace
}  // namespace tovi::app
