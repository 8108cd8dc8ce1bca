// The housekeeping operations through the headless runner, with its scripted
// dialog and its printing opener, as end-to-end checks drive them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/process.h"
#include "support/files.h"
#include "update/check.h"

namespace {

namespace fs = std::filesystem;
using base::Json;

struct Answer {
  int status;
  std::string out, err;
};

class OpsRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    runner = fs::path(MARROWLAKE_BINARY_DIR) / "marrowlake-ops";
    if (!fs::exists(runner)) GTEST_SKIP() << "marrowlake-ops is not built";
    std::string pattern = (fs::temp_directory_path() / "marrowlake-runner-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    dir = fs::canonical(pattern);
    data = dir / "data";
  }
  void TearDown() override {
    if (!dir.empty()) fs::remove_all(dir);
  }

  // Runs one operation; dialog: a path to answer every dialog with, or
  // nullopt to cancel it.
  Answer op(const std::string& name, const Json& args = Json::object(),
            std::optional<fs::path> dialog = std::nullopt) {
    base::ProcessSpec command;
    command.program = runner;
    if (dialog) command.args = {"--dialog", dialog->string()};
    else command.args = {"--dialog-cancel"};
    command.args.insert(command.args.end(), {data.string(), name, args.dump()});
    command.timeout = std::chrono::seconds(60);
    command.max_stdout = command.max_stderr = 1 << 16;
    auto result = base::run_process(command);
    return {result.exit_code.value_or(-1), result.out, result.err};
  }
  Json ok(const std::string& name, const Json& args = Json::object(),
          std::optional<fs::path> dialog = std::nullopt) {
    auto answer = op(name, args, dialog);
    EXPECT_EQ(answer.status, 0) << name << ": " << answer.err;
    return answer.status == 0 ? base::parse_json(answer.out) : Json();
  }

  fs::path runner, dir, data;
};

TEST_F(OpsRunner, EveryHousekeepingOperationRunsThroughTheDispatcher) {
  fs::create_directories(dir / "out");
  std::ofstream(dir / "clip.mp4", std::ios::binary) << "video bytes";
  std::string asset = ok("import", Json::object(), dir / "clip.mp4")["id"].get<std::string>();

  // Library rows.
  std::string persona = ok("savePersona", {{"persona", {{"name", "品牌"}}}}).get<std::string>();
  EXPECT_EQ(ok("deletePersona", {{"id", persona}}), nullptr);
  EXPECT_EQ(ok("glossary", {{"wrong", "抖因"}, {"right", "抖音"}}), nullptr);
  EXPECT_EQ(ok("saveAnalysis", {{"assetId", asset}, {"kind", "breakdown"}, {"content", "拆解"}}), nullptr);
  EXPECT_EQ(ok("unbindCreatorAccount", {{"id", "none"}}), nullptr);
  auto snapshot = ok("snapshot");
  EXPECT_EQ(snapshot["glossary"], Json::array({{{"wrong", "抖因"}, {"right", "抖音"}}}));
  EXPECT_EQ(snapshot["personas"], Json::array());

  // Files to places the dialog names.
  EXPECT_EQ(ok("saveExport", {{"base64", "aGVsbG8="}}), nullptr);
  EXPECT_EQ(ok("saveExport", {{"base64", "aGVsbG8="}}, dir / "out" / "export.zip"), (dir / "out" / "export.zip").string());
  EXPECT_EQ(ok("saveOriginal", {{"assetId", asset}}, dir / "out" / "copy.mp4"), (dir / "out" / "copy.mp4").string());
  EXPECT_EQ(testsupport::read_file(dir / "out" / "copy.mp4"), "video bytes");

  // Folders and the opener (which prints instead of opening).
  auto revealed = op("revealOriginal", {{"assetId", asset}});
  EXPECT_EQ(revealed.status, 0) << revealed.err;
  EXPECT_EQ(revealed.err, "reveal " + base::parse_json(revealed.out).get<std::string>() + "\n");

  fs::create_directories(dir / "picked");
  std::string media = (dir / "picked" / "Marrowlake-Media").string();
  EXPECT_EQ(ok("cachePick", Json::object(), dir / "picked"), media);
  EXPECT_EQ(op("openCache").err, "open " + media + "\n");

  fs::create_directories(dir / "hot");
  ok("hotFolderPick", Json::object(), dir / "hot");
  EXPECT_EQ(op("openHotFolder").err, "open " + (dir / "hot").string() + "\n");

  auto extension = op("openBundledExtension");
  EXPECT_EQ(extension.err, "open " + (data / "app-data" / "Chrome-Extension").string() + "\n");
  EXPECT_TRUE(fs::is_regular_file(data / "app-data" / "Chrome-Extension" / "manifest.json"));

  // Web pages.
  EXPECT_EQ(op("openCreatorProfile", {{"platform", "douyin"}, {"authorId", "abc_1"}}).err,
            "open https://www.douyin.com/user/abc_1\n");
  auto local_page = op("openOriginalPage", {{"assetId", asset}});
  EXPECT_EQ(local_page.status, 1);
  EXPECT_EQ(local_page.err, "无可打开的安全作品链接\n");
  const auto& hosts = update::DownloadHosts::builtin();
  ASSERT_FALSE(hosts.exact.empty());
  EXPECT_EQ(op("openUpdateUrl", {{"url", "https://" + hosts.exact.front() + "/download"}}).err,
            "open https://" + hosts.exact.front() + "/download\n");
  // The built-in releases API is the packager's to set; whatever it answers
  // here, the operation ends with a result or a message.
  auto update = op("checkUpdate");
  EXPECT_TRUE(update.status == 0 || (update.status == 1 && !update.err.empty())) << update.err;
}

