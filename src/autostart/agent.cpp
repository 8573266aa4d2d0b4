#include "autostart/agent.h"

#include <cstdlib>

#include "autostart/constants.h"
#include "base/strings.h"
#include "config/config.h"

namespace tovi::autostart {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool isXMLChar(char32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) ||
         (r >= 0xE000 && r <= 0xFFFD) || (r >= 0x10000 && r <= 0x10FFFF);
}

// One argument of an Exec value. Two layers: the value is a desktop-entry string (where '\'
// escapes itself, and \n, \t, \r stand for those characters), and inside it the argument is
// double-quoted, where '"', '`', '$' and '\' need a backslash. '%' starts a field code
// anywhere and is doubled.
base::Result<std::string> quoteExecArg(std::string_view arg) {
  std::string out = "\"";
  for (std::string_view rest = arg; !rest.empty();) {
    char32_t r = 0;
    const std::size_t n = base::DecodeRune(rest, r);
    if (n == 0) return base::Err("autostart: executable path is not valid UTF-8");
    switch (r) {
      case '"':
        out += "\\\\\"";
        break;
      case '`':
        out += "\\\\`";
        break;
      case '$':
        out += "\\\\$";
        break;
      case '\\':
        out += "\\\\\\\\";
        break;
      case '%':
        out += "%%";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (r < 0x20 || r == 0x7F) {
          return base::Err("autostart: executable path holds a control character");
        }
        out.append(rest.substr(0, n));
    }
    rest.remove_prefix(n);
  }
  out += '"';
  return out;
}

}  // namespace

base::Result<fs::path> launchAgentPath() {
  const char* home = std::getenv("HOME");
  if (!home || home[0] != '/') return base::Err("autostart: $HOME is not set");
  return fs::path(home) / "Library" / "LaunchAgents" / kPlistName;
}

void writeEscaped(std::string& out, std::string_view text) {
  while (!text.empty()) {
    char32_t r = 0;
    std::size_t n = base::DecodeRune(text, r);
    if (n == 0) {
      out += kReplacement;  // one per invalid byte
      text.remove_prefix(1);
      continue;
    }
    switch (r) {
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        if (isXMLChar(r))
          out.append(text.substr(0, n));
        else
          out += kReplacement;
    }
    text.remove_prefix(n);
  }
}

std::string launchAgentPlist(std::string_view executable) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n"
      "  <key>Label</key>\n"
      "  <string>";
  writeEscaped(out, kLabel);
  out +=
      "</string>\n"
      "  <key>ProgramArguments</key>\n"
      "  <array>\n"
      "    <string>";
  writeEscaped(out, executable);
  out +=
      "</string>\n"
      "  </array>\n"
      "  <key>RunAtLoad</key>\n"
      "  <true/>\n"
      "</dict>\n"
      "</plist>\n";
  return out;
}

base::Result<fs::path> desktopEntryPath() {
  auto dir = config::UserConfigDir();
  if (!dir.ok()) return dir.error().Wrap("autostart: ");
  return *dir / "autostart" / kDesktopName;
}

base::Result<std::string> desktopEntry(std::string_view executable) {
  auto path = quoteExecArg(executable);
  if (!path.ok()) return path;
  std::string exec = *path;
  if (executable.find('%') != std::string_view::npos) {
    // GLib's launcher checks that the program named by Exec exists before expanding "%%",
    // so it would refuse the path; the shell runs it under its exact name instead.
    exec = "/bin/sh -c " + *quoteExecArg(R"(exec "$0")") + " " + exec;
  }
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=Tovi\n"
         "Exec=" +
         exec +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

}  // namespace tovi::autostart
