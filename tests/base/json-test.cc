/*
 * Pins down the JSON layer: parsing with its nesting cap and refusals, writing with sorted keys
 * and repaired UTF-8, and the readers that fetch typed arguments. Refusals are expected as
 * base::Failure, in two places with the exact message.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include "base/error.h"

using base::Json;

TEST(Json, WritesSortedKeysCompactly) {
  auto v = base::parse_json(R"({"b":1,"a":{"d":[1,2],"c":null}})");
  EXPECT_EQ(base::dump_json(v), R"({"a":{"c":null,"d":[1,2]},"b":1})");
}

TEST(Json, ReplacesInvalidUtf8WhenWriting) {
  // The literal is split because "\xffb" would read the b as a further hex digit.
  Json v = std::string("a\xff" "b");
  EXPECT_EQ(base::dump_json(v), "\"a\xEF\xBF\xBD" "b\"");
}

TEST(Json, NestingCapAppliesWhileParsing) {
  std::string ok(512, '['), deep(513, '[');
  ok += std::string(512, ']');
  deep += std::string(513, ']');
  EXPECT_NO_THROW(base::parse_json(ok));
  try {
    base::parse_json(deep);
    FAIL();
  } catch (const base::Failure& f) {
    EXPECT_STREQ(f.what(), "JSON nesting too deep");
  }
  // Brackets inside strings do not count.
  EXPECT_NO_THROW(base::parse_json("\"" + std::string(2000, '[') + "\""));
}

TEST(Json, RefusesMalformedAndTrailingText) {
  for (const char* bad : {"", "{", "[1,]", "{\"a\":1} x", "nul", "'a'"}) {
    EXPECT_THROW(base::parse_json(bad), base::Failure) << bad;
  }
}

TEST(Json, ReadsOneValueFromABuffer) {
  std::string text = R"(  {"a":1}{"b":2} [3])";
  std::size_t used = 0;
  auto first = base::parse_json_prefix(text, used);
  EXPECT_EQ(first, Json({{"a", 1}}));
  // `used` includes the leading spaces: 2 + 7 = 9, so the next read starts right at the second
  // value.
  EXPECT_EQ(text.substr(0, used), R"(  {"a":1})");
  std::size_t used2 = 0;
  auto second = base::parse_json_prefix(std::string_view(text).substr(used), used2);
  EXPECT_EQ(second, Json({{"b", 2}}));
}

TEST(Json, ArgumentReaders) {
  // "fl" and "e" are whole in value but written as 1.0 and 1e2, and opt_index refuses that form.
  auto args = base::parse_json(R"({"s":"x","n":5,"t":true,"f":false,"i":3,"neg":-1,"fl":1.0,"e":1e2})");
  EXPECT_EQ(base::opt_string(args, "s"), "x");
  EXPECT_FALSE(base::opt_string(args, "n"));
  EXPECT_TRUE(base::opt_true(args, "t"));
  EXPECT_FALSE(base::opt_true(args, "f"));
  EXPECT_FALSE(base::opt_true(args, "n"));
  EXPECT_EQ(base::opt_index(args, "i"), 3);
  EXPECT_FALSE(base::opt_index(args, "neg"));
  EXPECT_FALSE(base::opt_index(args, "fl"));
  EXPECT_FALSE(base::opt_index(args, "e"));
  EXPECT_FALSE(base::req_bool(args, "f"));
  try {
    base::req_bool(args, "enabled");
    FAIL();
  } catch (const base::Failure& f) {
    // The message is just the name of the missing argument.
    EXPECT_STREQ(f.what(), "enabled");
  }
  EXPECT_THROW(base::req_bool(Json::array(), "t"), base::Failure);
}
