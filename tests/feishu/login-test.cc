// Sign-in status, start and finish against scripted replies of the fake
// lark-cli, and the Base set-up and link resolution against its stateful
// Feishu.
#include <future>
#include <string>
#include <thread>

#include "feishu/cli.h"
#include "feishu/config.h"
#include "feishu/fake_cli.h"
#include "feishu/login.h"
#include "feishu/schema.h"
#include "feishu/setup.h"
#include "feishu/feishu_library.h"
#include "support/failure.h"

namespace {

using base::Json;
using testsupport::failure_of;
using testsupport::FakeCli;
using testsupport::ScopedEnv;

struct SignIn : ::testing::Test {
  FakeCli fake;
  ScopedEnv path{"PATH", FakeCli::folder().string() + ":/usr/bin:/bin"};
  std::vector<std::string> opened;
  // Gives "" for a start that worked, else its message. The callback only records the link, so no
  // browser opens. After a refusal, started still holds the result of the last start that worked.
  std::string start() {
    std::string message = failure_of([&] {
      started = feishu::feishu_cli_login_start([&](const std::string& url) { opened.push_back(url); });
    });
    return message == testsupport::kNoFailure ? "" : message;
  }
  Json started;
};

TEST_F(SignIn, Status) {
  struct Case {
    std::string reply;
    int exit;
    Json status;
  };
  const std::string long_name(100, 'n');
  // An identity is ready if available is the boolean true or status is exactly "ready"; the text
  // "true" and "ready " with a space don't count, while the bot with available false and status
  // ready does. Exit status 1 makes the user not ready whatever the reply says, yet brand and name
  // are still read, cut to 32 and 64 characters. A reply that is not JSON leaves the defaults,
  // with brand feishu.
  const Case cases[] = {
      {R"({"brand":"lark","identities":{"user":{"available":true,"userName":"张三"},"bot":{"status":"ready"}}})", 0,
       {{"installed", true}, {"brand", "lark"}, {"userReady", true}, {"botReady", true}, {"userName", "张三"}}},
      {R"({"identities":{"user":{"available":"true","status":"ready "},"bot":{"available":false,"status":"ready"}}})", 0,
       {{"installed", true}, {"brand", "feishu"}, {"userReady", false}, {"botReady", true}, {"userName", ""}}},
      {R"({"brand":")" + std::string(40, 'b') + R"(","identities":{"user":{"available":true,"userName":")" + long_name +
           R"("}}})",
       1,
       {{"installed", true}, {"brand", std::string(32, 'b')}, {"userReady", false}, {"botReady", false},
        {"userName", std::string(64, 'n')}}},
      {"not json", 0, {{"installed", true}, {"brand", "feishu"}, {"userReady", false}, {"botReady", false}, {"userName", ""}}},
  };
  for (const auto& c : cases) {
    // reply writes the exit status anew each time, so the 1 of the third case doesn't carry over
    // to the fourth.
    fake.reply(c.reply, c.exit);
    EXPECT_EQ(feishu::feishu_cli_status(), c.status) << c.reply;
  }
  EXPECT_EQ(fake.calls().back()["argv"], Json({"auth", "status", "--json"}));
  // PATH and HOME both point at the temporary folder, which holds no lark-cli, so a copy installed
  // on the machine can't be picked up. A missing tool is a plain answer from the status call but
  // an error from a start.
  ScopedEnv none("PATH", fake.dir().string()), home("HOME", fake.dir().string());
  EXPECT_EQ(feishu::feishu_cli_status()["installed"], false);
  EXPECT_EQ(start(), "未找到飞书 CLI（lark-cli），请先安装飞书官方 CLI 工具");
}

