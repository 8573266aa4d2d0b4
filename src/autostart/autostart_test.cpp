/*
 * Checks both forms of the login entry, a launchd property list and an XDG desktop entry, first as
 * pure text and paths and then on disk. The text tests compare whole strings or whole lines, so a
 * change in escaping shows up byte by byte. With GIO present, entries for awkward paths are also
 * launched for real. The SetTest cases, left out on Apple systems, switch autostart on and off
 * inside a temporary home and look at the resulting file, its modes and the errors.
 */
#include "autostart/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "autostart/agent.h"
#include "base/strings.h"
#include "config/testing/temp_home.h"

#ifdef TOVI_HAVE_GIO
#include <gio/gdesktopappinfo.h>
#endif

namespace tovi::autostart {
namespace {
namespace fs = std::filesystem;
using config::testing::ModeOf;
using config::testing::ScopedEnv;
using config::testing::Slurp;
using config::testing::Spit;
using config::testing::TempHome;

// Invalid input is replaced byte by byte: the two bytes of a truncated sequence give two U+FFFD,
// while U+FFFE, which is well-formed UTF-8, gives one for its three bytes. The NUL case needs an
// explicit length of 5, since a view made from the bare literal would end at the NUL.
TEST(WriteEscapedTest, Table) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"/Applications/Tovi.app", "/Applications/Tovi.app"},
      {"a\"b'c&d<e>f", "a&#34;b&#39;c&amp;d&lt;e&gt;f"},
      {"\t\n\r", "&#x9;&#xA;&#xD;"},
      {"Программы/🟢", "Программы/🟢"},
      {std::string_view("nul\0x", 5), "nul\xEF\xBF\xBDx"},
      {"\x01\x1F\x7F", "\xEF\xBF\xBD\xEF\xBF\xBD\x7F"},
      {"\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // invalid bytes
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // truncated sequence
      {"\xEF\xBF\xBE", "\xEF\xBF\xBD"},                          // U+FFFE is no XML character
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},                          // U+FFFD itself stays
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is invalid UTF-8
      {"&amp;", "&amp;amp;"},
  };
  for (const auto& c : cases) {
    // Starting from a non-empty string shows that the function appends and leaves earlier content
    // alone.
    std::string out = "x";
    writeEscaped(out, c.in);
    EXPECT_EQ(out, "x" + std::string(c.want)) << base::Quote(c.in);
  }
}

