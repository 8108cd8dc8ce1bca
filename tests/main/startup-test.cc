// The program's start on a library that is not simply there and whole: one
// another program wrote while it was open, one lost while its media stayed,
// and one on a disk that is full or cannot be written.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/uuid.h"
#include "db/library.h"
#include "db/settings.h"
#include "main/startup.h"
#include "support/failure.h"
#include "support/files.h"
#include "support/small_disk.h"

namespace {

namespace fs = std::filesystem;
using testsupport::failure_of;

class StartUp : public ::testing::Test {
 protected:
  static app::Started start(const fs::path& data) { return app::start_library(data, app::BridgePorts::None); }

  template <typename F>
  static auto with_db(app::Started& started, F&& f) {
    auto guard = started.app->db();
    return f(*guard);
  }

  static std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
  }

  testlib::TempDir temp;
  const fs::path& dir = temp.path();
};

// Rows another program writes while the library is open were never seen by
// this program's checks: the next start reads the library through for them
// even though this program closed it cleanly.
TEST_F(StartUp, WhatAnotherProgramWroteWhileTheLibraryWasOpenIsRepairedAtTheNextStart) {
  const char* now = "2026-01-01T00:00:00+00:00";
  struct Case {
    const char* name;
    std::function<void(db::Conn&)> write;  // by another connection while the program runs
    const char* repaired;                  // counts 1 once the next start repaired it
    bool own_write_after;                  // the program itself writes afterwards
  };
  const Case cases[] = {
      {"an asset inserted without its search row",
       [&](db::Conn& other) {
         other.run("INSERT INTO collections(id,name,created_at,updated_at) VALUES('other','other',?,?)", now, now);
         other.run("INSERT INTO assets(id,collection_id,platform,work_id,content_type,source_scene,capture_layer,url,"
                   "title,created_at,updated_at) VALUES('other-asset','other','douyin','7001','video','like',"
                   "'L1_PASSIVE_INTERCEPT','','三分钟学会红烧肉',?,?)",
                   now, now);
       },
       "SELECT count(*) FROM assets_fts WHERE asset_id='other-asset'", false},
      {"an orphan media row",
       [&](db::Conn& other) { other.run("INSERT INTO media VALUES('douyin','7002',0,'/elsewhere/original.mp4')"); },
       "SELECT count(*) FROM assets WHERE work_id='7002'", false},
      {"an orphan media row, then a write of the program's own",
       [&](db::Conn& other) { other.run("INSERT INTO media VALUES('douyin','7003',0,'/elsewhere/another.mp4')"); },
       "SELECT count(*) FROM assets WHERE work_id='7003'", true},
  };
  const fs::path data = dir / "data";
  for (const auto& c : cases) {
    auto started = start(data);
    {
      db::Conn other = db::Conn::open((data / "marrowlake.sqlite3").string());
      c.write(other);
    }
    if (c.own_write_after) with_db(started, [](db::Conn& conn) { db::set(conn, "own", "write"); });
    EXPECT_EQ(with_db(started, [&](db::Conn& conn) { return conn.one(c.repaired).integer(0); }), 0) << c.name;
    app::close_library(*started.app);
    started = {};

    auto again = start(data);
    EXPECT_EQ(with_db(again, [&](db::Conn& conn) { return conn.one(c.repaired).integer(0); }), 1) << c.name;
    app::close_library(*again.app);
  }
}

