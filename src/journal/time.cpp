#include <time.h>

#include <charconv>

#include "base/log.h"
#include "journal/journal.h"

namespace tovi::journal {
namespace chr = std::chrono;
namespace {

constexpr std::string_view kZeroText = "0001-01-01T00:00:00Z";

// Reads exactly `n` digits at `s[pos]`.
bool digits(std::string_view s, std::size_t& pos, int n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (int i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += n;
  return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

Time Time::Local(base::WallTime at) {
  const time_t secs = chr::system_clock::to_time_t(chr::floor<chr::seconds>(at));
  struct tm tm {};
  long offset = 0;
  if (::localtime_r(&secs, &tm)) offset = tm.tm_gmtoff;
  return Time{.At = at, .Offset = chr::seconds(offset)};
}

chr::local_time<chr::nanoseconds> Time::LocalTime() const {
  return chr::local_time<chr::nanoseconds>(
      chr::duration_cast<chr::nanoseconds>(At.time_since_epoch() + Offset));
}

std::string FormatTime(const Time& t) {
  if (t.IsZero()) return std::string(kZeroText);
  const auto local = t.LocalTime().time_since_epoch();
  const auto day = chr::floor<chr::days>(local);
  const chr::year_month_day ymd{chr::sys_days(day)};
  const chr::hh_mm_ss hms{local - day};
  std::string out =
      base::Sprintf("%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                    static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                    static_cast<int>(hms.seconds().count()));
  if (auto ns = hms.subseconds().count(); ns != 0) {
    std::string frac = base::Sprintf(".%09lld", static_cast<long long>(ns));
    while (frac.back() == '0')
      frac.pop_back();
    out += frac;
  }
  const long long off = chr::duration_cast<chr::minutes>(t.Offset).count();
  if (off == 0) {
    out += 'Z';
  } else {
    const long long a = off < 0 ? -off : off;
    out += base::Sprintf("%c%02lld:%02lld", off < 0 ? '-' : '+', a / 60, a % 60);
  }
  return out;
}

std::optional<Time> ParseTime(std::string_view s) {
  std::size_t p = 0;
  int y, mo, d, h, mi, sec;
  if (!digits(s, p, 4, y) || !expect(s, p, '-') || !digits(s, p, 2, mo) || !expect(s, p, '-') ||
      !digits(s, p, 2, d) || !expect(s, p, 'T') || !digits(s, p, 2, h) || !expect(s, p, ':') ||
      !digits(s, p, 2, mi) || !expect(s, p, ':') || !digits(s, p, 2, sec)) {
    return std::nullopt;
  }
  long long nanos = 0;
  if (p < s.size() && s[p] == '.') {
    ++p;
    const std::size_t start = p;
    long long scale = 100'000'000;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      nanos += (s[p] - '0') * scale;  // digits past the ninth are dropped
      scale /= 10;
      ++p;
    }
    if (p == start) return std::nullopt;
  }
  chr::seconds offset{0};
  if (p < s.size() && s[p] == 'Z') {
    ++p;
  } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    const bool neg = s[p++] == '-';
    int oh, om;
    if (!digits(s, p, 2, oh) || !expect(s, p, ':') || !digits(s, p, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = chr::hours(oh) + chr::minutes(om);
    if (neg) offset = -offset;
  } else {
    return std::nullopt;
  }
  if (p != s.size()) return std::nullopt;

  const chr::year_month_day ymd{chr::year(y), chr::month(static_cast<unsigned>(mo)),
                                chr::day(static_cast<unsigned>(d))};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  // Whole seconds first: years far from 1970 overflow nanoseconds.
  const chr::sys_seconds secs =
      chr::sys_days(ymd) + chr::hours(h) + chr::minutes(mi) + chr::seconds(sec) - offset;
  if (secs == chr::sys_days(chr::year(1) / 1 / 1) && nanos == 0) return Time{};
  using NS = chr::nanoseconds;
  constexpr auto kMin = chr::duration_cast<chr::seconds>(NS::min()) + chr::seconds(1);
  constexpr auto kMax = chr::duration_cast<chr::seconds>(NS::max()) - chr::seconds(1);
  if (secs.time_since_epoch() < kMin || secs.time_since_epoch() > kMax) return std::nullopt;
  return Time{.At = base::WallTime(chr::duration_cast<base::WallTime::duration>(
                  secs.time_since_epoch() + NS(nanos))),
              .Offset = offset};
}

}  // namespace tovi::journal
