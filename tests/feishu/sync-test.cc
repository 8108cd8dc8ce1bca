// Record sync over the stateful fake lark-cli: creates, updates, deleted
// records, repeated keys, batches that stop half-way, a log that cannot be
// written, one sync at a time, and the command-line body shortening.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include "base/text.h"
#include "db/settings.h"
#include "feishu/cli.h"
#include "feishu/config.h"
#include "feishu/fake_cli.h"
#include "feishu/sync.h"
#include "feishu/feishu_library.h"
#include "support/failure.h"

namespace {

using base::Json;
using testsupport::FakeCli;
using testsupport::ScopedEnv;

// Runs the syncFeishu operation against a fake lark-cli that keeps its records in a JSON state
// file, so a sync can be judged from three sides: its answer or failure text, the records the fake
// holds, and the rows of feishu_sync_log. CliSync saves a working CLI configuration before each
// test, and a test then bends one thing: the items, the fake's state or replies, the database, or
// the lock. The log is what carries over between two syncs of one test, so their order matters.
// The last test needs no library and calls the body shortening directly.
constexpr const char* kToken = "bascnAbc123XYZ";

// Both tables are configured here. A test that wants another configuration saves its own, which
// replaces this one as a whole.
struct CliSync : testsupport::FeishuLibrary {
  void SetUp() override {
    FeishuLibrary::SetUp();
    start_feishu();
    run("saveFeishuConfig",
        {{"mode", "cli"}, {"baseToken", kToken}, {"assetTableId", "tblAssets1"}, {"commentTableId", "tblComments1"}});
  }
  // Comment keys are built from the item's key, so building the same item twice repeats its
  // comments too: item("douyin:1", 2) carries comment:douyin:1-0 and comment:douyin:1-1 each time.
  static Json item(const std::string& key, int comments = 0) {
    Json list = Json::array();
    for (int c = 0; c < comments; ++c)
      list.push_back({{"syncKey", "comment:" + key + "-" + std::to_string(c)}, {"fields", {{"评论内容", "评论"}}}});
    return {{"syncKey", key}, {"assetFields", {{"唯一键", key}}}, {"comments", list}};
  }
  Json sync(const Json& items) { return run("syncFeishu", {{"items", items}}); }
  // Counts what the fake really holds, whatever the sync answered. A table that has had no record
  // yet is missing from the state and counts as 0.
  std::size_t records(const std::string& table) {
    Json state = base::parse_json(testsupport::read_file(fake.dir() / "state.json"));
    return state["records"].contains(table) ? state["records"][table].size() : 0;
  }
  // The record id remembered for a key, which lets a later sync update that record where it would
  // otherwise create one.
  std::string logged(const std::string& key) {
    return with_db([&](db::Conn& c) { return c.one("SELECT record_id FROM feishu_sync_log WHERE sync_key=?", key).text(0); });
  }
  // Returns a parsed copy; a change reaches the fake only through save_state.
  Json state() { return base::parse_json(testsupport::read_file(fake.dir() / "state.json")); }
  // Replaces the whole state, so start from state() to keep the records a test does not mean to
  // touch.
  void save_state(const Json& s) { fake.write("state.json", s.dump()); }
};

TEST_F(CliSync, CreatesThenUpdatesAndRecreatesDeletedRecords) {
  // The third item repeats the first key, so it updates the record made moments before: two
  // created, one updated. Its two comments are already logged, which leaves 2 + 100 + 0 = 102
  // comments.
  Json items = {item("douyin:1", 2), item("douyin:2", 150), item("douyin:1", 2)};
  EXPECT_EQ(sync(items), (Json{{"created", 2}, {"updated", 1}, {"comments", 102}, {"mode", "cli"}}));
  EXPECT_EQ(records("tblAssets1"), 2u);
  EXPECT_EQ(records("tblComments1"), 102u);  // only the first 100 of an item's comments

  Json s = state();
  std::string first = logged("douyin:1");
  // Deletes the record behind the log's back. The log still names its id, so an update would aim
  // at nothing and the sync has to create the record again under a new id.
  s["records"]["tblAssets1"].erase(first);
  save_state(s);
  EXPECT_EQ(sync({item("douyin:1", 2), item("douyin:2")}),
            (Json{{"created", 1}, {"updated", 1}, {"comments", 0}, {"mode", "cli"}}));
  EXPECT_EQ(records("tblAssets1"), 2u);
  EXPECT_NE(logged("douyin:1"), first);

  // The record lines: one value per argument, the body compact and sorted.
  auto calls = fake.calls();
  // The last call is the update of douyin:2, which has no comments to send after it. Positions 2
  // and 4, the argument after the method and the value of --as, are not checked.
  Json last = calls.back()["argv"];
  EXPECT_EQ(last[0], "api");
  EXPECT_EQ(last[1], "PUT");
  EXPECT_EQ(last[3], "--as");
  EXPECT_EQ(last[5], "--data");
  EXPECT_EQ(last[6], R"({"fields":{"唯一键":"douyin:2"}})");
}

TEST_F(CliSync, ABatchThatStopsKeepsWhatItWrote) {
  // The empty key in the middle is only refused when its turn comes, so the first item is already
  // written and the third is never reached.
  Json items = {item("douyin:1", 1), {{"syncKey", ""}, {"assetFields", Json::object()}}, item("douyin:3")};
  EXPECT_EQ(failure("syncFeishu", {{"items", items}}), "Invalid syncKey");
  // One row for douyin:1 and one for its single comment.
  EXPECT_EQ(count("SELECT count(*) FROM feishu_sync_log"), 2);
  // Json::array is spelled out for a single item because bare braces around one Json value may be
  // taken as a copy of that value, depending on the compiler.
  EXPECT_EQ(sync(Json::array({item("douyin:1", 1)})), (Json{{"created", 0}, {"updated", 1}, {"comments", 0}, {"mode", "cli"}}));

  struct Case {
    Json items;
    std::string message;
  };
  // In the nested braces the outermost pair is the Case, the next the item list, then the item,
  // then its members. The last two cases differ in the comment key: "comment" is refused for
  // lacking the colon form, while "comment:1" passes and the check moves on to the fields.
  const Case cases[] = {
      {Json::object(), "Missing sync items"},
      {Json::array(), "单次同步支持 1 至 100 条素材"},
      {Json(std::vector<Json>(101, item("k"))), "单次同步支持 1 至 100 条素材"},
      {{{{"assetFields", Json::object()}}}, "Missing syncKey"},
      {{{{"syncKey", std::string(301, 'k')}, {"assetFields", Json::object()}}}, "Invalid syncKey"},
      {{{{"syncKey", "k"}, {"assetFields", "x"}}}, "Invalid assetFields"},
      {{{{"syncKey", "k"}, {"assetFields", Json::object()}, {"comments", {{{"syncKey", "comment"}}}}}},
       "Invalid comment syncKey"},
      {{{{"syncKey", "k"}, {"assetFields", Json::object()}, {"comments", {{{"syncKey", "comment:1"}, {"fields", 1}}}}}},
       "Invalid comment fields"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure("syncFeishu", {{"items", c.items}}), c.message) << c.items.dump();
}

TEST_F(CliSync, ALogRowThatCannotBeWrittenFailsTheSync) {
  with_db([](db::Conn& c) {
    // Only inserts into the log fail; the record itself still reaches the tool, which is the state
    // the message warns about.
    c.exec("CREATE TRIGGER refuse BEFORE INSERT ON feishu_sync_log BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  });
  EXPECT_EQ(failure("syncFeishu", {{"items", {item("douyin:1"), item("douyin:2")}}}),
            "飞书记录已写入，但同步日志保存失败，下次同步前请检查数据库");
  EXPECT_EQ(records("tblAssets1"), 1u);  // stopped at the first unlogged record
}

TEST_F(CliSync, OneSyncAtATime) {
  // Makes the fake hang in the middle of a sync after leaving its process id in stalled.pid.
  fake.write("knobs.json", R"({"stallAfterRecords": 0})");
  // Needs its own thread since it blocks for as long as the tool hangs. Its failure text comes
  // back through the future.
  auto first = std::async(std::launch::async, [&] { return failure("syncFeishu", {{"items", Json::array({item("a")})}}); });
  // Waits up to 5 seconds (100 times 50 ms). Once the pid file exists the first sync is known to
  // be inside the tool and so still running.
  for (int i = 0; i < 100 && !std::filesystem::exists(fake.dir() / "stalled.pid"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(failure("syncFeishu", {{"items", Json::array({item("b")})}}), "飞书同步正在进行中，请稍候再试");
  ::kill(std::stoi(testsupport::read_file(fake.dir() / "stalled.pid")), SIGKILL);
  // get() also waits until the first sync is over, so the sync below does not race with its end.
  EXPECT_EQ(first.get(), "飞书 CLI 同步失败，请确认 lark-cli 已登录并具备多维表格写权限");
  fake.write("knobs.json", "{}");
  EXPECT_EQ(sync(Json::array({item("b")}))["created"], 1);
}

// Another program on the same library (a second window, the headless
// runner) holds the sync lock: a sync here refuses at once, the program's
// other operations go on, and once the lock is free the sync runs.
TEST_F(CliSync, OneSyncAtATimeAcrossPrograms) {
  // The child sends one byte through this pipe when it has tried the lock, so the parent never
  // guesses with a sleep.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const std::string lock_file = (scratch() / "data" / "feishu-sync.lock").string();
  pid_t other = ::fork();
  ASSERT_GE(other, 0);
  // The child makes system calls only, and lock_file was built before the fork: allocating memory
  // in the copy of a threaded process could block for good.
  if (other == 0) {
    int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // A flock lasts while its descriptor stays open, so the child keeps it by pausing and loses it
    // when killed.
    char locked = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
    if (::write(ready[1], &locked, 1) != 1) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char locked = 0;
  // The parent has closed its own write end, so a child that dies early gives a read of 0 here and
  // not an endless wait.
  ASSERT_EQ(::read(ready[0], &locked, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(locked, 'y');
  EXPECT_EQ(failure("syncFeishu", {{"items", Json::array({item("a")})}}), "飞书同步正在进行中，请稍候再试");
  EXPECT_EQ(records("tblAssets1"), 0u);
  EXPECT_TRUE(run("snapshot").is_object());
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);
  // waitpid has returned, so the child's descriptors are closed and its lock is gone.
  EXPECT_EQ(sync(Json::array({item("a")}))["created"], 1);
}

// A failed record write says what the tool said (redacted), read from its
// error output; a command line the tool refuses reads as such, never as a
// sign-in or permission problem.
TEST_F(CliSync, FailedWritesSayWhatTheToolSaid) {
  // Indented over many lines, so the error output has to be parsed as one document; its first line
  // alone is just a brace.
  auto envelope = [](int code, const std::string& message) {
    return Json{{"ok", false},
                {"identity", "user"},
                {"error", {{"type", "api_error"}, {"code", code}, {"message", message}, {"hint", "see the docs"}}}}
        .dump(2);
  };
  const std::string refused = "当前 lark-cli 不接受命令行「lark-cli api POST … --as … --data …」";
  const std::string cli_refused = "飞书 CLI 同步失败，请确认 lark-cli 已登录并具备多维表格写权限";
  std::string long_line, long_shown;  // 210 characters; 120 are shown
  for (int i = 0; i < 30; ++i) long_line += "一二三四五六 ";
  // Each round is 7 characters: 17 times 7 is 119, one more makes 120, and the ellipsis marks the
  // cut.
  for (int i = 0; i < 17; ++i) long_shown += "一二三四五六 ";
  long_shown += "一…";
  struct Case {
    std::string out, err;
    int exit;
    std::string message;
  };
  // Plain error output is quoted by its first non-blank line, without "Error: " and with runs of
  // white space made one space. A missing field has advice of its own and quotes nothing. The last
  // case shows that a non-zero exit fails the sync even when the reply reads like a success.
  const Case cases[] = {
      {"", "Error: unknown flag: --data\n", 1, refused + "（unknown flag: --data），请切换至 HTTPS 模式"},
      {"", "Error: unknown command \"api\" for \"lark-cli\"\nRun 'lark-cli --help' for usage.\n", 1,
       refused + "（unknown command \"api\" for \"lark-cli\"），请切换至 HTTPS 模式"},
      {"", envelope(1254040, "API error: [1254040] BaseTokenNotFound"), 1,
       "飞书多维表格写入被拒绝（错误码 1254040）（lark-cli：API error: [1254040] BaseTokenNotFound）"},
      {"", envelope(1254045, "API error: [1254045] FieldNameNotFound"), 1,
       "目标飞书数据表缺少标准字段，请点击在当前多维表格中创建标准库或一键新建"},
      {"", "\n  request failed:\tAuthorization: Bearer u-" + std::string(30, 'x') + "  \nsecond line\n", 1,
       cli_refused + "（lark-cli：request failed: [redacted]）"},
      {"", "Error: upload to " + std::string(30, 'a') + " failed, app_secret=abc " + std::string(200, 'z') + "\n", 1,
       cli_refused + "（lark-cli：upload to […] failed, app_[redacted] […]）"},
      {"", "Error: " + long_line + "\n", 1, cli_refused + "（lark-cli：" + long_shown + "）"},
      {"", "", 1, cli_refused},
      {"not json", "Error: something\n", 0, "飞书 CLI 返回格式无效"},
      {R"({"code":0,"data":{"record":{"record_id":"rec1"}}})", "", 1, "飞书多维表格写入被拒绝（错误码 0）"},
  };
  for (const auto& c : cases) {
    // reply takes the exit code before the error output, the reverse of the order in Case.
    fake.reply(c.out, c.exit, c.err);
    EXPECT_EQ(failure("syncFeishu", {{"items", Json::array({item("douyin:1")})}}), c.message) << c.err;
  }
}

TEST_F(CliSync, ConfigurationAndCommentsTable) {
  // Without a comment table comments are neither checked nor sent.
  run("saveFeishuConfig", {{"mode", "cli"}, {"baseToken", kToken}, {"assetTableId", "tblAssets1"}});
  Json bad = {{"syncKey", "k"}, {"assetFields", Json::object()}, {"comments", {{{"syncKey", 1}}}}};
  EXPECT_EQ(sync(Json::array({bad}))["comments"], 0);
  // Written straight into the settings, past saveFeishuConfig, so the sync itself has to notice
  // the bad value. The token is the same as kToken, which leaves the table id as the fault.
  with_db([](db::Conn& c) {
    db::set(c, "feishu_config", R"({"mode":"cli","baseToken":"bascnAbc123XYZ","assetTableId":"tblAbcde"})");
  });
  EXPECT_EQ(failure("syncFeishu", {{"items", Json::array({item("a")})}}), "飞书多维表格配置无效");
  // PATH and HOME both point to a folder without the tool, so neither the search path nor a place
  // under the home folder can supply it.
  ScopedEnv none("PATH", fake.dir().string());
  ScopedEnv home("HOME", fake.dir().string());
  run("saveFeishuConfig", {{"mode", "cli"}, {"baseToken", kToken}, {"assetTableId", "tblAssets1"}});
  EXPECT_EQ(failure("syncFeishu", {{"items", Json::array({item("a")})}}),
            "未找到飞书 CLI（lark-cli），请先安装登录或切换至 HTTPS 模式");
}

TEST(CliBody, ShortenedForTheCommandLine) {
  // Makes a body whose dump is exactly `size` bytes: it measures the body with an empty pad, then
  // adds one ASCII byte for each one lacking. `size` must not be below the measured length, or the
  // subtraction wraps around.
  auto body = [](std::size_t size, const std::string& field, std::size_t field_size) {
    Json b = {{"fields", {{field, std::string(field_size, 'a')}, {"pad", ""}}}};
    std::size_t now = base::dump_json(b).size();
    b["fields"]["pad"] = std::string(size - now, 'p');
    return b;
  };
  // 28,001 bytes with a 600-byte longest field: one pass keeps 400 bytes.
  Json one = body(28'001, "作品正文", 600);
  // Dropping 200 bytes and adding the 3-byte ellipsis gives 27,804, which is under the limit, so
  // there is no second pass. The pad is far longer, yet it is not a field that gets shortened.
  Json shortened = base::parse_json(feishu::shorten_for_cli(one));
  EXPECT_EQ(shortened["fields"]["作品正文"], std::string(400, 'a') + "…");
  // Short fields are left alone, whatever the size.
  EXPECT_EQ(feishu::shorten_for_cli(body(29'500, "评论内容", 200)).size(), 29'500u);
  // Exactly 28,000 bytes is still within the limit, so even a 9,000-byte field stays whole.
  EXPECT_EQ(feishu::shorten_for_cli(body(28'000, "评论内容", 9'000)).size(), 28'000u);
  // A cut never splits a character.
  Json cjk = {{"fields", {{"原始逐字稿/OCR", std::string()}, {"pad", std::string(27'000, 'p')}}}};
  // 700 characters of 3 bytes each are 2,100 bytes, which with the pad go past 28,000. A cut at a
  // byte count that is not a multiple of 3 would land inside a character.
  for (int i = 0; i < 700; ++i) cjk["fields"]["原始逐字稿/OCR"] = cjk["fields"]["原始逐字稿/OCR"].get<std::string>() + "字";
  std::string text = feishu::shorten_for_cli(cjk);
  EXPECT_LE(text.size(), 28'000u);
  EXPECT_TRUE(base::valid_utf8(text));
}

}  // namespace
