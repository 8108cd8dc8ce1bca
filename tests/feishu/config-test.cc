// The Feishu configuration through saveFeishuConfig and the snapshot, with
// the App Secret in an in-memory credential store.
#include <string>

#include "db/settings.h"
#include "feishu/feishu_library.h"
#include "support/failure.h"

namespace {

using base::Json;

constexpr const char* kToken = "bascnAbc123XYZ";
constexpr const char* kTable = "tblAbc123";

struct FeishuConfig : testsupport::FeishuLibrary {
  Json config(const Json& more = Json::object()) {
    Json args = {{"mode", "cli"}, {"baseToken", kToken}, {"assetTableId", kTable}};
    for (const auto& [key, value] : more.items()) args[key] = value;
    return args;
  }
  std::optional<std::string> row() {
    return with_db([](db::Conn& c) { return db::setting(c, "feishu_config"); });
  }
  void set_row(const std::string& text) {
    with_db([&](db::Conn& c) { db::set(c, "feishu_config", text); });
  }
};

TEST_F(FeishuConfig, RefusedArguments) {
  struct Case {
    Json args;
    std::string message;
  };
  const Case cases[] = {
      {Json::object(), "Missing mode"},
      {{{"mode", "CLI"}}, "同步通道仅支持 cli 或 https"},
      {{{"mode", " cli"}}, "同步通道仅支持 cli 或 https"},
      {{{"mode", "cli"}}, "Missing baseToken"},
      {{{"mode", "cli"}, {"baseToken", kToken}}, "Missing assetTableId"},
      {config({{"baseToken", "bascn-abc123"}, {"assetTableId", "bad"}}), "多维表格 App Token 格式无效"},
      {config({{"assetTableId", "tbl_abc123"}}), "作品主表 ID 格式无效（需以 tbl 开头）"},
      {config({{"commentTableId", "tbl"}}), "评论子表 ID 格式无效（需以 tbl 开头）"},
      {config({{"mode", "https"}}), "HTTPS 模式需要填写飞书 App ID"},
      {config({{"mode", "https"}, {"appId", std::string(129, 'a')}, {"appSecret", "s"}}), "HTTPS 模式需要填写飞书 App ID"},
      {config({{"mode", "https"}, {"appId", "cli_a"}}), "HTTPS 模式需要填写飞书 App Secret"},
      {config({{"mode", "https"}, {"appId", "cli_a"}, {"appSecret", "a\nb"}}), "HTTPS 模式需要填写飞书 App Secret"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure("saveFeishuConfig", c.args), c.message) << c.args.dump();
  EXPECT_EQ(row(), std::nullopt);
  EXPECT_FALSE(store.exists());
}

TEST_F(FeishuConfig, SavesTrimmedValuesAndKeepsTheSecretOutOfTheRow) {
  Json summary = run("saveFeishuConfig", config({{"baseToken", "  bascnAbc123XYZ "},
                                                 {"commentTableId", " tblComment1 "},
                                                 {"appId", " cli_a "},
                                                 {"appSecret", " \n s3cret-value \t"},
                                                 {"autoSync", false}}));
  EXPECT_EQ(summary, (Json{{"mode", "cli"},
                           {"baseToken", kToken},
                           {"assetTableId", kTable},
                           {"commentTableId", "tblComment1"},
                           {"appId", "cli_a"},
                           {"hasSecret", true},
                           {"autoSync", false},
                           {"cliAvailable", summary["cliAvailable"]}}));
  EXPECT_EQ(row(), R"({"appId":"cli_a","assetTableId":"tblAbc123","autoSync":false,"baseToken":"bascnAbc123XYZ",)"
                   R"("commentTableId":"tblComment1","mode":"cli"})");
  EXPECT_EQ(store.read(), "s3cret-value");
  EXPECT_EQ(run("snapshot")["feishu"], summary);

  // An empty secret keeps the stored one; autoSync omitted is true again;
  // an App ID not given keeps the stored one.
  summary = run("saveFeishuConfig", config({{"appSecret", "  "}}));
  EXPECT_EQ(summary["hasSecret"], true);
  EXPECT_EQ(summary["autoSync"], true);
  EXPECT_EQ(summary["appId"], "cli_a");
  EXPECT_EQ(summary["commentTableId"], "");
  // https with only a new App ID: the stored secret serves.
  summary = run("saveFeishuConfig", config({{"mode", "https"}, {"appId", "cli_b"}}));
  EXPECT_EQ(summary["mode"], "https");
  // clearSecret removes it; a 129-byte App ID is fine in cli mode.
  summary = run("saveFeishuConfig", config({{"clearSecret", true}, {"appId", std::string(129, 'a')}}));
  EXPECT_EQ(summary["hasSecret"], false);
  EXPECT_FALSE(store.exists());
  EXPECT_EQ(row()->find("s3cret"), std::string::npos);
}

TEST_F(FeishuConfig, StoredRowsOfEarlierVersionsAndBadRows) {
  // An earlier version kept the secret in the row: it counts, and moves to
  // the store at the next save.
  set_row(R"({"baseToken":"bascnAbc123XYZ","assetTableId":"tblAbc123","appSecret":"legacy","mode":""})");
  Json summary = run("snapshot")["feishu"];
  EXPECT_EQ(summary["hasSecret"], true);
  EXPECT_EQ(summary["mode"], "cli");
  EXPECT_EQ(summary["autoSync"], true);  // missing counts as true
  run("saveFeishuConfig", config());
  EXPECT_EQ(store.read(), "legacy");
  EXPECT_EQ(row()->find("legacy"), std::string::npos);

  // Ids missing: autoSync is reported false whatever is stored.
  set_row(R"({"autoSync":true,"baseToken":"","assetTableId":"tblAbc123"})");
  EXPECT_EQ(run("snapshot")["feishu"]["autoSync"], false);

  // A row that is not JSON reads as not configured; a save replaces it.
  set_row("{not json");
  summary = run("snapshot")["feishu"];
  EXPECT_EQ(summary["baseToken"], "");
  EXPECT_EQ(summary["hasSecret"], false);
  EXPECT_EQ(failure("syncFeishu", {{"items", {{{"syncKey", "k"}, {"assetFields", Json::object()}}}}}),
            "请先在「设置与诊断」配置飞书多维表格");
  EXPECT_EQ(run("saveFeishuConfig", config())["baseToken"], kToken);
}

TEST_F(FeishuConfig, AFailedStoreLeavesTheRowAsItWas) {
  run("saveFeishuConfig", config({{"appSecret", "first"}}));
  auto before = row();
  store.fail_with = "保存到系统钥匙串失败：locked";
  EXPECT_EQ(failure("saveFeishuConfig", config({{"appSecret", "second"}, {"commentTableId", "tblOther12"}})),
            "保存到系统钥匙串失败：locked");
  EXPECT_EQ(row(), before);
  store.fail_with.clear();
  EXPECT_EQ(store.read(), "first");
}

}  // namespace
