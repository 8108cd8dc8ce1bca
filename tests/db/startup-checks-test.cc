// What start-up refuses, and what an interrupted run left that it clears away:
// a damaged library file, a library lost while its media stayed, temporary
// media files, and placed files that never got their row. A library closed
// cleanly and untouched since is not read through again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/uuid.h"
#include "db/settings.h"
#include "library.h"
#include "media/managed.h"
#include "support/failure.h"

namespace {

using testlib::Library;
using testlib::write_file;
using testsupport::failure_of;
namespace fs = std::filesystem;

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Fills the library with enough rows to span many pages.
void fill(db::Conn& conn) {
  db::Tx tx(conn);
  for (int i = 0; i < 400; ++i) {
    conn.run("INSERT INTO settings VALUES(?,?)", "filler:" + std::to_string(i), std::string(200, 'x'));
  }
  tx.commit();
}

void overwrite(const fs::path& file, off_t at, std::size_t size) {
  int fd = ::open(file.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  std::string garbage(size, '\0');
  for (std::size_t i = 0; i < size; ++i) garbage[i] = static_cast<char>((i * 7919 + 13) & 0xff);
  ASSERT_EQ(::pwrite(fd, garbage.data(), size, at), static_cast<ssize_t>(size));
  ::close(fd);
}

TEST_F(Library, ADamagedLibraryIsRefusedAndLeftAsItIs) {
  fill(conn);
  conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  const fs::path file = dir.path() / "marrowlake.sqlite3";
  conn = db::Conn();

  struct Case {
    const char* name;
    off_t at;
    std::size_t size;
  };
  const auto size = static_cast<off_t>(fs::file_size(file));
  const std::string pristine = file_bytes(file);
  for (Case c : {Case{"8 KiB in the middle", size / 2, 8192}, Case{"pages 2 to 5", 4096, 4 * 4096}}) {
    write_file(file, pristine);
    overwrite(file, c.at, c.size);
    const std::string damaged = file_bytes(file);
    db::Conn damaged_conn = db::Conn::open(file.string());
    std::string failure = failure_of([&] { db::init(damaged_conn, media_dir()); });
    EXPECT_NE(failure.find(file.string()), std::string::npos) << c.name << ": " << failure;
    damaged_conn = db::Conn();
    EXPECT_EQ(file_bytes(file), damaged) << c.name;
  }
}

// After a clean close the next start trusts the file only while nothing has
// touched it since; every other way the last run may have ended, or anything
// done to the file in between, brings the whole-file check back.
TEST_F(Library, OnlyAnUntouchedCleanlyClosedLibrarySkipsTheQuickCheck) {
  fill(conn);
  const fs::path file = dir.path() / "marrowlake.sqlite3";
  const fs::path record = dir.path() / "marrowlake.sqlite3-closed";
  struct Case {
    const char* name;
    bool clean_close;
    std::function<void()> after;  // what happens to the file before the next start
    db::Integrity expected;
    bool refused;
  };
  const Case cases[] = {
      {"closed cleanly, untouched", true, [] {}, db::Integrity::ClosedCleanly, false},
      {"written by another program since", true,
       [&] {
         db::Conn other = db::Conn::open(file.string());
         other.run("INSERT INTO settings VALUES('other','x')");
       },
       db::Integrity::Unknown, false},
      {"still open elsewhere or ended without closing (a log holding writes beside it)", true,
       [&] { write_file(dir.path() / "marrowlake.sqlite3-wal", "frames of writes"); }, db::Integrity::Unknown, false},
      {"open elsewhere with nothing written (an empty log beside it)", true,
       [&] { write_file(dir.path() / "marrowlake.sqlite3-wal", ""); }, db::Integrity::ClosedCleanly, false},
      {"an unreadable record", true, [&] { write_file(record, "not a record"); }, db::Integrity::Unknown, false},
      {"ended without a clean close", false, [] {}, db::Integrity::Unknown, false},
      {"pages 2 to 5 damaged after a clean close", true, [&] { overwrite(file, 4096, 4 * 4096); },
       db::Integrity::Unknown, true},
      {"garbage in the middle after a clean close", true,
       [&] { overwrite(file, static_cast<off_t>(fs::file_size(file)) / 2, 8192); }, db::Integrity::Unknown, true},
  };
  for (const auto& c : cases) {
    if (c.clean_close) {
      ASSERT_TRUE(db::close_cleanly(conn)) << c.name;
    } else {
      conn = db::Conn();
    }
    const std::string closed = file_bytes(file);
    c.after();
    const std::string before = file_bytes(file);
    const auto integrity = db::take_close_record(file);
    EXPECT_EQ(integrity, c.expected) << c.name;
    // The record vouches for one start only.
    EXPECT_FALSE(fs::exists(record)) << c.name;
    fs::remove(dir.path() / "marrowlake.sqlite3-wal");

    conn = db::Conn::open(file.string());
    bool checked = false;
    std::string failure = failure_of([&] { checked = db::init(conn, media_dir(), integrity); });
    if (c.refused) {
      EXPECT_NE(failure.find(file.string()), std::string::npos) << c.name << ": " << failure;
      conn = db::Conn();
      EXPECT_EQ(file_bytes(file), before) << c.name;
      write_file(file, closed);  // restored from a backup
      conn = db::Conn::open(file.string());
      db::init(conn, media_dir());
      continue;
    }
    EXPECT_EQ(failure, testsupport::kNoFailure) << c.name;
    EXPECT_EQ(checked, c.expected == db::Integrity::Unknown) << c.name;
  }
}

// The schema as sqlite_schema lists it.
std::vector<std::string> schema_of(db::Conn& conn) {
  std::vector<std::string> rows;
  auto stmt = conn.prepare("SELECT type||' '||name||' '||coalesce(sql,'') FROM sqlite_schema ORDER BY type,name");
  while (stmt.step()) rows.push_back(stmt.text(0));
  return rows;
}

TEST_F(Library, AStartRemakesTheSchemaOnlyWhenItDiffers) {
  const char* now = "2026-01-01T00:00:00+00:00";
  conn.run("INSERT INTO collections(id,name,created_at,updated_at) VALUES('c','c',?,?)", now, now);
  conn.run(
      "INSERT INTO assets(id,collection_id,platform,work_id,content_type,source_scene,capture_layer,url,"
      "created_at,updated_at) VALUES('a','c','douyin','a','video','like','L1_PASSIVE_INTERCEPT','',?,?)",
      now, now);
  const auto made = schema_of(conn);
  const fs::path file = dir.path() / "marrowlake.sqlite3";
  struct Case {
    const char* name;
    const char* change;  // run by another program before the start
    bool remade;
  };
  const Case cases[] = {
      {"as the last start left it", "", false},
      {"a trigger dropped", "DROP TRIGGER delete_asset_children", true},
      {"a trigger changed",
       "DROP TRIGGER delete_unshared_media; CREATE TRIGGER delete_unshared_media AFTER DELETE ON assets BEGIN "
       "SELECT 1; END",
       true},
      {"a view dropped", "DROP VIEW asset_documents", true},
      {"an index dropped", "DROP INDEX idx_segments_asset", true},
      {"left by another build", "PRAGMA user_version = 12345", true},
      {"journal mode changed", "PRAGMA journal_mode = DELETE", false},
  };
  for (const auto& c : cases) {
    conn = db::Conn();
    {
      db::Conn other = db::Conn::open(file.string());
      other.exec(c.change);
    }
    db::Conn probe = db::Conn::open(file.string());
    const auto version_before = probe.one("PRAGMA schema_version").integer(0);
    probe.run("INSERT OR REPLACE INTO jobs(id,asset_id,job_type,idempotency_key,status,created_at,updated_at) "
              "VALUES('j','a','asr_cloud','k','running',?,?)",
              now, now);
    probe = db::Conn();

    reopen();
    EXPECT_EQ(schema_of(conn), made) << c.name;
    EXPECT_EQ(conn.one("PRAGMA schema_version").integer(0) != version_before, c.remade) << c.name;
    EXPECT_EQ(text("PRAGMA journal_mode"), "wal") << c.name;
    EXPECT_EQ(count("PRAGMA foreign_keys"), 1) << c.name;
    // Jobs a run left running go back to the queue either way.
    EXPECT_EQ(text("SELECT status FROM jobs WHERE id='j'"), "queued") << c.name;
  }
}

TEST_F(Library, AnEmptyLibraryBesideMediaIsRefused) {
  managed_file("mp4", "a kept original");
  const fs::path file = dir.path() / "marrowlake.sqlite3";
  conn = db::Conn();
  fs::remove(dir.path() / "marrowlake.sqlite3-wal");
  fs::remove(dir.path() / "marrowlake.sqlite3-shm");
  write_file(file, "");  // emptied behind the program's back

  db::Conn empty = db::Conn::open(file.string());
  std::string failure = failure_of([&] { db::init(empty, media_dir()); });
  EXPECT_NE(failure.find(file.string()), std::string::npos) << failure;
  EXPECT_NE(failure.find(media_dir().string()), std::string::npos) << failure;
  empty = db::Conn();
  EXPECT_EQ(fs::file_size(file), 0u);

  // A new library beside a media folder that holds no media starts.
  fs::remove_all(media_dir());
  fs::create_directories(media_dir());
  write_file(media_dir() / "notes.txt", "the user's own");
  db::Conn fresh = db::Conn::open(file.string());
  EXPECT_NO_THROW(db::init(fresh, media_dir()));
}

TEST_F(Library, StartUpClearsWhatAnInterruptedRunLeft) {
  fs::path kept = managed_file("mp4", "recorded");
  conn.run("INSERT INTO media VALUES('douyin','1',0,?)", kept.string());
  const fs::path media = fs::canonical(media_dir());
  const std::string uuid = base::uid();
  // Temporary files of every writer, and look-alikes that are not theirs.
  for (std::string name : {uuid + ".part", base::uid() + "-1500.jpg", base::uid() + "-+20.jpg"}) {
    write_file(media / name, "partial");
  }
  std::vector<std::string> untouched = {"notes.part", uuid + ".part.txt", base::uid() + "-x.jpg",
                                        base::uid() + ".jpg", "ABC-1.jpg"};
  for (const auto& name : untouched) write_file(media / name, "other");
  fs::create_directory(media / (base::uid() + ".part"));  // not a regular file
  // A placed file whose row never committed is still queued.
  media::Staged staged(media, "mp4");
  staged.write("orphan", 6);
  fs::path orphan = staged.place(conn);
  ASSERT_TRUE(fs::exists(orphan));

  reopen();
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(media)) left.insert(entry.path().filename().string());
  std::set<std::string> expected(untouched.begin(), untouched.end());
  expected.insert(kept.filename().string());
  for (const auto& name : left) {
    if (fs::is_directory(media / name)) expected.insert(name);
  }
  EXPECT_EQ(left, expected);
  EXPECT_EQ(file_bytes(kept), "recorded");
}

}  // namespace
