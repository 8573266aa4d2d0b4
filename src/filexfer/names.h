// Where a received file goes: a name that is safe as one path element, a path that replaces
// nothing, and the downloads folder.
#pragma once

#include <string>

namespace tovi::filexfer {

// The received name made safe as one element of a path: only its last element (after
// slashes or backslashes), without control, bidirectional-override or invalid UTF-8
// characters, trimmed, and short enough for the file system with a " (999)" added; "." and
// ".." and what ends up empty become "received-file".
std::string safeName(const std::string& received);

// `dir`/`name` when nothing exists there, else "stem (1).ext" up to "stem (999).ext" (the
// extension is what follows the last dot), else a name with a random number. Existence
// is checked without following symbolic links.
std::string uniquePath(const std::string& dir, const std::string& name);

// The folder for received files: $TOVI_DOWNLOAD_DIR when it names a folder; else the user's
// downloads folder (on Linux XDG_DOWNLOAD_DIR of user-dirs.dirs, else "Downloads" in the
// home folder) when it exists; else the home folder; without a home folder $TMPDIR or /tmp.
std::string DownloadsDir();

}  // namespace tovi::filexfer
