// The process-wide log. Each line is "YYYY/MM/DD HH:MM:SS message" in local time, written
// with one write call, so lines of concurrent tasks never mix. Standard error until
// SetLogFile hands it a file.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tovi::base {

// printf-style; messages carry their role tag ("[signal] ...", "[host] ...").
void Logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Log(std::string_view message);

// Sends the log to `fd` (opened for appending; the log takes ownership). -1 returns it to
// standard error.
void SetLogFile(int fd);

// Tests: every line (without its time prefix) also goes to `sink`; an empty function removes it.
void SetLogSink(std::function<void(std::string_view)> sink);

// printf into a std::string.
std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tovi::base
