// The agent files themselves: paths and text of the launchd property list (macOS) and the
// XDG autostart entry (Linux and other desktops). Plain functions on every platform, so both
// formats and their escaping are tested everywhere.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tovi::autostart {

// ~/Library/LaunchAgents/dev.halvorn.tovi.plist.
base::Result<std::filesystem::path> launchAgentPath();
// The property list that runs `executable` at login.
std::string launchAgentPlist(std::string_view executable);
// Appends `text` to `out` as XML character data: quotes, apostrophes, ampersands, angle
// brackets, tab, line feed and carriage return as character references; anything that is
// not a valid XML character, and every byte of invalid UTF-8, as U+FFFD.
void writeEscaped(std::string& out, std::string_view text);

// $XDG_CONFIG_HOME/autostart/dev.halvorn.tovi.desktop (else ~/.config/autostart/...).
base::Result<std::filesystem::path> desktopEntryPath();
// The desktop entry that runs `executable` at login. Its Exec quotes the path by the
// desktop-entry rules so that spaces, quotes, '$', '`', '\' and '%' run exactly that file (a
// path with '%' runs through /bin/sh, which GLib's launcher needs); fails for a path that a
// desktop entry cannot hold (invalid UTF-8, control characters other than tab and breaks).
base::Result<std::string> desktopEntry(std::string_view executable);

// The absolute path of the running executable.
base::Result<std::string> executablePath();

}  // namespace tovi::autostart
