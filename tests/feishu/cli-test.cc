// The command-line layer against the fake lark-cli: finding the tool, what
// each child is given, output caps, time-outs, a grandchild holding the
// output, the cached availability probe, and reading noisy replies.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "feishu/cli.h"
#include "feishu/fake_cli.h"
#include "feishu/schema.h"
#include "support/failure.h"
#include "support/process_life.h"

namespace {

namespace fs = std::filesystem;
using base::Json;
using std::chrono::seconds;
using testsupport::FakeCli;
using testsupport::Life;
using testsupport::ScopedEnv;
using Clock = std::chrono::steady_clock;

// Exercises the command-line layer with a fake lark-cli that prints a set reply or acts out a
// named case, and records the arguments and surroundings of each start. The tests follow a
// command's path: finding the tool, running it under limits, caching whether it works, picking the
// answer out of its output, and wording its errors. Environment variables, the working directory
// and LAST_CLI_CHECK belong to the whole process, so tests that touch them set them first, and put
// the directory back afterwards.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A tool installed at either path could be found in place of the fake one, so tests that depend on
// which tool is found are skipped then.
bool fixed_places_hold_a_tool() {
  return fs::exists("/opt/homebrew/bin/lark-cli") || fs::exists("/usr/local/bin/lark-cli");
}

struct Folders : ::testing::Test {
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "lark-path-XXXXXX").string();
    // mkdtemp fills in the X's of pattern itself. A fatal failure here keeps the test body from
    // running.
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    dir = pattern;
  }
  void TearDown() override { fs::remove_all(dir); }

  // A folder holding `lark-cli` as the kind named.
  fs::path holding(const std::string& name, const std::string& kind) {
    fs::path folder = dir / name;
    fs::create_directories(folder);
    fs::path tool = folder / "lark-cli";
    // Any other kind, such as the empty string, leaves the folder without a tool.
    if (kind == "directory") fs::create_directory(tool);
    if (kind == "link") fs::create_symlink(FakeCli::program(), tool);
    if (kind == "executable" || kind == "plain") {
      std::ofstream(tool) << "#!/bin/sh\n";
      // Sets the mode outright, so the umask plays no part: "plain" is the same script without the
      // execute bit.
      fs::permissions(tool, kind == "executable" ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
    }
    return folder;
  }

  fs::path dir;
};

TEST_F(Folders, FindsTheToolOnAbsolutePathEntriesThenInHome) {
  if (fixed_places_hold_a_tool()) GTEST_SKIP() << "a lark-cli is installed on this machine";
  fs::path none = holding("none", "");
  fs::path folder = holding("folder", "directory");
  fs::path plain = holding("plain", "plain");
  fs::path link = holding("link", "link");
  fs::path exe = holding("exe", "executable");
  holding("home/.local/bin", "executable");
  fs::path cwd = fs::current_path();
  fs::current_path(dir);  // "exe" is also a relative entry that holds the tool

  struct Case {
    std::string path;
    std::optional<std::string> home, profile;
    std::optional<fs::path> found;
  };
  // In the first case the relative "exe" is passed over although it would resolve from here, and a
  // symlink is accepted. The second skips empty entries, a folder without the tool, a directory of
  // that name and a file that cannot be run. USERPROFILE counts only while HOME is unset.
  const Case cases[] = {
      {"exe:" + link.string(), std::nullopt, std::nullopt, link / "lark-cli"},
      {"::" + none.string() + ":" + folder.string() + ":" + plain.string() + ":" + exe.string(), std::nullopt,
       std::nullopt, exe / "lark-cli"},
      {none.string(), (dir / "home").string(), std::nullopt, dir / "home/.local/bin/lark-cli"},
      {none.string(), std::nullopt, (dir / "home").string(), dir / "home/.local/bin/lark-cli"},
      {none.string(), std::string(""), (dir / "home").string(), std::nullopt},  // an empty HOME is used as it is
      {"exe", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv path("PATH", c.path), home("HOME", c.home), profile("USERPROFILE", c.profile);
    EXPECT_EQ(feishu::resolve_cli_bin(), c.found) << c.path;
    if (!c.found) {
      // Where resolve_cli_bin returns nothing, cli_bin_str throws the message meant for the user.
      EXPECT_EQ(testsupport::failure_of([] { feishu::cli_bin_str(); }),
                "未找到飞书 CLI（lark-cli），请先安装飞书官方 CLI 工具");
    }
  }
  // TearDown removes dir, so the process must have left it by then.
  fs::current_path(cwd);
}

TEST(CliRun, PassesEachArgumentAsItIsWithNoProxyAndNoInput) {
  FakeCli fake;
  fake.reply(R"({"ok":true})");
  // An empty argument, spaces, quotes and shell syntax: a shell in between would drop, split or
  // expand them, so an equal argv shows that none is involved.
  std::vector<std::string> args{"base", "", "two words", "--json", "-x", "飞书;$(rm -rf ~)", "'\"\\"};
  auto run = feishu::run_cli_cmd(FakeCli::program().string(), args, seconds(10));
  EXPECT_TRUE(run.success);
  EXPECT_EQ(run.output, R"({"ok":true})");
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["argv"], Json(args));
  EXPECT_EQ(calls[0]["noProxy"], "1");
  // Input is at its end from the start, so a tool that prompts cannot wait for an answer.
  EXPECT_EQ(calls[0]["stdinAtEnd"], true);
}