// A library that is missing beside a media folder holding media is refused
// with nothing made in its place, and the message says what to do; once the
// media folder is moved aside, the program starts afresh.
TEST_F(StartUp, AMissingLibraryBesideMediaIsRefusedWithNothingLeftBehind) {
  const fs::path data = dir / "data";
  fs::create_directories(data / "media");
  std::ofstream(data / "media" / (base::uid() + ".mp4")) << "a kept original";
  const auto before = names_in(data);

  const std::string failure = failure_of([&] { start(data); });
  EXPECT_NE(failure.find((data / "marrowlake.sqlite3").string()), std::string::npos) << failure;
  EXPECT_NE(failure.find((data / "media").string()), std::string::npos) << failure;
  // What to do: restore the library, or move the media folder aside.
  EXPECT_NE(failure.find("从备份恢复"), std::string::npos) << failure;
  EXPECT_NE(failure.find("移到别处"), std::string::npos) << failure;
  EXPECT_EQ(names_in(data), before);
  // The refusal stands at every start while the media is there.
  EXPECT_EQ(failure_of([&] { start(data); }), failure);
  EXPECT_EQ(names_in(data), before);

  fs::rename(data / "media", dir / "media-aside");
  auto started = start(data);
  EXPECT_TRUE(fs::exists(data / "marrowlake.sqlite3"));
  app::close_library(*started.app);
}

// A disk that is full or cannot be written is no damage: the start says what
// it is and names the file, changes nothing, and never advises a backup;
// once the disk is usable again the library starts as it was.
TEST_F(StartUp, ADiskThatCannotBeWrittenIsReportedAsSuchAndNotAsDamage) {
  testsupport::SmallDisk disk(4 << 20);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small file system is not permitted here";
  enum class Fault { Full, ReadOnly };
  struct Case {
    const char* name;
    Fault fault;
    bool library;      // a library was there before
    bool clean_close;  // and the last run closed it cleanly
    std::vector<std::string> says;
  };
  const std::vector<Case> cases = {
      {"full, after a clean close", Fault::Full, true, true, {"磁盘已满", "No space left on device"}},
      {"full, after a run that did not close", Fault::Full, true, false, {"磁盘已满", "No space left on device"}},
      {"full, no library yet", Fault::Full, false, false, {"磁盘已满"}},
      {"read-only, after a clean close", Fault::ReadOnly, true, true, {"没有读写", "Read-only file system"}},
      {"read-only, after a run that did not close", Fault::ReadOnly, true, false,
       {"没有读写", "Read-only file system"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path data = disk.path() / std::to_string(++n) / "data";
    const fs::path file = data / "marrowlake.sqlite3";
    fs::create_directories(data);
    if (c.library) {
      auto started = start(data);
      with_db(started, [](db::Conn& conn) { db::set(conn, "kept", "yes"); });
      app::close_library(*started.app);
      if (!c.clean_close) fs::remove(data / "marrowlake.sqlite3-closed");
    }
    const std::string bytes = testsupport::read_file(file);

    ASSERT_TRUE(c.fault == Fault::Full ? disk.fill() : disk.read_only(true)) << c.name;
    for (int attempt = 0; attempt < 2; ++attempt) {
      const std::string failure = failure_of([&] { start(data); });
      EXPECT_NE(failure.find(file.string()), std::string::npos) << c.name << ": " << failure;
      for (const auto& text : c.says) EXPECT_NE(failure.find(text), std::string::npos) << c.name << ": " << failure;
      EXPECT_EQ(failure.find("损坏"), std::string::npos) << c.name << ": " << failure;
      EXPECT_EQ(failure.find("请从备份恢复"), std::string::npos) << c.name << ": " << failure;
    }
    if (c.fault == Fault::Full) {
      disk.free_space();
    } else {
      ASSERT_TRUE(disk.read_only(false)) << c.name;
    }
    if (c.library) {
      EXPECT_EQ(testsupport::read_file(file), bytes) << c.name;
    }

    auto started = start(data);
    EXPECT_EQ(with_db(started, [](db::Conn& conn) { return conn.one("PRAGMA quick_check").text(0); }), "ok") << c.name;
    if (c.library) {
      EXPECT_EQ(with_db(started, [](db::Conn& conn) { return db::setting(conn, "kept"); }), "yes") << c.name;
    }
    app::close_library(*started.app);
  }
}

}  // namespace
