// Documents rewritten without a tree must come out byte for byte as parsing
// and writing them would, and fail with the same message where parsing fails.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_canonical.h"

namespace {

using base::Json;

// The reference: what the program wrote before, or the parser's failure.
std::string reference(std::string_view text) {
  try {
    // The "ok " and "failed " marks keep a written document from ever equalling an error message.
    return "ok " + base::dump_json(base::parse_json(text));
  } catch (const base::Failure& f) {
    return std::string("failed ") + f.what();
  }
}

// Has the same shape as reference(), so one string comparison covers the outcome, the bytes and
// the message.
std::string rewritten(std::string_view text) {
  try {
    return "ok " + base::canonical_json(text);
  } catch (const base::Failure& f) {
    return std::string("failed ") + f.what();
  }
}

TEST(CanonicalJson, Cases) {
  // No expected output is stored; each text is judged against reference(). The integers sit at the
  // ends of the 64-bit ranges and one step beyond. The raw byte cases are a stray 0xff, an
  // overlong slash, an encoded surrogate and a code point above U+10FFFF.
  const char* cases[] = {
      R"({"b":1,"a":2})",
      R"({"a":1,"a":2,"b":{"d":[],"c":{}}})",
      R"(  [ 1 , -0, -12, 18446744073709551615, 18446744073709551616, -9223372036854775808, -9223372036854775809 ] )",
      R"([0.1, 1.0, 1e20, 1E-7, -2.5e+3, 0.30000000000000004, 123456789012345678901234567890])",
      R"(["\u00e9\u4e2d\/\b\f\n\r\t\u0001\u001f\u007f\"\\", "é中文😀", "\ud83d\ude00"])",
      R"({"键":"值","a":{"z":true,"y":false,"x":null}})",
      R"("just a string")",
      R"(true)",
      "{\"a\":\"tab\there\"}",
      R"(["\ud83d"])",
      R"(["\ude00"])",
      R"(["\ud83d\u0041"])",
      R"(["\x"])",
      "[\"\xff\"]",
      "[\"\xc0\xaf\"]",
      "[\"\xed\xa0\x80\"]",
      "[\"\xf4\x90\x80\x80\"]",
      R"({"a":1,})",
      R"([1,])",
      R"([01])",
      R"([-])",
      R"([1.])",
      R"({"a" 1})",
      R"({"a":1} x)",
      R"()",
      R"(nul)",
      R"([tru])",
      R"({"a":[1,2,{"b":"c"}]})",
  };
  for (const char* text : cases) EXPECT_EQ(rewritten(text), reference(text)) << text;

  // Well past the cap, where both sides must give the same message; the next pair sits exactly on
  // the cap.
  std::string deep(600, '[');
  deep += std::string(600, ']');
  EXPECT_EQ(rewritten(deep), reference(deep));
  std::string at_cap(base::kMaxJsonDepth, '[');
  at_cap += std::string(base::kMaxJsonDepth, ']');
  EXPECT_EQ(rewritten(at_cap), reference(at_cap));
}

// Random documents, valid and damaged, with the features that differ between
// writers: key order, duplicates, escapes, non-ASCII text, number forms.
class Generator {
 public:
  explicit Generator(unsigned seed) : rng_(seed) {}

  std::string document() {
    std::string out;
    value(out, 0);
    return out;
  }

  // Does one small piece of damage: cut off the tail, overwrite a byte, insert a structural
  // character or delete a byte. The result may still be valid, as when a space is deleted; the two
  // sides just have to agree on it.
  std::string damaged(std::string text) {
    // pick(0) is not allowed, so an empty text has no position to choose.
    if (text.empty()) return text;
    std::size_t at = pick(text.size());
    switch (pick(4)) {
      case 0: return text.substr(0, at);
      // Any byte value may land here, even in the middle of a multi-byte character, so this also
      // yields broken UTF-8.
      case 1: text[at] = static_cast<char>(pick(256)); return text;
      case 2: text.insert(at, 1, "{}[],:\"\\"[pick(8)]); return text;
      default: text.erase(at, 1); return text;
    }
  }

