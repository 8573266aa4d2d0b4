/*
 * Checks how journal times turn into text and back. Two tables fix the exact text for known
 * instants and the strings the parser must refuse, and a seeded loop then sends random times
 * through FormatTime and ParseTime together. The last test swaps the process time zone to see that
 * Time::Local picks up its offset.
 */
#include <time.h>

#include <random>

#include <gtest/gtest.h>

#include "config/testing/temp_home.h"
#include "journal/journal.h"

namespace tovi::journal {
namespace {
namespace chr = std::chrono;
using namespace std::chrono_literals;

// 2024-03-05T14:07:09Z
constexpr base::WallTime kT{chr::sys_days(chr::year(2024) / 3 / 5) + 14h + 7min + 9s};

// The offset moves the printed clock but not the instant: kT + 120us at -05:30 prints 08:37:09,
// and its fraction loses the trailing zeros to become .00012. A default Time prints as year 1,
// unlike base::WallTime{}, which is the 1970 epoch.
TEST(TimeTest, Format) {
  struct Case {
    Time t;
    const char* want;
  } cases[] = {
      {{kT, 0s}, "2024-03-05T14:07:09Z"},
      {{kT + 500ms, 0s}, "2024-03-05T14:07:09.5Z"},
      {{kT + 123456789ns, 3h}, "2024-03-05T17:07:09.123456789+03:00"},
      {{kT + 120us, -(5h + 30min)}, "2024-03-05T08:37:09.00012-05:30"},
      {{kT + 10h, 0s}, "2024-03-06T00:07:09Z"},
      {{base::WallTime{} - 1s, 0s}, "1969-12-31T23:59:59Z"},
      {{}, "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FormatTime(c.t), c.want);
}

// A tenth fraction digit is cut, not rounded. Years 2500 and 1600 are refused; a signed 64-bit
// count of nanoseconds from 1970 could not hold them.
TEST(TimeTest, Parse) {
  struct Case {
    const char* text;
    std::optional<Time> want;
  } cases[] = {
      {"2024-03-05T14:07:09Z", Time{kT, 0s}},
      {"2024-03-05T17:07:09.123456789+03:00", Time{kT + 123456789ns, 3h}},
      {"2024-03-05T08:37:09.00012-05:30", Time{kT + 120us, -(5h + 30min)}},
      {"2024-03-05T14:07:09.1234567891Z", Time{kT + 123456789ns, 0s}},
      {"0001-01-01T00:00:00Z", Time{}},
      {"0001-01-01T03:00:00+03:00", Time{}},
      {"2024-02-29T00:00:00Z", Time{base::WallTime{chr::sys_days(chr::year(2024) / 2 / 29)}, 0s}},
      {"2024-03-05T14:07:09", std::nullopt},
      {"2024-03-05 14:07:09Z", std::nullopt},
      {"2024-03-05t14:07:09z", std::nullopt},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-03-05T24:00:00Z", std::nullopt},
      {"2024-03-05T14:60:00Z", std::nullopt},
      {"2024-03-05T14:07:60Z", std::nullopt},
      {"2024-03-05T14:07:09.Z", std::nullopt},
      {"2024-03-05T14:07:09+24:00", std::nullopt},
      {"2024-03-05T14:07:09+0300", std::nullopt},
      {"2024-03-05T14:07:09Zjunk", std::nullopt},
      {"2024-3-05T14:07:09Z", std::nullopt},
      {"2500-01-01T00:00:00Z", std::nullopt},
      {"1600-01-01T00:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ParseTime(c.text), c.want) << c.text;
}

TEST(TimeTest, RoundTripsRandomTimes) {
  std::mt19937_64 rng(42);
  // Roughly 1906 to 2096, so instants on both sides of 1970 are drawn.
  std::uniform_int_distribution<long long> ns(-2'000'000'000'000'000'000LL,
                                              4'000'000'000'000'000'000LL);
  // Offsets from -12:00 to +14:00 in quarter-hour steps.
  std::uniform_int_distribution<int> quarterHours(-48, 56);
  for (int i = 0; i < 2000; ++i) {
    Time t{base::WallTime(chr::nanoseconds(ns(rng))), chr::minutes(15 * quarterHours(rng))};
    // Whole seconds exercise the form without a fraction, which a random nanosecond count would
    // hardly ever give.
    if (i % 3 == 0) t.At = chr::floor<chr::seconds>(t.At);
    auto back = ParseTime(FormatTime(t));
    ASSERT_TRUE(back) << FormatTime(t);
    EXPECT_EQ(*back, t) << FormatTime(t);
  }
}

TEST(TimeTest, LocalUsesTheZoneOffset) {
  Time t;
  {
    // POSIX TZ counts west as positive, so -3:30 means 3 h 30 min ahead of UTC. The C library sees
    // a changed TZ only after tzset.
    config::testing::ScopedEnv tz("TZ", "<+0330>-3:30");
    ::tzset();
    t = Time::Local(kT);
  }
  ::tzset();
  EXPECT_EQ(t.Offset, 3h + 30min);
  EXPECT_EQ(FormatTime(t), "2024-03-05T17:37:09+03:30");
  const auto local = t.LocalTime();
  EXPECT_EQ(local.time_since_epoch(), (kT + 3h + 30min).time_since_epoch());
}

}  // namespace
}  // namespace tovi::journal
