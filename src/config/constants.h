// Names and limits of the configuration folder's files.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace tovi::config {

constexpr char kFolderName[] = "tovi";
constexpr char kConfigFile[] = "config.json";
constexpr char kDefaultName[] = "tovi-host";  // when the host name cannot be read
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kConfigMode = 0600;
// Far above any real config.json; a bigger file is not ours and reads as damaged.
constexpr std::size_t kMaxConfigBytes = 1 << 20;

}  // namespace tovi::config
