// Full-text search through execute: preselection by the trigram index or,
// for one or two characters, by a substring test; hits from single lines.
#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "base/uuid.h"
#include "db/init.h"
#include "library_fixture.h"

namespace {

using testlib::Json;
using testlib::Library;

// The whole search as one statement: the filter goes in place of its marker,
// ?1 is the filter's argument, ?2 the query as received.
constexpr std::string_view kWholeSearch =
    R"SQL(WITH hits AS (SELECT asset_id FROM assets_fts WHERE /*FILTER*/),
lines AS (SELECT a.id,a.title,a.title||' '||a.desc_text text,0 ms FROM assets a JOIN hits h ON h.asset_id=a.id
UNION ALL SELECT v.asset_id,a.title,s.text,s.start_ms FROM asset_segments s JOIN transcript_versions v ON s.version_id=v.id JOIN hits h ON h.asset_id=v.asset_id JOIN assets a ON a.id=v.asset_id
UNION ALL SELECT v.asset_id,a.title,v.full_text,0 FROM transcript_versions v JOIN hits h ON h.asset_id=v.asset_id JOIN assets a ON a.id=v.asset_id WHERE NOT EXISTS (SELECT 1 FROM asset_segments s WHERE s.version_id=v.id AND instr(lower(s.text),lower(?2))>0)
UNION ALL SELECT b.asset_id,a.title,b.ocr_text,coalesce(b.timestamp_ms,0) FROM asset_ocr_blocks b JOIN hits h ON h.asset_id=b.asset_id JOIN assets a ON a.id=b.asset_id)
SELECT DISTINCT json_object('assetId',id,'title',title,'text',substr(text,max(1,instr(lower(text),lower(?2))-20),120),'startMs',ms)
FROM lines WHERE instr(lower(text),lower(?2))>0 ORDER BY 1 LIMIT 100
)SQL";
constexpr std::string_view kFilterMarker = "/*FILTER*/";
constexpr std::string_view kTrigramFilter = "assets_fts MATCH ?1";
constexpr std::string_view kShortFilter =
    "(coalesce(title,'')||coalesce(desc_text,'')||coalesce(transcript_text,'')||coalesce(ocr_text,'')) LIKE ?1 "
    "ESCAPE '~'";

// Written out here rather than taken from the search, so that a slip in the
// search's own escaping shows as a difference.
std::size_t characters(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}
// One FTS5 string: the query between double quotes, its own quotes doubled.
std::string fts5_string(std::string_view query) {
  std::string out = "\"";
  for (char c : query) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}
// A LIKE pattern with "~" as its escape: the query anywhere, "~", "%" and
// "_" in it taken literally.
std::string like_anywhere(std::string_view query) {
  std::string out = "%";
  for (char c : query) {
    if (c == '~' || c == '%' || c == '_') out += '~';
    out += c;
  }
  return out + "%";
}

struct Search : Library {
  Json search(std::string_view query) { return run("search", {{"query", query}}); }
  // The rows of the whole search as one statement, or nothing when the
  // statement fails.
  std::optional<Json> whole_search(std::string_view query) {
    const bool short_query = characters(query) < 3;
    std::string sql(kWholeSearch);
    sql.replace(sql.find(kFilterMarker), kFilterMarker.size(), short_query ? kShortFilter : kTrigramFilter);
    return with_db([&](db::Conn& c) -> std::optional<Json> {
      try {
        auto stmt = c.prepare(sql);
        stmt.bind(1, short_query ? like_anywhere(query) : fts5_string(query));
        stmt.bind(2, query);
        Json rows = Json::array();
        while (stmt.step()) rows.push_back(stmt.json(0));
        return rows;
      } catch (const base::Failure&) {
        return std::nullopt;
      }
    });
  }
  // Whether the search answers exactly the rows of the whole statement.
  ::testing::AssertionResult agrees(std::string_view query) {
    auto expected = whole_search(query);
    if (!expected) return ::testing::AssertionFailure() << "the statement failed";
    auto answer = search(query);
    if (answer == *expected) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "search " << base::dump_json(answer) << "\nstatement "
                                         << base::dump_json(*expected);
  }
  std::string asset_with(std::string_view title, std::string_view desc) {
    return add_asset({{"title", title}, {"descText", desc}});
  }
  void transcript(const std::string& asset, std::string_view full_text, const Json& segments,
                  const Json& ocr = Json::array()) {
    run("saveVersion", {{"assetId", asset}, {"kind", "machine_raw"}, {"engineName", "e"}, {"fullText", full_text},
                        {"segments", segments}, {"ocr", ocr}});
  }
  static Json segment(int seq, int start, std::string_view text) {
    return {{"seq", seq}, {"startMs", start}, {"endMs", start + 1000}, {"text", text}};
  }
};

