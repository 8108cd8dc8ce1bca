/*
 * Checks the text helpers on UTF-8 strings: trimming, counting, cutting by three different units,
 * invisible endings, validity and control characters. A cut that would split a character drops it
 * whole.
 */
#include "base/text.h"

#include <gtest/gtest.h>

TEST(Text, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(base::trim(" \t\n abc \r"), "abc");
  EXPECT_EQ(base::trim("\u3000标题\u00a0"), "标题");
  EXPECT_EQ(base::trim("\u2003\u205f"), "");
  EXPECT_EQ(base::trim("a b"), "a b");
  EXPECT_TRUE(base::blank("\u3000 \u2028"));
  EXPECT_FALSE(base::blank("\u200b"));  // zero-width space is not White_Space
}

TEST(Text, CountsAndCuts) {
  const std::string s = "a中😀b";  // 4 code points, 5 UTF-16 units
  EXPECT_EQ(base::count_code_points(s), 4u);
  EXPECT_EQ(base::count_utf16_units(s), 5u);
  EXPECT_EQ(base::cut_code_points(s, 3), "a中😀");
  EXPECT_EQ(base::cut_utf16_units(s, 3), "a中");  // never half a surrogate pair
  EXPECT_EQ(base::cut_utf16_units(s, 4), "a中😀");
  EXPECT_EQ(base::cut_code_points(s, 99), s);
  // By bytes: "a" 1, "中" 3, "😀" 4, "b" 1.
  EXPECT_EQ(base::cut_bytes(s, 3), "a");
  EXPECT_EQ(base::cut_bytes(s, 4), "a中");
  // The emoji takes bytes 5 to 8, so a limit of 7 falls back to the 4 bytes before it.
  EXPECT_EQ(base::cut_bytes(s, 7), "a中");
  EXPECT_EQ(base::cut_bytes(s, 8), "a中😀");
  EXPECT_EQ(base::cut_bytes(s, 99), s);
  EXPECT_EQ(base::cut_bytes(s, 0), "");
}

TEST(Text, EndsInvisible) {
  for (const char* yes : {"a ", "a\t", "a\u00a0", "a\u3000", "a\u2028", "a\u200b", "a\u00ad", "a\ufeff", "\u2060"})
    EXPECT_TRUE(base::ends_invisible(yes)) << yes;
  // The last two are the halves of U+200B (E2 80 8B): a broken sequence does not count as
  // invisible.
  for (const char* no : {"", "a", "a\u200bb", "中", "😀", "♥\ufe0f", "a\xe2\x80", "\x8b"})
    EXPECT_FALSE(base::ends_invisible(no)) << no;
}

TEST(Text, Utf8ValidityAndControls) {
  EXPECT_TRUE(base::valid_utf8("中文 \xEF\xBF\xBD"));
  // In order: a byte UTF-8 never uses, an overlong "/", a surrogate, a cut-off sequence, and a
  // value above U+10FFFF.
  for (const char* bad : {"\xff", "\xc0\xaf", "\xed\xa0\x80", "\xe4\xb8", "\xf4\x90\x80\x80"}) {
    EXPECT_FALSE(base::valid_utf8(bad)) << bad;
  }
  EXPECT_TRUE(base::has_control("a\x01"));
  EXPECT_TRUE(base::has_control("a\x7f"));
  // U+0085 is encoded as C2 85, so a test for bytes below 0x20 would miss it.
  EXPECT_TRUE(base::has_control("a\u0085"));
  EXPECT_FALSE(base::has_control("正常 text"));
}
