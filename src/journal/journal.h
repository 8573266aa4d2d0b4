// The local record of the sessions this computer hosted: sessions.jsonl in the configuration
// folder, one JSON object per line, appended to and never rewritten.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"

namespace tovi::journal {

// An instant together with the UTC offset of the zone it was recorded in, so a session reads
// in the local time of the machine that recorded it.
struct Time {
  base::WallTime At{};             // the default means "not set"
  std::chrono::seconds Offset{0};  // east of UTC

  // `at` with the local zone's offset at that instant.
  static Time Local(base::WallTime at);
  bool IsZero() const { return At == base::WallTime{}; }
  // The wall-clock reading in the recorded zone (for showing day, hour and minute).
  std::chrono::local_time<std::chrono::nanoseconds> LocalTime() const;

  bool operator==(const Time&) const = default;
};

// RFC 3339 with the offset ("Z" for UTC) and the nanoseconds without trailing zeros; the
// unset time is "0001-01-01T00:00:00Z".
std::string FormatTime(const Time& t);
// The inverse of FormatTime for any RFC 3339 time; empty when malformed or outside the
// years 1678 to 2261 (except the unset time).
std::optional<Time> ParseTime(std::string_view text);

// One finished session.
struct Entry {
  std::string Peer;  // the viewer's name as it asked
  Time Start;
  Time End;
  bool Control = false;  // rights held at the end
  bool Clipboard = false;
  bool Files = false;
  bool Relayed = false;  // the last link report found the pair relayed through TURN
  std::string Reason;    // why it ended; may be empty

  // End minus Start; zero when either is unset or End is before Start.
  base::Duration Duration() const;

  bool operator==(const Entry&) const = default;
};

// One line of the file without its line feed: keys in field order, false flags and an
// empty reason left out.
std::string Marshal(const Entry& e);
// Empty when `line` is not a JSON object or a known member has the wrong type.
std::optional<Entry> UnmarshalEntry(std::string_view line);

// The journal file. Operations of one Store are serialised; other processes (a desktop
// application and a headless host of the same user) may append to the same file at once,
// since every line goes to the end of the file in a single write.
class Store {
 public:
  explicit Store(std::filesystem::path path) : path_(std::move(path)) {}

  // Appends one line, creating the file (0644) but not its folder.
  base::Status Append(const Entry& e);
  // The entries, most recent first, at most `limit` of them (0 or less: all). Lines that do
  // not parse are skipped; a missing file is empty. A read error, or a line of 4 MiB or
  // more, fails the whole listing.
  base::Result<std::vector<Entry>> List(int limit);
  // Deletes the file; a missing file is fine.
  base::Status Clear();

  const std::filesystem::path& path() const { return path_; }

 private:
  const std::filesystem::path path_;
  std::mutex mu_;
};

// The Store of sessions.jsonl in the configuration folder; fails when that folder cannot be
// determined (the callers then keep no journal).
base::Result<std::unique_ptr<Store>> Open();

}  // namespace tovi::journal