TEST_F(Search, BlankQueriesAnswerNothing) {
  asset_with("   ", "");
  for (const char* q : {"", " ", "   ", "\t\n", "\u3000"}) EXPECT_EQ(search(q), Json::array()) << q;
  EXPECT_EQ(failure("search", Json::object()), "Missing query");
  EXPECT_EQ(failure("search", {{"query", 3}}), "Missing query");
}

// A NUL ends the text that SQLite's LIKE and FTS5 read, so such a query
// cannot be searched as given: it answers no hits without a walk of the
// library, and the lock is free for what follows.
TEST_F(Search, QueriesWithNulAnswerNothingAtOnce) {
  using namespace std::string_literals;
  asset_with("标题ab", "描述");
  asset_with("ab\0c"s, "a\0"s);
  for (const auto& q : {"\0"s, "\0a"s, "a\0"s, "\0\0"s, "\0ab"s, "ab\0c"s, "标\0"s, "\0标题ab"s}) {
    EXPECT_EQ(search(q), Json::array()) << q.size();
  }
  EXPECT_EQ(search("标题").size(), 1u);
}

TEST_F(Search, ShortChineseQueriesFindWords) {
  auto id = asset_with("今天天气很好", "适合出门");
  auto other = asset_with("别的标题", "别的描述");
  for (const char* q : {"天", "天气", "出门", "天气很", "天气很好"}) {
    auto hits = search(q);
    ASSERT_EQ(hits.size(), 1u) << q;
    EXPECT_EQ(hits[0], (Json{{"assetId", id}, {"title", "今天天气很好"}, {"text", "今天天气很好 适合出门"},
                             {"startMs", 0}}))
        << q;
  }
  EXPECT_EQ(search("别").size(), 1u);
  EXPECT_EQ(search("别的")[0]["assetId"], other);
}