TEST_F(SignIn, StartChecksTheLinkAndTheCode) {
  struct Case {
    Json reply;
    std::string message;
  };
  // ok false decides first, even beside a good link and code; then the link is checked, then the
  // code. The code later becomes an argument after --device-code, where one with a leading dash
  // could read as an option. Blanks inside and 513 characters are refused too. In the last case
  // the blank device_code is taken as the answer, and deviceCode is not tried in its place.
  const Case cases[] = {
      {{{"ok", false}, {"verification_url", "https://x.feishu.cn/"}, {"device_code", "d"}},
       "发起飞书授权失败，请检查网络或重新安装 lark-cli"},
      {{{"device_code", "d"}}, "飞书 CLI 未返回授权链接"},
      {{{"verification_url", "https://feishu.cn.evil.com/"}, {"device_code", "d"}}, "未授权的飞书登录域名"},
      {{{"verification_url", "http://x.feishu.cn/"}, {"device_code", "d"}}, "无效飞书授权链接"},
      {{{"verification_url", "https://x.feishu.cn/"}, {"device_code", "-d"}}, "飞书 CLI 未返回有效的设备授权码"},
      {{{"verification_url", "https://x.feishu.cn/"}, {"device_code", "a b"}}, "飞书 CLI 未返回有效的设备授权码"},
      {{{"verification_url", "https://x.feishu.cn/"}, {"device_code", std::string(513, 'd')}},
       "飞书 CLI 未返回有效的设备授权码"},
      {{{"verification_url", "https://x.feishu.cn/"}, {"device_code", "  "}, {"deviceCode", "d"}},
       "飞书 CLI 未返回有效的设备授权码"},
  };
  for (const auto& c : cases) {
    fake.reply(c.reply.dump());
    EXPECT_EQ(start(), c.message) << c.reply.dump();
  }
  // The link opens only once the device code has passed as well; several cases above have a good
  // link and a bad code.
  EXPECT_TRUE(opened.empty());
  // Each refused start must release the flag, or the next one would be turned away as already in
  // progress.
  EXPECT_FALSE(feishu::LOGIN_IN_PROGRESS);

  // Fields may sit under data or at the top level, and verification_uri serves as well as
  // verification_url. The link and device code are trimmed, and the user code is cut from 40 to 32
  // characters. The device code is kept out of the result.
  fake.reply(R"({"data":{"verification_uri":" https://X.Feishu.cn/device ","device_code":"  dev-1  "},"user_code":")" +
             std::string(40, 'u') + R"("})");
  EXPECT_EQ(start(), "");
  EXPECT_EQ(started, (Json{{"started", true}, {"url", "https://x.feishu.cn/device"}, {"userCode", std::string(32, 'u')}}));
  EXPECT_EQ(opened, std::vector<std::string>{"https://x.feishu.cn/device"});
  EXPECT_EQ(fake.calls().back()["argv"], Json({"auth", "login", "--domain", "base", "--no-wait", "--json"}));

  // A later start replaces the code; the finish uses it once.
  fake.reply(R"({"verification_url":"https://x.feishu.cn/d","device_code":"dev-2"})");
  EXPECT_EQ(start(), "");
  // The fake gives this one reply to every call, so it answers both the completion and the status
  // check after it. Plain text with exit status 0 is accepted as a completion.
  fake.reply("signed in");
  // Any value but 0 would do: it lets the next check show that a finished sign-in resets the time
  // of the last check.
  feishu::LAST_CLI_CHECK = 12345;
  Json finished = feishu::feishu_cli_login_finish();
  EXPECT_EQ(feishu::LAST_CLI_CHECK.load(), 0u);
  auto calls = fake.calls();
  // The finish makes two calls, the completion and then the status, so the completion is the
  // second from the end. It carries dev-2, not the dev-1 it replaced.
  EXPECT_EQ(calls[calls.size() - 2]["argv"], Json({"auth", "login", "--device-code", "dev-2", "--json"}));
  EXPECT_EQ(finished["authorized"], false);  // the status reply is plain text
  EXPECT_EQ(failure_of([] { feishu::feishu_cli_login_finish(); }), "请先点击「一键授权飞书」发起登录");

  // A completion whose reply says ok false is not confirmed; the code is gone.
  fake.reply(R"({"verification_url":"https://x.feishu.cn/d","device_code":"dev-3"})");
  EXPECT_EQ(start(), "");
  fake.reply(R"({"ok":false})");
  EXPECT_EQ(failure_of([] { feishu::feishu_cli_login_finish(); }), "飞书登录授权未完成或已取消，请重试");
  EXPECT_EQ(failure_of([] { feishu::feishu_cli_login_finish(); }), "请先点击「一键授权飞书」发起登录");
}

TEST_F(SignIn, OneStepAtATime) {
  fake.reply(R"({"verification_url":"https://x.feishu.cn/d","device_code":"dev-1"})");
  EXPECT_EQ(start(), "");
  fake.set_case("sleep");
  // std::launch::async forces a second thread; a deferred task would not run until get(), and the
  // wait for the pid file would never end. That file shows the tool is running, so the finish
  // already holds the flag.
  auto finish = std::async(std::launch::async, [] { return failure_of([] { feishu::feishu_cli_login_finish(); }); });
  while (!std::filesystem::exists(fake.dir() / "pid")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(start(), "飞书授权正在进行中，请勿重复操作");
  ::kill(std::stoi(testsupport::read_file(fake.dir() / "pid")), SIGKILL);
  // The killed tool counts as a sign-in not completed. get() also waits for the finish to return,
  // so the flag is read after its release.
  EXPECT_EQ(finish.get(), "飞书登录授权未完成或已取消，请重试");
  EXPECT_FALSE(feishu::LOGIN_IN_PROGRESS);
}

struct BaseSetUp : testsupport::FeishuLibrary {
  // The parent's SetUp has to be called by hand here, since it installs the in-memory secret
  // store.
  void SetUp() override {
    FeishuLibrary::SetUp();
    start_feishu();
  }
};

TEST_F(BaseSetUp, TheStandardTables) {
  // The field lists go to the tool as raw text, so their length in bytes is fixed as well as the
  // number of fields: a changed space would show only in the length.
  EXPECT_EQ(feishu::kAssetFields.size(), 1267u);
  EXPECT_EQ(feishu::kCommentFields.size(), 371u);
  Json assets = base::parse_json(feishu::kAssetFields), comments = base::parse_json(feishu::kCommentFields);
  EXPECT_EQ(assets.size(), 21u);
  EXPECT_EQ(comments.size(), 8u);
  EXPECT_EQ(assets[1]["options"].size(), 5u);

  // A baseToken that is not text counts as none given, so a new Base is made instead of the call
  // being refused.
  Json result = run("feishuCliBootstrap", {{"baseToken", 7}});
  Json state = base::parse_json(testsupport::read_file(fake.dir() / "state.json"));
  std::string token = result["summary"]["baseToken"];
  const Json& tables = state["bases"][token];
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[0]["name"], "作品素材库");
  EXPECT_EQ(tables[0]["fields"], assets);
  EXPECT_EQ(tables[1]["name"], "笔记评论库");
  EXPECT_EQ(tables[1]["fields"], comments);
  auto calls = fake.calls();
  // Call 0 is the sign-in status, which the bootstrap asks for first; call 1 creates the Base,
  // with its name at position 5 and the asset fields, unchanged, at position 9.
  EXPECT_EQ(calls[1]["argv"][5], "Marrowlake 内容资产库");
  EXPECT_EQ(calls[1]["argv"][9], std::string(feishu::kAssetFields));
}

TEST_F(BaseSetUp, TheAssetTableIsNeverTheCommentTable) {
  fake.write("knobs.json", R"({"commentIsAssetTable": true})");
  Json second = run("feishuCliBootstrap");
  EXPECT_TRUE(second["summary"]["assetTableId"].get<std::string>().starts_with("tbl"));
  // A comment table id equal to the asset table's is dropped with a warning, and the bootstrap
  // still succeeds. Keeping it would send comments into the asset table.
  EXPECT_EQ(second["summary"]["commentTableId"], "");
  EXPECT_TRUE(second["warning"].is_string());
}

TEST_F(BaseSetUp, ResolvingLinks) {
  Json made = run("feishuCliBootstrap");
  std::string token = made["summary"]["baseToken"];
  Json resolved = run("feishuCliResolveUrl", {{"url", "https://x.feishu.cn/base/" + token}});
  EXPECT_EQ(resolved["compatible"], true);
  EXPECT_EQ(resolved["tableNames"], Json({"作品素材库", "笔记评论库"}));
  EXPECT_EQ(resolved["tableId"], made["summary"]["assetTableId"]);

  // Without the asset table: not compatible, no comment table either.
  Json state = base::parse_json(testsupport::read_file(fake.dir() / "state.json"));
  // The asset table was created first, so index 0 removes it and leaves the comment table in
  // place.
  state["bases"][token].erase(0);
  // Even i gives the name "t", odd i none: 40 named tables plus the comment table make 41. The 81
  // tables in all stay below the listing's limit of 100, so the cut to 30 comes from tableNames
  // alone, which also keeps repeated names.
  for (int i = 0; i < 80; ++i) state["bases"][token].push_back({{"table_id", "tblExtra" + std::to_string(10 + i)}, {"name", i % 2 ? "" : "t"}});
  fake.write("state.json", state.dump());
  resolved = run("feishuCliResolveUrl", {{"url", "https://x.feishu.cn/base/" + token}});
  EXPECT_EQ(resolved["compatible"], false);
  EXPECT_EQ(resolved["commentTableId"], "");
  EXPECT_EQ(resolved["tableId"], "");
  EXPECT_EQ(resolved["tableNames"].size(), 30u);  // of 41 named tables

  EXPECT_EQ(failure("feishuCliResolveUrl", {{"url", "https://evil.com/base/x"}}), "仅支持官方飞书多维表格域名");
  // nothere123 has ten characters and passes as a token, so this refusal comes from the tool,
  // whose own words are added in brackets.
  EXPECT_EQ(failure("feishuCliResolveUrl", {{"url", "https://x.feishu.cn/base/nothere123"}}),
            "无法解析该飞书链接，请确认链接有效且已登录飞书（lark-cli：API error: [91402] NOTEXIST）");
  EXPECT_EQ(failure("feishuCliResolveUrl"), "Missing url");
}

// The public lark-cli refuses several of the program's command lines: each
// refusal reads as such, never as a sign-in problem, while the record writes
// it accepts go through. A failure that is not a refusal says what the tool
// said beside the step's own message.
TEST_F(BaseSetUp, WhatTheToolRefusedOrSaid) {
  const std::string https = "，请切换至 HTTPS 模式";
  const std::string status_refused =
      "当前 lark-cli 不接受命令行「lark-cli auth status --json」（unknown flag: --json）" + https;
  fake.write("knobs.json", R"({"publicTool": true})");
  struct Case {
    const char* op;
    Json args;
    std::string message;
  };
  // The bootstrap asks for the status first, so it stops at the same refusal as the status call.
  // The quoted command line shows "…" for the values of --as and --url, so the user's link is not
  // repeated in the message.
  const Case refusals[] = {
      {"feishuCliStatus", Json::object(), status_refused},
      {"feishuCliBootstrap", Json::object(), status_refused},
      {"feishuCliResolveUrl", {{"url", "https://x.feishu.cn/base/bascnAbc123XYZ"}},
       "当前 lark-cli 不接受命令行「lark-cli base +url-resolve --as … --url … --json」（unknown command "
       "\"+url-resolve\" for \"lark-cli base\"）" + https},
  };
  for (const auto& c : refusals) EXPECT_EQ(failure(c.op, c.args), c.message) << c.op;
  run("saveFeishuConfig", {{"mode", "cli"}, {"baseToken", "bascnAbc123XYZ"}, {"assetTableId", "tblAssets1"}});
  Json item = {{"syncKey", "douyin:1"}, {"assetFields", Json::object()}};
  EXPECT_EQ(run("syncFeishu", {{"items", {item}}})["created"], 1);

  const Case said[] = {
      {"feishuCliBootstrap", Json::object(), "请先点击「一键授权飞书」完成飞书账号登录（lark-cli：config not found）"},
      {"feishuCliLoginStart", Json::object(), "发起飞书授权失败，请检查网络或重新安装 lark-cli（lark-cli：config not found）"},
      {"feishuCliResolveUrl", {{"url", "https://x.feishu.cn/base/bascnAbc123XYZ"}},
       "无法解析该飞书链接，请确认链接有效且已登录飞书（lark-cli：config not found）"},
  };
  // This replaces the stateful Feishu with a fixed failure, so it has to follow the sync above. Of
  // the error output only the first line is quoted, without its "Error: ", and the advice to
  // switch to HTTPS is left off because the command line itself was not refused.
  fake.reply("", 1, "Error: config not found\nRun `lark-cli config init` first.\n");
  for (const auto& c : said) EXPECT_EQ(failure(c.op, c.args), c.message) << c.op;
}

}  // namespace
