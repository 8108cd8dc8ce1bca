/*
 * Checks the version parser and its ordering: one chain of versions is compared pairwise in both
 * directions, and malformed texts must fail to parse.
 */
#include "base/semver.h"

#include <gtest/gtest.h>

TEST(SemVer, Precedence) {
  // Each version ranks strictly below the next.
  const char* ordered[] = {"1.0.0-alpha",      "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                           "1.0.0-beta.2",     "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
                           "1.0.0+build.1",    "1.0.0+build.2", "1.5.3",            "1.10.0",
                           "2.0.0"};
  // Numeric parts compare as numbers, so beta.2 < beta.11 and 1.5.3 < 1.10.0. Build metadata ranks
  // too: 1.0.0 < 1.0.0+build.1.
  for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
    auto a = base::SemVer::parse(ordered[i]), b = base::SemVer::parse(ordered[i + 1]);
    ASSERT_TRUE(a && b) << ordered[i] << " " << ordered[i + 1];
    EXPECT_LT(base::compare(*a, *b), 0) << ordered[i] << " < " << ordered[i + 1];
    EXPECT_GT(base::compare(*b, *a), 0);
  }
  EXPECT_EQ(base::compare(*base::SemVer::parse("1.5.3"), *base::SemVer::parse("1.5.3")), 0);
}

TEST(SemVer, RefusesMalformed) {
  // Leading zeros are refused in core and numeric pre-release parts, and a trailing space is not
  // trimmed.
  for (const char* bad : {"", "1", "1.2", "v1.2.3", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3-a..b", "1.2.3 ",
                          "1.2.x", "-1.2.3"}) {
    EXPECT_FALSE(base::SemVer::parse(bad)) << bad;
  }
}