TEST_F(Search, WildcardsAndQuotesAreLiteral) {
  auto percent = asset_with("涨幅100%", "");
  auto underscore = asset_with("a_b", "");
  auto tilde = asset_with("约~等于", "");
  auto quote = asset_with(R"(say a"b now)", "");
  asset_with("plain text abc", "");
  auto ids = [&](std::string_view q) {
    std::vector<std::string> out;
    for (const auto& hit : search(q)) out.push_back(hit["assetId"]);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(ids("%"), V{percent});
  EXPECT_EQ(ids("0%"), V{percent});
  EXPECT_EQ(ids("00%"), V{percent});
  EXPECT_EQ(ids("_"), V{underscore});
  EXPECT_EQ(ids("a_b"), V{underscore});
  EXPECT_EQ(ids("~"), V{tilde});
  EXPECT_EQ(ids("约~等"), V{tilde});
  EXPECT_EQ(ids(R"(a"b)"), V{quote});
  EXPECT_EQ(ids(R"(")"), V{quote});
}

TEST_F(Search, SnippetsStartTwentyCharactersBeforeTheMatch) {
  std::string desc;
  for (int i = 0; i < 250; ++i) desc += "文";
  desc += "目标";
  for (int i = 0; i < 248; ++i) desc += "字";
  auto id = asset_with("题", desc);
  auto hits = search("目标");
  ASSERT_EQ(hits.size(), 1u);
  std::string expected;
  for (int i = 0; i < 20; ++i) expected += "文";
  expected += "目标";
  for (int i = 0; i < 98; ++i) expected += "字";
  EXPECT_EQ(hits[0]["text"], expected);

  // Near the start the snippet starts at the line's start.
  auto hit = search("文文文")[0];
  EXPECT_EQ(hit["assetId"], id);
  EXPECT_EQ(hit["text"].get<std::string>().rfind("题 文文文", 0), 0u);
}

TEST_F(Search, SegmentsFullTextsAndFrames) {
  auto id = asset_with("视频", "");
  transcript(id, "第一句话第二句话",
             Json::array({segment(1, 0, "第一句话"), segment(2, 4000, "第二句话")}),
             Json::array({{{"frameIndex", 3}, {"timestampMs", 7000}, {"text", "屏幕上的字幕"}},
                          {{"frameIndex", 4}, {"timestampMs", nullptr}, {"text", "图片里的字幕"}}}));
  // A segment hit and no hit for its version's full text.
  EXPECT_EQ(search("第二句"), (Json::array({{{"assetId", id}, {"title", "视频"}, {"text", "第二句话"},
                                            {"startMs", 4000}}})));
  // Across two segments: only the full text holds it.
  EXPECT_EQ(search("话第二"), (Json::array({{{"assetId", id}, {"title", "视频"}, {"text", "第一句话第二句话"},
                                            {"startMs", 0}}})));
  auto frames = search("的字幕");
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]["text"], "图片里的字幕");
  EXPECT_EQ(frames[0]["startMs"], 0);
  EXPECT_EQ(frames[1]["startMs"], 7000);
  // Short queries reach transcripts and frames too.
  EXPECT_EQ(search("二句").size(), 1u);
  EXPECT_EQ(search("屏").size(), 1u);

  // The same segment kept in a second version is one hit.
  transcript(id, "第一句话第二句话", Json::array({segment(1, 0, "第一句话"), segment(2, 4000, "第二句话")}));
  EXPECT_EQ(search("第二句").size(), 1u);
}

TEST_F(Search, TitleHitsAndCaseFolding) {
  auto id = asset_with("Hello World 标题", "Ääpinen");
  auto hits = search("hello");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["text"], "Hello World 标题 Ääpinen");
  EXPECT_EQ(hits[0]["startMs"], 0);
  EXPECT_EQ(search("WORLD").size(), 1u);
  EXPECT_EQ(search("lo").size(), 1u);
  // Only ASCII letters fold in the line test: the index may preselect the
  // asset, but no line of it matches.
  EXPECT_EQ(search("ääpinen"), Json::array());
  // A leading space is part of the query.
  EXPECT_EQ(search(" World").size(), 1u);
  EXPECT_EQ(search(" Hello"), Json::array());
  (void)id;
}

