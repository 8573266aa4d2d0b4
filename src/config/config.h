// The per-user configuration folder and the settings file config.json in it: the signalling
// server's URL (built in), this machine's display name and the unattended-access settings.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "access/access.h"
#include "base/result.h"

namespace tovi::config {

struct Unattended {
  bool Enabled = false;
  access::Policy Policy;
  bool operator==(const Unattended&) const = default;
};

// The settings, in the order config.json writes them.
struct Config {
  std::string SignalURL;                         // always BuiltinSignalURL() after Load
  std::string Name;                              // sent when the host registers
  std::optional<config::Unattended> Unattended;  // omitted from the file when absent

  // Switches unattended access on with a new policy (a fresh salt each time). Runs the
  // password derivation: about a tenth of a second and 64 MiB. Unchanged on failure.
  base::Status SetUnattended(std::string_view password, bool control, bool clipboard);
  // Removes the unattended settings; the next Save leaves the member out.
  void DisableUnattended() { Unattended.reset(); }
  // A copy of the policy while unattended access is switched on.
  std::optional<access::Policy> ActiveUnattended() const;

  bool operator==(const Config&) const = default;
};

// The signalling server every host and viewer of this build talks to, fixed at build time
// (CMake cache variable TOVI_SIGNAL_URL); users cannot change it.
std::string_view BuiltinSignalURL();

// The platform's per-user configuration folder: $XDG_CONFIG_HOME when it is an absolute
// path, else $HOME/.config; on macOS $HOME/Library/Application Support.
base::Result<std::filesystem::path> UserConfigDir();
// Tovi's folder inside it, holding config.json, device.key, sessions.jsonl and the log.
base::Result<std::filesystem::path> Dir();

// Never fails: a missing, unreadable or damaged file gives the defaults, and a member of the
// wrong type is skipped while the others are taken. SignalURL is always the built-in one; an
// empty name becomes the host name (or "tovi-host").
Config Load();

// Writes config.json so that a crash leaves the old or the new file, never a mix. The file is
// private to the user (0600): the verifier in it answers challenges as well as the password.
base::Status Save(const Config& c);

// The text Save writes: indented JSON, two spaces per level, no final line break.
std::string Marshal(const Config& c);
// The reading half of Load, for a file's text.
Config Unmarshal(std::string_view text);

}  // namespace tovi::config