// Each run of the runner closes the library cleanly, so the next one need
// not read the file through; a file damaged in between is still refused,
// named, and left as it is. So is one whose run never closed it.
TEST_F(OpsRunner, RunsCloseTheLibraryAndDamageBetweenRunsIsStillRefused) {
  const fs::path file = data / "marrowlake.sqlite3";
  const fs::path record = data / "marrowlake.sqlite3-closed";
  for (int i = 0; i < 40; ++i) ok("glossary", {{"wrong", "错" + std::to_string(i)}, {"right", std::string(300, 'x')}});
  EXPECT_TRUE(fs::exists(record));
  EXPECT_EQ(op("noSuchOperation").status, 1);  // a failed operation closes it too
  EXPECT_TRUE(fs::exists(record));
  const auto written = ok("snapshot", {{"since", ""}});
  EXPECT_EQ(written["glossary"].size(), 40u);
  EXPECT_TRUE(fs::exists(record));

  struct Case {
    const char* name;
    bool remove_record;  // as after a run that was killed
  };
  const std::string pristine = testsupport::read_file(file);
  ASSERT_GT(pristine.size(), 6u * 4096);
  for (Case c : {Case{"after a clean close", false}, Case{"after a killed run", true}}) {
    {
      std::ofstream damage(file, std::ios::binary | std::ios::in | std::ios::out);
      damage.seekp(4096);
      damage << std::string(4 * 4096, '\x5a');
    }
    if (c.remove_record) fs::remove(record);
    const std::string damaged = testsupport::read_file(file);
    auto refused = op("snapshot");
    EXPECT_EQ(refused.status, 1) << c.name;
    EXPECT_NE(refused.err.find(file.string()), std::string::npos) << c.name << ": " << refused.err;
    EXPECT_EQ(testsupport::read_file(file), damaged) << c.name;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << pristine;  // restored from a backup
    EXPECT_EQ(ok("snapshot")["glossary"].size(), 40u) << c.name;
  }
}

// A single operation's snapshot checks no files (its process keeps nothing
// for later requests) and answers exactly what a long-running one does.
TEST_F(OpsRunner, ASingleSnapshotAnswersAsALongRunningProcessDoes) {
  std::ofstream(dir / "clip.mp4", std::ios::binary) << "video bytes";
  ok("import", Json::object(), dir / "clip.mp4");
  ok("glossary", {{"wrong", "抖因"}, {"right", "抖音"}});
  auto single = ok("snapshot", {{"since", ""}});
  base::ProcessSpec command;
  command.program = "/bin/sh";
  command.args = {"-c", "printf 'snapshot {\"since\":\"\"}\\n' | \"$0\" \"$1\" -", runner.string(), data.string()};
  command.timeout = std::chrono::seconds(60);
  command.max_stdout = command.max_stderr = 1 << 20;
  auto result = base::run_process(command);
  ASSERT_EQ(result.exit_code.value_or(-1), 0) << result.err;
  ASSERT_EQ(result.out.rfind("snapshot ", 0), 0u) << result.out;
  auto scripted = base::parse_json(result.out.substr(9));
  ASSERT_EQ(single["assets"].size(), 1u);
  EXPECT_FALSE(single["assets"][0]["mediaLocalPath"].get<std::string>().empty());
  single.erase("version");
  scripted.erase("version");
  EXPECT_EQ(single, scripted);
}

// An answer that cannot be written out is a failed run, and the library is
// still closed cleanly.
TEST_F(OpsRunner, AnAnswerThatCannotBeWrittenFailsTheRun) {
  ok("glossary", {{"wrong", "抖因"}, {"right", "抖音"}});
  base::ProcessSpec command;
  command.program = "/bin/sh";
  command.args = {"-c", "exec \"$0\" \"$@\" > /dev/full", runner.string(), data.string(), "snapshot"};
  command.timeout = std::chrono::seconds(60);
  command.max_stdout = command.max_stderr = 1 << 16;
  auto result = base::run_process(command);
  EXPECT_EQ(result.exit_code.value_or(-1), 1);
  EXPECT_NE(result.err.find("writing the answer"), std::string::npos) << result.err;
  EXPECT_TRUE(fs::exists(data / "marrowlake.sqlite3-closed"));
  EXPECT_EQ(ok("snapshot")["glossary"].size(), 1u);
}

}  // namespace