TEST_F(Search, AtMostOneHundredHitsOrderedByAsset) {
  std::vector<std::string> ids;
  for (int i = 0; i < 60; ++i) {
    auto id = asset_with("共同词语", "");
    transcript(id, "x", Json::array({segment(1, 0, "共同词语一"), segment(2, 2000, "共同词语二")}));
    ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  auto hits = search("共同词语");
  ASSERT_EQ(hits.size(), 100u);
  EXPECT_EQ(hits[0]["assetId"], ids[0]);
  EXPECT_EQ(hits[99]["assetId"], ids[33]);
  for (std::size_t i = 1; i < hits.size(); ++i) {
    EXPECT_LE(hits[i - 1]["assetId"].get<std::string>(), hits[i]["assetId"].get<std::string>());
  }
  EXPECT_EQ(search("同词").size(), 100u);
}

TEST_F(Search, AgreesWithTheWholeSearchAsOneStatement) {
  // Ids that sort differently as text and as quoted JSON ("ab" and "ab!"),
  // ids with quotes and backslashes, and enough assets that the search
  // stops early.
  std::vector<std::string> ids = {"ab", "ab ", "a\"b", "a\\b", "Ab", "ab\x01"};
  for (int i = 0; i < 100; ++i) ids.push_back("ab!" + std::to_string(100 + i));
  for (int i = 0; i < 150; ++i) ids.push_back("id-" + std::to_string(i * 7919 % 1000));
  const char* words[] = {"春天", "花开", "共同", "词语", "视频", "abc", "ABC", "100%", "a_b"};
  int n = 0;
  for (const auto& id : ids) {
    ++n;
    std::string title = std::string(words[n % 9]) + words[(n * 3) % 9];
    std::string desc = std::string(words[(n * 5) % 9]) + " " + words[(n * 7) % 9];
    add_asset({{"id", id}, {"title", title}, {"descText", desc}});
    if (n % 2 == 0) {
      transcript(id, std::string(words[n % 9]) + words[(n + 1) % 9],
                 Json::array({segment(1, 100, words[n % 9]), segment(2, 2000, words[(n + 1) % 9])}),
                 Json::array({{{"frameIndex", 0}, {"timestampMs", n}, {"text", words[(n + 2) % 9]}}}));
    }
  }
  for (const char* q : {"春天", "春", "天花", "共同词", "abc", "b", "c", "%", "_", "a", "视频共同", "词语视", "开"}) {
    EXPECT_TRUE(agrees(q)) << q;
  }
}

// Queries made of what quoting and escaping must carry through: quotes,
// wildcards, the escape character, backslashes, FTS5 syntax, NULs, short
// Chinese and mixes of them, against texts that hold them.
TEST_F(Search, TrickyQueriesAgreeWithTheWholeSearchAsOneStatement) {
  using namespace std::string_literals;
  auto frames = [](std::string_view text) {
    return Json::array({{{"frameIndex", 0}, {"timestampMs", 1500}, {"text", text}}});
  };
  asset_with(R"(他说"你好")", "it's a'b'c");
  asset_with("涨幅100%", "50%_off 折扣");
  asset_with("file_name.txt", "a_b__c");
  asset_with("约~等于", "~%~_ 波浪~号");
  asset_with(R"(C:\path\a\b)", R"(反斜杠\n and \%)");
  asset_with("NEAR(a b) OR title:abc*", R"(^开头 -减号 {花括号} (括号) a+b "引号")");
  auto weather = asset_with("今天天气很好", "天气。下雨");
  transcript(weather, "天气预报很好很好", Json::array({segment(1, 0, "天气预报"), segment(2, 2500, "很好很好")}),
             frames("屏幕天气"));
  auto mixed = asset_with("Mixed 天A", R"(A天~_% "x" AND OR NOT)");
  transcript(mixed, R"(说"天"和'地' 50%)", Json::array({segment(1, 700, R"(说"天")"), segment(2, 900, "和'地' 50%")}),
             frames(R"(屏\幕_~)"));

  const std::vector<std::string> queries = {
      // quotes
      "\"", "\"\"", "a\"", R"("你好")", R"(说"天")", "'", "a'b", "'b'c", R"("x")",
      // wildcards and the escape character
      "%", "0%", "%_", "100%", "%%", "_", "__", "a_b", "_na", "~", "~%", "~_", "等~", "~%~_", "波浪~",
      // backslashes
      "\\", "\\p", R"(a\b)", R"(\\)", R"(\%)", R"(屏\幕)",
      // FTS5 syntax
      "*", "c*", "abc*", "AND", "OR", "NOT", "OR NOT", "NEAR(a b)", "(", ")", "^", "^开头", "-", "-减号", ":",
      "title:abc", "a+b", "{花括号}", "near", "and",
      // NULs
      "\0"s, "a\0"s, "\0a"s, "\0ab"s, "天\0"s, "\0天气"s,
      // one and two Chinese characters, then three
      "天", "天气", "气很", "。", "报", "很好", "屏幕", "幕", "天气很",
      // mixed, and case
      "天A", "a天", "A天~", "天~_", "天 ", " 天", "5", "50%", "和'", "ABC", "Ab", "mixed"};
  for (const auto& q : queries) {
    if (q.find('\0') != std::string::npos) {
      // The statement reads the query only up to its NUL: no hits, or (as an
      // FTS5 string left open) a failure. The search answers no hits.
      auto expected = whole_search(q);
      EXPECT_TRUE(!expected || *expected == Json::array()) << q.size();
      EXPECT_EQ(search(q), Json::array()) << q.size();
      continue;
    }
    EXPECT_TRUE(agrees(q)) << "[" << q << "]";
  }
}

// A generated library of a few thousand assets over a small alphabet, so
// that single characters match nearly every asset, pairs match many or few,
// and some characters are rare; then random queries, before and after
// deletes, new transcripts and a start that finds the short-query index
// emptied, each compared with the whole search as one statement.
TEST_F(Search, RandomQueriesAgreeWithTheWholeSearchAsOneStatement) {
  const std::vector<std::string> common = {"今", "天", "我", "们", "护", "肤", "a", "B", "b", " ", "%", "_"};
  const std::vector<std::string> rare = {"霜", "~", "\"", "Z", "é"};
  std::mt19937 random(24);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  auto text = [&](int max) {
    std::string out;
    for (int i = 0, n = pick(max + 1); i < n; ++i) {
      // Squaring a uniform draw makes the first characters the commonest.
      const double u = std::uniform_real_distribution<double>(0, 1)(random);
      out += pick(40) == 0 ? rare[static_cast<std::size_t>(pick(static_cast<int>(rare.size())))]
                           : common[static_cast<std::size_t>(u * u * static_cast<double>(common.size()))];
    }
    return out;
  };
  std::vector<std::string> ids;
  with_db([&](db::Conn& c) {
    db::Tx tx(c);
    for (int i = 0; i < 2600; ++i) {
      std::string id = i % 97 == 0 ? "id\"" + std::to_string(i) : i % 89 == 0 ? "ab!" + std::to_string(i) : base::uid();
      db::asset(c, {{"id", id}, {"collectionId", "like-douyin"}, {"platform", "douyin"}, {"workId", base::uid()},
                    {"isPublicWork", true}, {"contentType", "video"}, {"sourceScene", "like"},
                    {"captureLayer", "L1_PASSIVE_INTERCEPT"}, {"title", text(6)}, {"descText", text(8)}});
      ids.push_back(id);
    }
    tx.commit();
  });
  for (int i = 0; i < 120; ++i) {
    transcript(ids[static_cast<std::size_t>(pick(static_cast<int>(ids.size())))], text(10),
               Json::array({segment(1, 0, text(5)), segment(2, 3000, text(5))}),
               Json::array({{{"frameIndex", 0}, {"timestampMs", i}, {"text", text(4)}}}));
  }

  std::vector<std::string> queries = common;
  queries.insert(queries.end(), rare.begin(), rare.end());
  for (int i = 0; i < 60; ++i) {
    std::string q = text(4);
    if (!q.empty()) queries.push_back(q);
  }
  for (const auto& q : {"今天", "霜a", "~%", "a\"", "Zé", "b_", "AB", "护肤我们", "天天天"}) queries.push_back(q);
  auto agree = [&](const char* when) {
    for (const auto& q : queries) {
      if (base::blank(q)) continue;  // answered [] before any statement
      ASSERT_TRUE(agrees(q)) << when << ": [" << q << "]";
    }
  };
  agree("generated");

  for (int i = 0; i < 40; ++i) {
    run("deleteAsset", {{"assetId", ids[static_cast<std::size_t>(i * 61)]}});
    transcript(ids[static_cast<std::size_t>(i * 61 + 7)], text(10), Json::array({segment(1, 0, text(6))}));
  }
  agree("after deletes and new transcripts");

  with_db([&](db::Conn& c) {
    c.exec("INSERT INTO assets_fts_grams(assets_fts_grams) VALUES('delete-all')");
    db::init(c, media_dir());
  });
  agree("after a start that rebuilt the index");
}

}  // namespace
