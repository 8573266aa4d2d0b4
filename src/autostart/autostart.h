// Start at login: a per-user launchd agent on macOS, an XDG autostart entry elsewhere, that
// runs this executable without arguments (the desktop application). Switching writes or
// removes the file; the change takes effect at the next login.
#pragma once

#include "base/result.h"

namespace tovi::autostart {

// Writes the agent naming the running executable's absolute path, or removes it. Removing
// an agent that does not exist succeeds.
base::Status Set(bool enabled);

// Whether the agent file exists (whatever it holds). Failures read as false.
bool Enabled();

}  // namespace tovi::autostart