 private:
  // The bounds are inclusive, hence n - 1. `n` must be at least 1, as 0 would wrap round to the
  // largest size_t.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  void space(std::string& out) {
    static const char* kSpace[] = {"", "", "", " ", "\n", "\t ", "\r\n"};
    out += kSpace[pick(7)];
  }

  void string(std::string& out) {
    // Doubled backslashes put the escape itself into the document, while "键" and "\x7f" go in as
    // raw bytes, so escaped and plain characters mix in one string.
    static const char* kPieces[] = {"a",      "b",      "键",      "值",     "😀",      "\\u00e9", "\\u4e2d",
                                    "\\n",    "\\t",    "\\\"",    "\\\\",   "\\/",     "\\u0001", "\\u001F",
                                    "\\u007f", "\\ud83d\\ude00", "\\b", "\\f", "\\r", " ", "\x7f", "Z"};
    out += '"';
    for (std::size_t n = pick(6); n > 0; --n) out += kPieces[pick(sizeof kPieces / sizeof *kPieces)];
    out += '"';
  }

  void number(std::string& out) {
    // 1e400 is beyond the range of a double, which makes it a case of failure or special handling
    // that both sides must share.
    static const char* kNumbers[] = {"0",   "-0",   "7",    "-42",   "1.5",  "1.0",  "1e3",
                                     "2E-2", "-0.0", "1e400", "18446744073709551615", "18446744073709551616",
                                     "-9223372036854775808", "-9223372036854775809", "0.1", "123.456e-7"};
    out += kNumbers[pick(sizeof kNumbers / sizeof *kNumbers)];
  }

  void value(std::string& out, int depth) {
    // Kinds 5 and 6 are the containers. From depth 5 on, pick(5) leaves scalars alone, which ends
    // the recursion: at most five containers nest, at depths 0 to 4.
    std::size_t kind = depth > 4 ? pick(5) : pick(7);
    space(out);
    switch (kind) {
      case 0: string(out); break;
      case 1: number(out); break;
      case 2: out += "true"; break;
      case 3: out += "false"; break;
      case 4: out += "null"; break;
      case 5: {
        out += '[';
        for (std::size_t n = pick(4), i = 0; i < n; ++i) {
          if (i) out += ',';
          value(out, depth + 1);
        }
        // Reached for an empty array too, so forms like "[ ]" occur.
        space(out);
        out += ']';
        break;
      }
      default: {
        out += '{';
        for (std::size_t n = pick(5), i = 0; i < n; ++i) {
          if (i) out += ',';
          space(out);
          // A small key alphabet makes duplicates and reordering common.
          static const char* kKeys[] = {"\"a\"", "\"b\"", "\"B\"", "\"键\"", "\"\\u0061\"", "\"localImages\"",
                                        "\"mediaLocalPath\""};
          out += kKeys[pick(7)];
          space(out);
          out += ':';
          value(out, depth + 1);
        }
        space(out);
        out += '}';
      }
    }
    space(out);
  }

  // Every draw advances this one state, so a document depends on all draws before it, those of
  // damaged() included.
  std::mt19937 rng_;
};

TEST(CanonicalJson, AgreesWithParseAndWriteOnRandomDocuments) {
  Generator gen(20261217);
  for (int i = 0; i < 20000; ++i) {
    std::string text = gen.document();
    // ASSERT stops at the first mismatch and prints the document, which spares rebuilding it from
    // the seed.
    ASSERT_EQ(rewritten(text), reference(text)) << text;
    std::string damaged = gen.damaged(text);
    ASSERT_EQ(rewritten(damaged), reference(damaged)) << damaged;
  }
}

