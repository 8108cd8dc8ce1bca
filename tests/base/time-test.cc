/*
 * Checks that instants are written as RFC 3339 text in UTC, and that such text is read back as
 * nanoseconds since the Unix epoch.
 */
#include "base/time.h"

#include <gtest/gtest.h>

using namespace std::chrono;

TEST(Time, FractionDigitsOnlyAsNeeded) {
  const auto base = sys_days{year{2026} / 12 / 16} + hours{3} + minutes{4} + seconds{39};
  struct Case {
    nanoseconds extra;
    const char* expected;
  } cases[] = {
      {nanoseconds{0}, "2026-12-16T03:04:39+00:00"},
      {milliseconds{123}, "2026-12-16T03:04:39.123+00:00"},
      {microseconds{123456}, "2026-12-16T03:04:39.123456+00:00"},
      {nanoseconds{123456789}, "2026-12-16T03:04:39.123456789+00:00"},
      {milliseconds{100}, "2026-12-16T03:04:39.100+00:00"},
      {nanoseconds{1}, "2026-12-16T03:04:39.000000001+00:00"},
  };
  // The fraction grows in groups of three digits, so 100 ms gives ".100", not ".1". The nine-digit
  // cases need a system_clock that ticks in nanoseconds, since the cast drops anything finer than
  // its tick.
  for (const auto& c : cases) {
    EXPECT_EQ(base::format_rfc3339(system_clock::time_point(duration_cast<system_clock::duration>(base.time_since_epoch() + c.extra))),
              c.expected);
  }
}

TEST(Time, NowIsUtcWithOffset) {
  auto text = base::now();
  EXPECT_EQ(text.substr(text.size() - 6), "+00:00");
  EXPECT_EQ(text[10], 'T');
}

TEST(Time, ParsesAndOrdersInstants) {
  EXPECT_EQ(base::parse_rfc3339_ns("1970-01-01T00:00:00Z"), 0);
  EXPECT_EQ(base::parse_rfc3339_ns("1970-01-01T08:00:00+08:00"), 0);
  EXPECT_EQ(base::parse_rfc3339_ns("1970-01-01T00:00:01.5Z"), 1'500'000'000);
  // 05:30 at +00:30 is 05:00 UTC, half an hour after the first instant.
  EXPECT_LT(*base::parse_rfc3339_ns("2026-12-11T04:30:00Z"), *base::parse_rfc3339_ns("2026-12-11T05:30:00+00:30"));
  // An offset is required and needs its colon, a dot needs digits after it, and the day must exist
  // in its month.
  for (const char* bad : {"", "2026-12-11", "2026-12-11T04:30:00", "2026-13-11T04:30:00Z", "2026-02-30T00:00:00Z",
                          "2026-12-11T04:30:00.Z", "2026-12-11T04:30:00+0800", "2026-12-11T04:30:00Zx"}) {
    EXPECT_FALSE(base::parse_rfc3339_ns(bad)) << bad;
  }
}