// The path holds an ampersand and angle brackets, so this also shows that the program path passes
// through XML escaping on its way into the list.
TEST(LaunchAgentTest, PlistText) {
  EXPECT_EQ(launchAgentPlist("/Applications/R&D <Tovi>.app/Contents/MacOS/tovi"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "  <key>Label</key>\n"
            "  <string>dev.halvorn.tovi</string>\n"
            "  <key>ProgramArguments</key>\n"
            "  <array>\n"
            "    <string>/Applications/R&amp;D &lt;Tovi&gt;.app/Contents/MacOS/tovi</string>\n"
            "  </array>\n"
            "  <key>RunAtLoad</key>\n"
            "  <true/>\n"
            "</dict>\n"
            "</plist>\n");
}

TEST(LaunchAgentTest, Path) {
  {
    ScopedEnv home("HOME", "/Users/anna");
    EXPECT_EQ(*launchAgentPath(), "/Users/anna/Library/LaunchAgents/dev.halvorn.tovi.plist");
  }
  // Without HOME there is no folder to build on, so the result must be an error and not a relative
  // path.
  ScopedEnv home("HOME", nullptr);
  EXPECT_FALSE(launchAgentPath().ok());
}

// XDG_CONFIG_HOME wins over HOME when both are set, and HOME with .config is the fallback. The
// path fails only when neither is there.
TEST(DesktopEntryTest, PathFollowsXDG) {
  {
    ScopedEnv home("HOME", "/home/anna"), xdg("XDG_CONFIG_HOME", "/cfg");
    EXPECT_EQ(*desktopEntryPath(), "/cfg/autostart/dev.halvorn.tovi.desktop");
  }
  {
    ScopedEnv home("HOME", "/home/anna"), xdg("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(*desktopEntryPath(), "/home/anna/.config/autostart/dev.halvorn.tovi.desktop");
  }
  ScopedEnv home("HOME", nullptr), xdg("XDG_CONFIG_HOME", nullptr);
  EXPECT_FALSE(desktopEntryPath().ok());
}

TEST(DesktopEntryTest, Text) {
  EXPECT_EQ(*desktopEntry("/opt/tovi/bin/tovi"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.0\n"
            "Name=Tovi\n"
            "Exec=\"/opt/tovi/bin/tovi\"\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
}

// Two layers of escaping stack up here. Exec quoting turns a double quote into backslash and
// quote, then the key-file string rule doubles that backslash, so one quote ends up behind two
// backslashes and one backslash becomes four. A path with a percent sign takes another form: it is
// handed to /bin/sh as $0, which the shell then executes, and each percent is doubled because a
// single one starts a field code.
TEST(DesktopEntryTest, ExecQuoting) {
  struct Case {
    std::string_view path, exec;
  } cases[] = {
      {"/opt/my apps/tovi", R"("/opt/my apps/tovi")"},
      {R"(/a"b)", R"("/a\\"b")"},
      {"/a`b$c", R"("/a\\`b\\$c")"},
      {R"(/a\b)", R"("/a\\\\b")"},
      {"/100%/%u", R"(/bin/sh -c "exec \\"\\$0\\"" "/100%%/%%u")"},
      {"/a'b;c&d|e<f>g*h?i#j(k)~l", R"("/a'b;c&d|e<f>g*h?i#j(k)~l")"},
      {"/a\tb\nc\rd", R"("/a\tb\nc\rd")"},
      {"/Программы/tovi", R"("/Программы/tovi")"},
  };
  for (const auto& c : cases) {
    auto text = desktopEntry(c.path);
    ASSERT_TRUE(text.ok()) << text.err();
    // The newlines on both sides make the match cover the complete Exec line, so trailing extra
    // text would fail too.
    EXPECT_NE(text->find("\nExec=" + std::string(c.exec) + "\n"), std::string::npos)
        << base::Quote(c.path) << "\n"
        << *text;
  }
}

// A control character without a short escape, DEL and a byte outside valid UTF-8 each give an
// error instead of an altered path.
TEST(DesktopEntryTest, RefusesPathsItCannotHold) {
  for (std::string_view path :
       {std::string_view("/a\x01"), std::string_view("/a\x7f"), std::string_view("/a\xff")}) {
    EXPECT_FALSE(desktopEntry(path).ok()) << base::Quote(path);
  }
}

#ifdef TOVI_HAVE_GIO
// The entry is handed to GLib's desktop-entry launcher, which a GNOME session uses for
// autostart: each awkward path must run exactly the file it names.
TEST(DesktopEntryTest, LauncherRunsExactlyThatFile) {
  TempHome home;
  const fs::path marker = home.home() / "ran";
  // The script started by the launcher finds the marker file through this variable, which it
  // inherits from the test process.
  ScopedEnv markerEnv("TOVI_AUTOSTART_MARKER", marker.c_str());
  const char* dirs[] = {
      "with space",  "quote\"double", "apos'single",        "dollar$HOME",    "back`tick`",
      "back\\slash", "percent%u%%",   "semi;amp&|<>*?#()~", "tab\tnew\nline", "Программы",
  };
  for (const char* dir : dirs) {
    const fs::path exe = home.home() / dir / "run me";
    fs::create_directories(exe.parent_path());
    // The script writes its own path, $0, into the marker, which proves which file ran. The
    // temporary stream closes at the end of this statement, so the script is complete before it is
    // launched.
    std::ofstream(exe) << "#!/bin/sh\nprintf '%s' \"$0\" > \"$TOVI_AUTOSTART_MARKER\"\n";
    ::chmod(exe.c_str(), 0755);
    // The mark of the previous path goes first, so whatever is read below comes from this launch.
    fs::remove(marker);

    auto text = desktopEntry(exe.string());
    ASSERT_TRUE(text.ok()) << text.err();
    GKeyFile* kf = g_key_file_new();
    ASSERT_TRUE(
        g_key_file_load_from_data(kf, text->c_str(), text->size(), G_KEY_FILE_NONE, nullptr));
    GDesktopAppInfo* info = g_desktop_app_info_new_from_keyfile(kf);
    g_key_file_unref(kf);
    ASSERT_NE(info, nullptr) << base::Quote(dir) << "\n" << *text;
    GError* err = nullptr;
    const bool launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &err);
    g_object_unref(info);
    ASSERT_TRUE(launched) << (err ? err->message : "") << "\n" << *text;

    // The launcher does not wait for the program; wait for its mark (normally milliseconds).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string ran;
    // Comparing the content, not just the file's existence, matters because the marker can be seen
    // while still empty or half written. After 20 seconds the loop gives up and the check below
    // reports what was there.
    while ((ran = Slurp(marker)) != exe.string() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(ran, exe.string()) << base::Quote(dir);
  }
}
#endif

#ifndef __APPLE__
// Each test gets its own temporary home, so no entry of the real user is touched and none is left
// over from another test.
class SetTest : public ::testing::Test {
 protected:
  fs::path entry() const { return home_.configHome() / "autostart" / "dev.halvorn.tovi.desktop"; }
  TempHome home_;
};

TEST_F(SetTest, WritesAndRemovesTheEntry) {
  EXPECT_FALSE(Enabled());
  EXPECT_TRUE(Set(false).ok()) << "removing a missing entry succeeds";

  // A umask of 022 takes no bits from 0644 or 0755, so the expected modes don't depend on the
  // environment of the test run. The old mask returns before the first assertion that could leave
  // the test early.
  const mode_t old = ::umask(022);
  auto s = Set(true);
  ::umask(old);
  ASSERT_TRUE(s.ok()) << s.err();
  EXPECT_TRUE(Enabled());
  EXPECT_EQ(ModeOf(entry()), 0644u);
  EXPECT_EQ(ModeOf(entry().parent_path()), 0755u);
  // /proc/self/exe is a link to the running program, here the test binary, and that is the path
  // the entry must name.
  EXPECT_EQ(Slurp(entry()), *desktopEntry(fs::read_symlink("/proc/self/exe").string()));

  ASSERT_TRUE(Set(false).ok());
  EXPECT_FALSE(Enabled());
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_TRUE(Set(false).ok());
}

// An empty file is no usable entry, yet it counts as enabled: the content is not examined.
TEST_F(SetTest, EnabledOnlyLooksForTheFile) {
  Spit(entry(), "");
  EXPECT_TRUE(Enabled());
}

// Asking for the state must not rewrite a stale entry; only Set(true) replaces it with the current
// executable's path.
TEST_F(SetTest, AMovedExecutableKeepsTheOldPathUntilSetAgain) {
  const std::string oldEntry = *desktopEntry("/old/place/tovi");
  Spit(entry(), oldEntry);
  EXPECT_TRUE(Enabled());
  EXPECT_EQ(Slurp(entry()), oldEntry);
  ASSERT_TRUE(Set(true).ok());
  EXPECT_EQ(Slurp(entry()), *desktopEntry(fs::read_symlink("/proc/self/exe").string()));
}

TEST_F(SetTest, ReportsFailures) {
  // A regular file in the folder's place makes it impossible to create the entry beneath it.
  Spit(home_.configHome() / "autostart", "a file where the folder should be");
  auto s = Set(true);
  ASSERT_FALSE(s.ok());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(s.err().rfind("autostart: ", 0), 0u) << s.err();
  EXPECT_FALSE(Enabled());

  // With no path to work on, even removal fails, unlike the removal of a missing entry, which
  // succeeds.
  ScopedEnv h("HOME", nullptr), x("XDG_CONFIG_HOME", nullptr);
  EXPECT_FALSE(Set(true).ok());
  EXPECT_FALSE(Set(false).ok());
  EXPECT_FALSE(Enabled());
}
#endif

}  // namespace
}  // namespace tovi::autostart
