// File writing for the configuration folder and its neighbours: folders with a chosen mode
// and whole-file replacement that a crash cannot leave half-written.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tovi::config {

// "<op> <path>: <reason>" with `err` (an errno value) as the error's code.
base::Error PathError(std::string_view op, const std::filesystem::path& path, int err);

// Deletes `path`; a file that is not there is success.
base::Status RemoveFile(const std::filesystem::path& path);

// The whole content of `path`. Fails (with errc::file_too_large) once it passes `limit`
// bytes, so a stray huge or endless file cannot exhaust memory. A missing file fails with
// errc::no_such_file_or_directory in the error's code.
base::Result<std::string> ReadFile(const std::filesystem::path& path, std::size_t limit);

// Creates `dir` and every missing parent with `mode` (less the umask). An existing folder
// is left as it is.
base::Status MakeDirs(const std::filesystem::path& dir, mode_t mode);

// Replaces `path` with `data`: writes a temporary file in the same folder with `mode` (less
// the umask), flushes it to disk and renames it over `path`. Readers see the old file or the
// new one, even across a crash. The folder must exist. Error texts name the path, never the
// data.
base::Status WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode);

}  // namespace tovi::config
