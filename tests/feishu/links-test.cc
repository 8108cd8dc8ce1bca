// Feishu links, Base tokens and table ids: the link check, the identifier
// formats, the extraction from the fixed places and the bounded search, and
// the table listing through the fake lark-cli.
#include <string>
#include <vector>

#include "feishu/fake_cli.h"
#include "feishu/links.h"
#include "support/failure.h"

namespace {

using base::Json;
using testsupport::FakeCli;

// The two texts are arguments of valid_feishu_url, so the caller picks the wording. In the cases
// below the first answers a malformed link, a wrong scheme, a port or a user part, and the second
// answers a host outside the accepted domains.
constexpr const char* kInvalid = "无效飞书表格链接";
constexpr const char* kDomain = "仅支持官方飞书多维表格域名";
constexpr const char* kToken = "bascnAbc123XYZ";     // valid Base token
// Nine characters: enough for a table id (tbl and six more), one short of the ten a Base token
// needs, so it can't pass as both.
constexpr const char* kTable = "tblAbc123";          // valid table id

// On a refusal out stays empty and the message comes back behind "!", so a refusal can't be
// mistaken for a normalised link. kNoFailure marks the run that threw nothing.
std::string check(const std::string& link) {
  std::string out;
  std::string message = testsupport::failure_of([&] { out = feishu::valid_feishu_url(link, kInvalid, kDomain); });
  return message == testsupport::kNoFailure ? out : "!" + message;
}

TEST(FeishuLink, Rules) {
  struct Case {
    std::string link, result;  // "!" + message for a refusal
  };
  // An accepted link comes back normalised: trimmed, host in lower case, path case kept, port 443
  // dropped, an empty path turned into "/", and non-ASCII text percent-encoded per UTF-8 byte (中
  // gives %E4%B8%AD). Inner white space and backslashes are refused, not repaired. A domain must
  // match at a dot, so evilfeishu.cn fails though it ends in feishu.cn, and empty host labels fail
  // too. mailto has no host and gets the domain message, while http on a good host gets the other
  // one.
  const Case cases[] = {
      {"  https://x.feishu.cn/base/abc?table=tbl1  ", "https://x.feishu.cn/base/abc?table=tbl1"},
      {"https://feishu.cn", "https://feishu.cn/"},
      {"https://X.FEISHU.CN/Base", "https://x.feishu.cn/Base"},
      {"https://a.b.larksuite.com/wiki/x y", std::string("!") + kInvalid},
      {"https://my.larkoffice.com:443/base/x", "https://my.larkoffice.com/base/x"},
      {"https://x.feishu.cn/base/中文", "https://x.feishu.cn/base/%E4%B8%AD%E6%96%87"},
      {"", std::string("!") + kInvalid},
      {" \t ", std::string("!") + kInvalid},
      {"https://x.feishu.cn\\base", std::string("!") + kInvalid},
      {"https://x.feishu.cn/a\tb", std::string("!") + kInvalid},
      {"https://x.feishu.cn/a\nb", std::string("!") + kInvalid},
      {"https://x.feishu.cn/a\u3000b", std::string("!") + kInvalid},
      {"https://x.feishu.cn/a\u0085b", std::string("!") + kInvalid},
      {"http://x.feishu.cn/base", std::string("!") + kInvalid},
      {"https://x.feishu.cn:8443/base", std::string("!") + kInvalid},
      {"https://user@x.feishu.cn/base", std::string("!") + kInvalid},
      {"https://:pw@x.feishu.cn/base", std::string("!") + kInvalid},
      {"https://evilfeishu.cn/base", std::string("!") + kDomain},
      {"https://feishu.cn.evil.com/base", std::string("!") + kDomain},
      {"https://example.com/feishu.cn", std::string("!") + kDomain},
      {"https://.feishu.cn/base", std::string("!") + kDomain},
      {"https://x..feishu.cn/base", std::string("!") + kDomain},
      {"mailto:someone@feishu.cn", std::string("!") + kDomain},
      {"https://1.2.3.4/base", std::string("!") + kDomain},
      {"/base/abc", "!relative URL without a base"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.link), c.result) << c.link;
}

TEST(FeishuIdentifiers, Formats) {
  struct Case {
    std::string text;
    bool base, table;
  };
  // Both checks trim first and allow letters and digits only. A Base token has 10 to 64
  // characters; a table id is lower-case tbl plus at least six more, 64 in total at most. The two
  // overlap: tblabc1234 has ten characters and passes both, tblabc123 has nine and passes only as
  // a table id.
  const Case cases[] = {
      {"abcdefghi0", true, false},          {"abcdefghi", false, false},  {std::string(64, 'a'), true, false},
      {std::string(65, 'a'), false, false}, {"abcde-ghij", false, false}, {"abcde_ghij", false, false},
      {"  abcdefghi0  ", true, false},      {"tblabc123", false, true},   {"tblabc12", false, false},
      {"tblabc1234", true, true},           {"tblAbc123", false, true},   {"TBLabc123", false, false},
      {"tbl_abc123", false, false},         {" tblabc123 ", false, true}, {"tbl" + std::string(61, '1'), true, true},
      {"tbl" + std::string(62, '1'), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(feishu::valid_base(c.text), c.base) << c.text;
    EXPECT_EQ(feishu::valid_table(c.text), c.table) << c.text;
  }
}

// The value nested under `depth` objects with the key "k", holding `leaf`.
Json nest(int depth, Json leaf) {
  // Wraps from the inside out, so nest(2, leaf) gives {"k":{"k":leaf}} and depth 0 gives the leaf
  // itself.
  for (int i = 0; i < depth; ++i) leaf = Json{{"k", leaf}};
  return leaf;
}

TEST(FeishuIdentifiers, BaseTokenFromFixedPlacesThenTheSearch) {
  // Neither x nor y is a fixed place, and the key is the camel-case appToken, so only the search
  // can reach this token.
  Json found_only_by_search = {{"x", {{"y", {{"appToken", kToken}}}}}};
  struct Case {
    Json reply;
    std::optional<std::string> token;
  };
  // Fixed places are tried in order: base_token before app_token, and those under data before the
  // top level. A blank value is passed over, while a filled one that breaks the format ends the
  // fixed places and starts the search. The search doesn't go below folder_token, app_id or
  // tenant_key, whose contents are not Base tokens even when a key inside looks right. It reaches
  // an object six levels down, not seven.
  const Case cases[] = {
      {{{"data", {{"base", {{"base_token", " bascnFirst0001 "}, {"app_token", "bascnSecond002"}}}}}}, "bascnFirst0001"},
      {{{"data", {{"base_token", "   "}, {"app_token", kToken}}}}, kToken},
      {{{"data", {{"app", {{"base_token", kToken}}}}}, {"app_token", "bascnOther0001"}}, kToken},
      {{{"app_token", kToken}}, kToken},
      // The first candidate fails the rule: the search decides, not the later places.
      {{{"data", {{"base_token", "short"}}}, {"app_token", kToken}}, kToken},
      {{{"data", {{"base_token", "short"}}}, {"z", {{"baseToken", "bascnDeeper001"}}}}, "bascnDeeper001"},
      {{{"data", {{"base_token", "short"}}}}, std::nullopt},
      {found_only_by_search, kToken},
      {{{"folder_token", {{"base_token", kToken}}}}, std::nullopt},
      {{{"app_id", {{"app_token", kToken}}}, {"tenant_key", {{"app_token", kToken}}}}, std::nullopt},
      {nest(6, {{"app_token", kToken}}), kToken},
      {nest(7, {{"app_token", kToken}}), std::nullopt},
      {{{"list", Json::array()}}, std::nullopt},
      {Json::array({Json{{"app_token", kToken}}}), kToken},
      {"text", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(feishu::extract_base_token(c.reply), c.token) << c.reply.dump();

  // Only the first 16 elements of an array are searched.
  Json list = Json::array();
  for (int i = 0; i < 16; ++i) list.push_back(Json{{"n", i}});
  // Copied before the token goes in, to test both sides of the limit: here the token sits at index
  // 16, just outside, and further down it replaces index 15, the last element searched.
  Json seventeenth = list;
  seventeenth.push_back(Json{{"app_token", kToken}});
  EXPECT_EQ(feishu::extract_base_token({{"list", seventeenth}}), std::nullopt);
  list[15] = Json{{"app_token", kToken}};
  EXPECT_EQ(feishu::extract_base_token({{"list", list}}), kToken);

  // At most 512 values are visited: a token after 600 scalars is not found.
  Json wide = Json::object();
  // Keys a1000 to a1599 have equal width and come before z both by name and by insertion, so the
  // search meets all 600 numbers before the token.
  for (int i = 0; i < 600; ++i) wide["a" + std::to_string(1000 + i)] = i;
  wide["z"] = {{"app_token", kToken}};
  EXPECT_EQ(feishu::extract_base_token(wide), std::nullopt);
  wide.erase("a1000");
  // With a1000 gone, i runs from 1 to 94, so 95 keys are erased and 505 numbers stay. Adding the
  // root, z and the token itself makes 508 visits at most, within the 512.
  for (int i = 1; i < 600 - 505; ++i) wide.erase("a" + std::to_string(1000 + i));
  EXPECT_EQ(feishu::extract_base_token(wide), kToken);
}

TEST(FeishuIdentifiers, TableIdFromFixedPlacesTablesThenTheSearch) {
  struct Case {
    Json reply;
    std::optional<std::string> id;
  };
  // A plain id is too general to trust anywhere. It counts in the fixed places, and in the search
  // only below a table or tables key, so the same id under other is ignored while tableId there is
  // accepted. In a tables list the first entry wins, and an id that is not text (7) gives way to
  // table_id. Nothing below space_id is searched.
  const Case cases[] = {
      {{{"data", {{"table", {{"id", kTable}}}}}}, kTable},
      {{{"data", {{"table_id", " tblAbc456 "}, {"id", kTable}}}}, "tblAbc456"},
      {{{"id", kTable}}, kTable},
      {{{"data", {{"tables", {{{"id", "tblFirst01"}}, {{"id", "tblSecond1"}}}}}}}, "tblFirst01"},
      {{{"data", {{"tables", {{{"id", 7}, {"table_id", "tblFirst02"}}}}}}}, "tblFirst02"},
      {{{"deep", {{"tables", {{{"id", kTable}}}}}}}, kTable},
      {{{"deep", {{"table", {{"id", kTable}}}}}}, kTable},
      {{{"deep", {{"other", {{{"id", kTable}}}}}}}, std::nullopt},
      {{{"deep", {{"other", {{{"id", "x"}, {"tableId", kTable}}}}}}}, kTable},
      {{{"space_id", {{"table_id", kTable}}}}, std::nullopt},
      {{{"data", {{"id", "nope"}}}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(feishu::extract_table_id(c.reply), c.id) << c.reply.dump();
}

TEST(FeishuTables, ListingThroughTheTool) {
  FakeCli fake;
  // The path is handed over directly, so this test needs no change to PATH; the fake finds its
  // reply through the variable FakeCli sets.
  const std::string program = FakeCli::program().string();
  Json items = Json::array();
  for (int i = 0; i < 150; ++i) items.push_back({{"table_id", "tbl" + std::to_string(100000 + i)}, {"name", " 表 " + std::to_string(i) + " "}});
  items[1] = {{"table_id", "tbl12"}, {"id", kTable}};  // a text table_id that fails the rule
  // A table_id that is not text falls back to id, unlike the text one above, which drops its whole
  // entry. The name comes from table_name and is cut from 70 to 64 characters.
  items[2] = {{"table_id", 5}, {"id", kTable}, {"table_name", std::string(70, 'n')}};
  items[3] = {{"id", "tblNoName1"}};
  items[4] = "not an object";
  fake.reply(Json{{"ok", true}, {"data", {{"items", items}}}}.dump());
  auto tables = feishu::list_base_tables(program, kToken);
  // The limit of 100 applies to the raw entries, before bad ones are dropped: indexes 1 and 4 go,
  // leaving 98, and the last one kept is index 99, tbl100099.
  ASSERT_EQ(tables.size(), 98u);
  EXPECT_EQ(tables[0].id, "tbl100000");
  EXPECT_EQ(tables[0].name, "表 0");
  EXPECT_EQ(tables[1].id, kTable);
  EXPECT_EQ(tables[1].name, std::string(64, 'n'));
  EXPECT_EQ(tables[2].id, "tblNoName1");
  EXPECT_EQ(tables[2].name, "");
  EXPECT_EQ(tables.back().id, "tbl100099");
  EXPECT_EQ(fake.calls()[0]["argv"],
            Json({"base", "+table-list", "--as", "user", "--base-token", kToken, "--json"}));

  fake.reply(R"({"ok":true,"data":{"tables":[{"id":"tblAbc123","name":"a"}]}})");
  EXPECT_EQ(feishu::list_base_tables(program, kToken).size(), 1u);
  // A good reply with no list in it means no tables, not a failure.
  fake.reply(R"({"ok":true,"data":{"has_more":false}})");
  EXPECT_TRUE(feishu::list_base_tables(program, kToken).empty());
  // Either sign is enough to fail: ok false with exit status 0, or exit status 2 with no ok at
  // all. Without both checks one of these would read as an empty Base.
  for (auto [reply, status] : {std::pair{R"({"ok":false,"data":{"items":[]}})", 0}, {R"({"data":{"items":[]}})", 2}}) {
    fake.reply(reply, status);
    EXPECT_EQ(testsupport::failure_of([&] { feishu::list_base_tables(program, kToken); }), "读取飞书多维表格清单失败");
  }
  // Exit status 0 with text that is not JSON gets its own message, apart from the failed listing
  // above.
  fake.reply("no reply");
  EXPECT_EQ(testsupport::failure_of([&] { feishu::list_base_tables(program, kToken); }), "飞书 CLI 返回格式无效");
}

}  // namespace