TEST(CliRun, OutcomesOfTheChild) {
  FakeCli fake;
  const std::string program = FakeCli::program().string();

  // 1 MiB of output: not blocked by a full pipe, cut to 256 KiB.
  fake.set_case("big");
  // Far more than a pipe holds, so the caller has to go on reading after the cap is reached, or
  // the child would block and run into the time-out. The kept part is 256 × 1024 = 262144 bytes.
  auto big = feishu::run_cli_cmd(program, {"x"}, seconds(10));
  EXPECT_TRUE(big.success);
  EXPECT_EQ(big.output, std::string(262'144, 'x'));

  // A non-zero exit is a result with its output.
  fake.reply(R"({"ok":false,"msg":"denied"})", 1);
  auto failed = feishu::run_cli_cmd(program, {"x"}, seconds(10));
  EXPECT_FALSE(failed.success);
  EXPECT_EQ(failed.output, R"({"ok":false,"msg":"denied"})");
  EXPECT_TRUE(feishu::cli_failed(failed, feishu::parse_json_output(failed.output)));
  // A reply with ok false is a failure even after a clean exit, but only as a boolean: the string
  // "false" does not count.
  EXPECT_TRUE(feishu::cli_failed({true, "", ""}, {{"ok", false}}));
  EXPECT_FALSE(feishu::cli_failed({true, "", ""}, {{"ok", "false"}}));

  // A grandchild that keeps the output open does not hold the caller, nor
  // outlive the call.
  fake.reply(R"({"ok":true})");
  fake.set_case("grandchild");
  auto start = Clock::now();
  auto held = feishu::run_cli_cmd(program, {"x"}, seconds(10));
  // Well under the 10 s limit, so the call ended with the child and did not wait for the output to
  // close.
  EXPECT_LT(seconds_since(start), 2.0);
  EXPECT_TRUE(held.success);
  EXPECT_EQ(held.output, R"({"ok":true})");
  pid_t grandchild = testsupport::read_pid(fake.dir() / "grandchild.pid");
  // Without a real pid the check that the grandchild is gone would prove nothing.
  ASSERT_GT(grandchild, 0);
  EXPECT_EQ(testsupport::life_of(grandchild, Life::gone), Life::gone);

  // Past its time-out the child is killed and the output dropped.
  fake.set_case("sleep");
  start = Clock::now();
  EXPECT_EQ(testsupport::failure_of([&] { feishu::run_cli_cmd(program, {"x"}, seconds(1)); }), "飞书 CLI 执行超时");
  EXPECT_LT(seconds_since(start), 3.0);
  pid_t pid = std::stoi(testsupport::read_file(fake.dir() / "pid"));
  // Signal 0 only asks whether the process exists. ESRCH also shows that the child was reaped,
  // since a zombie would still be found.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);

  // A program that cannot be started.
  EXPECT_EQ(testsupport::failure_of([&] { feishu::run_cli_cmd((fake.dir() / "gone").string(), {}, seconds(1)); }),
            "未找到飞书 CLI（lark-cli），请先安装登录或切换至 HTTPS 模式");
}

TEST(CliProbe, CachesItsAnswerForThirtySeconds) {
  if (fixed_places_hold_a_tool()) GTEST_SKIP() << "a lark-cli is installed on this machine";
  FakeCli fake;
  ScopedEnv path("PATH", FakeCli::folder().string());
  fake.reply("lark-cli 1.0.0\n");
  // Zero forces a fresh probe, whatever an earlier test left in the cache.
  feishu::LAST_CLI_CHECK = 0;
  EXPECT_TRUE(feishu::cli_available_cached());
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["argv"], Json({"--version"}));
  EXPECT_EQ(calls[0]["noProxy"], "1");
  EXPECT_EQ(calls[0]["stdinAtEnd"], true);
  EXPECT_NE(feishu::LAST_CLI_CHECK.load(), 0u);

  // Within 30 s nothing is started, whatever the tool would say now.
  fake.reply("", 1);
  EXPECT_TRUE(feishu::cli_available_cached());
  EXPECT_EQ(fake.calls().size(), 1u);

  // A stale probe runs again; a negative answer is cached the same way.
  feishu::LAST_CLI_CHECK = feishu::LAST_CLI_CHECK - 30;
  EXPECT_FALSE(feishu::cli_available_cached());
  fake.reply("ok");
  EXPECT_FALSE(feishu::cli_available_cached());
  EXPECT_EQ(fake.calls().size(), 2u);

  // "--version" taking 3 s counts as unavailable, after 2 s.
  fake.set_case("slow-version");
  feishu::LAST_CLI_CHECK = 0;
  auto start = Clock::now();
  EXPECT_FALSE(feishu::cli_available_cached());
  // Less than the 3 s the tool takes, so the probe did not wait for it to finish.
  EXPECT_LT(seconds_since(start), 2.9);

  // No tool at all.
  ScopedEnv none("PATH", fake.dir().string()), home("HOME", fake.dir().string());
  feishu::LAST_CLI_CHECK = 0;
  EXPECT_FALSE(feishu::cli_available_cached());
}

TEST(CliReply, PicksTheObjectThatAnswers) {
  std::string forty;
  // Objects 0 to 31 carry n, and the last eight carry ok. The expected answer is n 31, so
  // collecting stops after 32 objects and the ok ones are never considered.
  for (int i = 0; i < 40; ++i) forty += i < 32 ? R"({"n":)" + std::to_string(i) + "} " : R"({"ok":true} )";
  // A whole object followed by one that breaks off inside a string: the whole one is the answer.
  std::string cut = R"({"ok":true,"data":{"first":1}} )" + std::string(R"({"ok":true,"data":")") + "xxxx";
  struct Case {
    std::string output;
    Json expected;
  };
  // An object with ok or data is preferred over others. Failing that, the last one that is not
  // empty is taken, so {"a":1} {"b":2} {} gives b. An empty object is the answer only when it is
  // alone.
  const Case cases[] = {
      {R"( {"a":1} )", {{"a", 1}}},
      {"{}", Json::object()},
      {"[{\"ok\":true}]", {{"ok", true}}},
      {"log: starting\nwarn {not json}\n{\"ok\":true,\"data\":{\"x\":1}}\n", {{"ok", true}, {"data", {{"x", 1}}}}},
      {R"({"data":{"a":1}} {"other":2})", {{"data", {{"a", 1}}}}},
      {R"({"a":1} {"b":2} {})", {{"b", 2}}},
      {R"({"a":{"ok":true}} {"b":2})", {{"b", 2}}},  // an object inside a collected one is not collected
      {forty, {{"n", 31}}},
      {cut, {{"ok", true}, {"data", {{"first", 1}}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(feishu::parse_json_output(c.output), c.expected) << c.output;

  // 600 levels opened and never closed: this too must end in the ordinary format error.
  std::string deep;
  for (int i = 0; i < 600; ++i) deep += R"({"a":)";
  for (std::string bad : {std::string(""), std::string("plain text"), std::string("[1,2]"), std::string("{oops"), deep})
    EXPECT_EQ(testsupport::failure_of([&] { feishu::parse_json_output(bad); }), "飞书 CLI 返回格式无效")
        << bad.substr(0, 40);
}

// Each command line the public tool refuses, shown without its values, with
// what the tool said; the lines it accepts run.
TEST(CliRun, CommandLinesThePublicToolRefuses) {
  FakeCli fake;
  fake.set_case("feishu");
  // Makes the fake tool refuse the command lines listed below.
  fake.write("knobs.json", R"({"publicTool": true})");
  const std::string program = FakeCli::program().string();
  const std::string fields(feishu::kAssetFields);
  struct Case {
    feishu::CliCommand command;
    // Flags and subcommands are shown as they are, and each value becomes "…", so tokens and field
    // lists stay out of the message.
    std::string shown, said;  // said: empty when the line is accepted
  };
  const Case cases[] = {
      {feishu::commands::auth_status(), "auth status --json", "unknown flag: --json"},
      {feishu::commands::table_list("bascnAbc123XYZ"), "base +table-list --as … --base-token … --json",
       "unknown flag: --json"},
      {feishu::commands::base_create(fields),
       "base +base-create --as … --name … --table-name … --fields … --json", "unknown flag: --table-name"},
      {feishu::commands::asset_table_create("bascnAbc123XYZ", fields),
       "base +table-create --as … --base-token … --name … --fields … --json", "unknown flag: --json"},
      {feishu::commands::url_resolve("https://x.feishu.cn/base/bascnAbc123XYZ"),
       "base +url-resolve --as … --url … --json", R"(unknown command "+url-resolve" for "lark-cli base")"},
      {feishu::commands::login_start(), "", ""},
      {feishu::commands::record_write("POST", "/open-apis/bitable/v1/apps/bascnAbc123XYZ/tables/tblAbc123/records",
                                      R"({"fields":{}})"),
       "", ""},
  };
  for (const auto& c : cases) {
    std::string message = testsupport::failure_of([&] { feishu::run_cli(program, c.command); });
    if (c.said.empty()) {
      // The first argument only labels a failure.
      EXPECT_EQ(message, testsupport::kNoFailure) << c.command.args[0];
    } else {
      EXPECT_EQ(message, "当前 lark-cli 不接受命令行「lark-cli " + c.shown + "」（" + c.said + "），请切换至 HTTPS 模式");
    }
  }
}

// What the tool said, as a message may show it.
TEST(CliReply, WhatTheToolSaid) {
  const std::string envelope =
      R"({"ok": false, "error": {"type": "api_error", "code": 99991663, "message": "API error: [99991663] token=t-1 expired"}})";
  struct Case {
    std::string errors, said;
  };
  // The first line that is not blank is shown, without its "Error:" and with runs of spaces made
  // one. If the text holds a reply with an error message, that message is shown instead. A secret
  // is masked up to the next space, which is why y' survives. A run of 24 characters is masked and
  // one of 23 is kept, and a byte that is not UTF-8 becomes the replacement character.
  const Case cases[] = {
      {"", ""},
      {" \n\t\n", ""},
      {"\n\nError:  not   signed in\r\nhint: run lark-cli auth login\n", "not signed in"},
      {envelope, "API error: [99991663] [redacted] expired"},
      {"progress {\"ok\": false}\n" + envelope, "API error: [99991663] [redacted] expired"},
      {R"({"ok": false, "error": {"code": 1}})", R"({"ok": false, "error": {"code": 1}})"},
      {"bearer abc and password: 'x y'", "[redacted] and [redacted] y'"},
      {"id " + std::string(23, 'a') + " and " + std::string(24, 'b'), "id " + std::string(23, 'a') + " and […]"},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
      // A long line: the masks see its start only, and the cut shows.
      {"token=" + std::string(20'000, 'x') + " tail", "[redacted]…"},
      {std::string(600, 'a') + " b", "[…]…"},
  };
  for (const auto& c : cases) EXPECT_EQ(feishu::cli_said({false, "", c.errors}), c.said) << c.errors;

  // The reply is read from the error output only when the output is blank.
  EXPECT_EQ(feishu::cli_reply({false, " \n", envelope})["error"]["code"], 99991663);
  // With a reply in the output, the failed exit and the envelope on the error side change nothing.
  EXPECT_EQ(feishu::cli_reply({false, R"({"ok":true})", envelope}), Json({{"ok", true}}));
  EXPECT_EQ(testsupport::failure_of([] { feishu::cli_reply({false, "", "Error: no"}); }), "飞书 CLI 返回格式无效");
}

TEST(CliReply, KeyHint) {
  Json twelve = Json::object();
  // Keys a to l, two more than a hint shows: the expected list stops at j.
  for (char c = 'a'; c < 'a' + 12; ++c) twelve[std::string(1, c)] = 1;
  struct Case {
    Json reply;
    std::string hint;
  };
  // Top-level keys come first in sorted order, then those inside data with their prefix. Keys with
  // a space, a slash or Chinese characters are left out, and a reply that is empty or not an
  // object gives no hint.
  const Case cases[] = {
      {{{"msg", "x"}, {"code", 0}, {"data", {{"items", Json::array()}, {"has_more", false}}}},
       "（返回键：code,data,msg,data.has_more,data.items）"},
      {Json::array({1}), ""},
      {"text", ""},
      {Json::object(), ""},
      {{{"a b", 1}, {"名字", 2}, {"x/y", 3}, {"ok-1.v_2", 4}}, "（返回键：ok-1.v_2）"},
      {twelve, "（返回键：a,b,c,d,e,f,g,h,i,j）"},
  };
  for (const auto& c : cases) EXPECT_EQ(feishu::top_level_keys_hint(c.reply), c.hint) << c.reply.dump();
}

}  // namespace
