/*
 * Formats messages and writes them as timestamped lines to one process-wide destination.
 * Formatting and the time prefix are done before the lock is taken; the write, the sink call and
 * changes of destination happen under it.
 */
#include "base/log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace tovi::base {
namespace {

std::string vsprintf(const char* fmt, va_list ap) {
  va_list copy;
  // Formatting consumes an argument list, so the first pass uses a copy and leaves ap for a
  // possible second one.
  va_copy(copy, ap);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return {};
  // The count excludes the final NUL: 511 characters still fit the buffer, 512 need the second
  // pass.
  if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, n);
  std::string out(n, '\0');
  std::vsnprintf(out.data(), n + 1, fmt, ap);
  return out;
}

struct Logger {
  std::mutex mu;
  int fd = -1;  // -1: standard error
  std::function<void(std::string_view)> sink;
};

Logger& logger() {
  static Logger l;
  return l;
}

}  // namespace

std::string Sprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  auto s = vsprintf(fmt, ap);
  va_end(ap);
  return s;
}

void Log(std::string_view message) {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char prefix[32];
  std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = prefix;
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');

  auto& l = logger();
  // Held across the whole loop, so a line that takes several partial writes is still not
  // interleaved with another.
  std::lock_guard lk(l.mu);
  int fd = l.fd >= 0 ? l.fd : STDERR_FILENO;
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The sink runs with the lock held, so it must not log or change the log settings itself.
  if (l.sink) l.sink(message);
}

void Logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  auto s = vsprintf(fmt, ap);
  va_end(ap);
  Log(s);
}

void SetLogFile(int fd) {
  auto& l = logger();
  std::lock_guard lk(l.mu);
  // Passing the descriptor already in use keeps it open, and standard error, stored as -1, is
  // never closed.
  if (l.fd >= 0 && l.fd != fd) ::close(l.fd);
  l.fd = fd;
}

void SetLogSink(std::function<void(std::string_view)> sink) {
  auto& l = logger();
  std::lock_guard lk(l.mu);
  l.sink = std::move(sink);
}

}  // namespace tovi::base