// The cases fix these rules: the last duplicate wins even when it is null, an array gives its
// direct strings and skips other elements, a lone string counts as a list of one, nested objects
// are not searched, and escapes are decoded.
TEST(CanonicalJson, WantedTextsAreTheSurvivingTopLevelMembers) {
  struct Case {
    const char* text;
    std::vector<std::vector<std::string>> found;  // localImages, mediaLocalPath
  } cases[] = {
      {R"({"mediaLocalPath":"/m/1.mp4","localImages":["/m/2.jpg",3,"/m/4.jpg"]})", {{"/m/2.jpg", "/m/4.jpg"}, {"/m/1.mp4"}}},
      {R"({"mediaLocalPath":"/old","mediaLocalPath":"/new"})", {{}, {"/new"}}},
      {R"({"mediaLocalPath":"/old","mediaLocalPath":null})", {{}, {}}},
      {R"({"x":{"mediaLocalPath":"/nested"},"localImages":"/lone"})", {{"/lone"}, {}}},
      {R"({"localImages":[["/deeper"]],"mediaLocalPath":"\/m\u002f\u4e2d"})", {{}, {"/m/中"}}},
      {R"(["mediaLocalPath"])", {{}, {}}},
      {R"({"mediaLocalPath":1.5})", {{}, {}}},
  };
  for (const auto& c : cases) {
    // `found` starts empty, yet {{}, {}} is expected when nothing matches, so canonical_json()
    // must supply one list per key, in key order.
    base::WantedTexts wanted{{"localImages", "mediaLocalPath"}, {}};
    base::canonical_json(c.text, &wanted);
    EXPECT_EQ(wanted.found, c.found) << c.text;
  }
}

TEST(CanonicalJson, WrittenTextsAreSplicedIntoAnswers) {
  // The keys are out of order, so splicing in the text without rewriting it would not match the
  // tree's output.
  const std::string doc = R"({"b":"中","a":[1,{"d":0,"c":-0}]})";
  Json tree = {{"assets", Json::array({base::parse_json(doc), base::parse_json(doc)})}, {"port", 1}};
  Json written = {{"assets", Json::array({base::raw_json(base::canonical_json(doc)),
                                          base::raw_json(base::canonical_json(doc))})},
                  {"port", 1}};
  EXPECT_TRUE(base::is_raw_json(written["assets"][0]));
  EXPECT_FALSE(base::is_raw_json(tree["assets"][0]));
  EXPECT_EQ(base::dump_json(written), base::dump_json(tree));
  // An ordinary binary value is not taken for written text.
  EXPECT_FALSE(base::is_raw_json(Json::binary({1, 2, 3})));
}

// Written to a file in pieces, an answer has the bytes of its whole text,
// whether it holds written texts or only a tree, and however long it is.
TEST(CanonicalJson, AnswersWrittenToAFileInPiecesKeepTheirBytes) {
  auto written_to_file = [](const Json& value) {
    std::FILE* file = std::tmpfile();
    EXPECT_TRUE(base::write_json(value, file));
    // The file began empty, so the position after writing is the number of bytes written.
    std::string text(static_cast<std::size_t>(std::ftell(file)), '\0');
    // A stream must be repositioned between writing and reading.
    std::rewind(file);
    EXPECT_EQ(std::fread(text.data(), 1, text.size(), file), text.size());
    std::fclose(file);
    return text;
  };
  // The escaped NUL in the title shows up any writer that takes a NUL for the end of the text.
  const std::string doc = R"({"title":"今天\u0000分享","n":1.50,"tags":["a","b"],"d":{"z":null,"y":[]}})";
  for (int count : {0, 1, 3000}) {
    Json tree = {{"assets", Json::array()}, {"port", 17865}, {"settings", {{"cache", "/媒体"}}}, {"version", "r:1"}};
    // Copied before any asset is added, so the two values differ just in how their assets are
    // held.
    Json written = tree;
    for (int i = 0; i < count; ++i) {
      tree["assets"].push_back(base::parse_json(doc));
      written["assets"].push_back(base::raw_json(base::canonical_json(doc)));
    }
    const std::string expected = base::dump_json(tree);
    EXPECT_EQ(written_to_file(written), expected) << count;
    EXPECT_EQ(written_to_file(tree), expected) << count;
  }
  // Invalid UTF-8 in a bare value must be treated as dump_json() treats it.
  EXPECT_EQ(written_to_file(Json("\xff")), base::dump_json(Json("\xff")));
}

}  // namespace
