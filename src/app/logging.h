// The log file of the desktop application and the headless host: tovi.log in the
// configuration folder, moved aside to tovi.log.old at start when it has grown past 2 MiB.
#pragma once

#include <cstdint>
#include <filesystem>

namespace tovi::app {

inline constexpr std::uintmax_t kLogRotateBytes = 2 * 1024 * 1024;

// Sends the process-wide log to tovi.log in the configuration folder. Any failure leaves the
// log on standard error.
void setupGUILogging();
// The same for a given folder; false when the log stays on standard error.
bool setupLogIn(const std::filesystem::path& dir);

}  // namespace tovi::app
