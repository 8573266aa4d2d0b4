#include "journal/journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "base/json.h"
#include "base/strings.h"
#include "config/config.h"
#include "config/files.h"
#include "journal/constants.h"

namespace tovi::journal {
namespace json = boost::json;
namespace {

base::Error sysErr(std::string_view op, const std::filesystem::path& path, int err) {
  return config::PathError(op, path, err).Wrap("journal: ");
}

void readTime(base::JSONFields& f, std::string_view key, Time& out) {
  const json::value* v = f.Raw(key);
  if (!v) return;
  if (!v->is_string()) return f.Fail(key);
  auto t = ParseTime(std::string_view(v->get_string()));
  if (!t) return f.Fail(key);
  out = *t;
}

}  // namespace

base::Duration Entry::Duration() const {
  if (Start.IsZero() || End.IsZero() || End.At < Start.At) return base::Duration::zero();
  return End.At - Start.At;
}

std::string Marshal(const Entry& e) {
  json::object o;
  o.emplace("peer", base::ValidUTF8(e.Peer));
  o.emplace("start", FormatTime(e.Start));
  o.emplace("end", FormatTime(e.End));
  if (e.Control) o.emplace("control", true);
  if (e.Clipboard) o.emplace("clipboard", true);
  if (e.Files) o.emplace("files", true);
  if (e.Relayed) o.emplace("relayed", true);
  if (!e.Reason.empty()) o.emplace("reason", base::ValidUTF8(e.Reason));
  return json::serialize(o);
}

std::optional<Entry> UnmarshalEntry(std::string_view line) {
  auto v = base::ParseJSON(line);
  if (!v || !v->is_object()) return std::nullopt;
  Entry e;
  base::JSONFields f(v->get_object());
  f.Str("peer", e.Peer);
  readTime(f, "start", e.Start);
  readTime(f, "end", e.End);
  f.Bool("control", e.Control);
  f.Bool("clipboard", e.Clipboard);
  f.Bool("files", e.Files);
  f.Bool("relayed", e.Relayed);
  f.Str("reason", e.Reason);
  if (!f.ok()) return std::nullopt;
  return e;
}

base::Status Store::Append(const Entry& e) {
  std::string line = Marshal(e);
  if (line.size() >= kMaxLineBytes) return base::Err("journal: entry too long");
  line += '\n';
  std::lock_guard lock(mu_);
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
  if (fd < 0) return sysErr("open", path_, errno);
  // One write per line: with O_APPEND the kernel places it whole at the end of the file,
  // so lines from other processes never mix into it.
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  const int writeErr = errno;
  const int closeRc = ::close(fd);
  const int closeErr = errno;
  if (n < 0) return sysErr("write", path_, writeErr);
  if (static_cast<std::size_t>(n) != line.size()) {
    return base::Err("journal: short write to " + path_.string());
  }
  if (closeRc != 0) return sysErr("close", path_, closeErr);
  return base::Ok();
}

base::Result<std::vector<Entry>> Store::List(int limit) {
  std::lock_guard lock(mu_);
  auto text = config::ReadFile(path_, std::numeric_limits<std::size_t>::max());
  if (!text.ok()) {
    if (text.error().code == std::errc::no_such_file_or_directory) return std::vector<Entry>{};
    return text.error().Wrap("journal: ");
  }
  // Split first: a line over the limit fails the listing wherever it is.
  std::vector<std::string_view> lines;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (line.size() >= kMaxLineBytes) {
      return base::Err("journal: line too long in " + path_.string());
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
  }
  // Newest first, parsing only as many lines as the limit needs.
  std::vector<Entry> out;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (limit > 0 && out.size() >= static_cast<std::size_t>(limit)) break;
    if (auto e = UnmarshalEntry(*it)) out.push_back(std::move(*e));
  }
  return out;
}

base::Status Store::Clear() {
  std::lock_guard lock(mu_);
  if (auto s = config::RemoveFile(path_); !s.ok()) return s.error().Wrap("journal: ");
  return base::Ok();
}

base::Result<std::unique_ptr<Store>> Open() {
  auto dir = config::Dir();
  if (!dir.ok()) return dir.error().Wrap("journal: ");
  return std::make_unique<Store>(*dir / kFileName);
}

}  // namespace tovi::journal
