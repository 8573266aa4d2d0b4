// The journal file's name, mode and reading limits.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace tovi::journal {

constexpr char kFileName[] = "sessions.jsonl";
constexpr mode_t kFileMode = 0644;
// A line this long (without its line feed) or longer stops a listing with an error; Append
// refuses to write one, so that one entry cannot make the whole journal unreadable.
constexpr std::size_t kMaxLineBytes = std::size_t{4} << 20;

}  // namespace tovi::journal
