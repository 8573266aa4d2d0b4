// Names and modes of the login agent.
#pragma once

#include <sys/types.h>

namespace tovi::autostart {

constexpr char kLabel[] = "dev.halvorn.tovi";
constexpr char kPlistName[] = "dev.halvorn.tovi.plist";
constexpr char kDesktopName[] = "dev.halvorn.tovi.desktop";
constexpr mode_t kFileMode = 0644;
constexpr mode_t kFolderMode = 0755;

}  // namespace tovi::autostart
