/*
 * Checks that base::uid() yields lower-case version 4 UUIDs without repeats, and pins down which
 * spellings base::read_uuid() turns into the canonical hyphenated form and which it rejects.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

TEST(Uuid, RandomVersion4LowerCase) {
  std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = base::uid();
    EXPECT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid, ReadsWrittenForms) {
  const std::string canonical = "0f8fad5b-d9cb-469f-a165-70867728950e";
  for (const char* form : {"0f8fad5b-d9cb-469f-a165-70867728950e", "0F8FAD5B-D9CB-469F-A165-70867728950E",
                           "0f8fad5bd9cb469fa16570867728950e", "{0f8fad5b-d9cb-469f-a165-70867728950e}",
                           "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e"}) {
    EXPECT_EQ(base::read_uuid(form), canonical) << form;
  }
  // Two of these keep the full 36 characters but have a hyphen missing or moved, so a check of
  // length and digits alone would let them through.
  for (const char* bad : {"", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5bd9cb-469f-a165-70867728950e0",
                          "{0f8fad5b-d9cb-469f-a165-70867728950e", "0g8fad5b-d9cb-469f-a165-70867728950e",
                          "0f8fad5b-d9cb-469fa-165-70867728950e"}) {
    EXPECT_FALSE(base::read_uuid(bad)) << bad;
  }
}
