// Settings, the media folder and the clean-up of queued files.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>

#include "base/error.h"
#include "db/assets.h"
#include "db/settings.h"
#include "library.h"
#include "support/failure.h"

namespace {

using testlib::Library;
namespace fs = std::filesystem;

using testsupport::failure_of;
using testsupport::kNoFailure;

// A key that was never set reads as nullopt, while a stored empty string reads as "", so callers
// can tell the two apart. Setting a key again replaces its value and leaves one row.
TEST_F(Library, SettingAndSet) {
  EXPECT_EQ(db::setting(conn, "autoDelete"), std::nullopt);
  db::set(conn, "autoDelete", "false");
  db::set(conn, "autoDelete", "true");
  EXPECT_EQ(db::setting(conn, "autoDelete"), "true");
  db::set(conn, "empty", "");
  EXPECT_EQ(db::setting(conn, "empty"), "");
  EXPECT_EQ(count("SELECT count(*) FROM settings WHERE key='autoDelete'"), 1);
}

TEST_F(Library, SetCacheRefusesOverlapWithTheHotFolder) {
  fs::path hot = dir.path() / "hot";
  fs::create_directories(hot / "inner");
  db::set(conn, "hotFolder", hot.string());
  // The dereference needs a "cache" value to be present already when the test body starts.
  std::string cache_before = *db::setting(conn, "cache");
  fs::create_directories(dir.path() / "link-target");
  fs::create_directory_symlink(hot, dir.path() / "hot-link");
  // Overlap counts in both directions and after links are resolved: the hot folder itself, a
  // folder inside it, one inside it that does not exist yet, its parent, and a link that leads to
  // it.
  for (const fs::path& folder : {hot, hot / "inner", hot / "new" / "deeper", dir.path(), dir.path() / "hot-link"}) {
    EXPECT_EQ(failure_of([&] { db::set_cache(conn, folder); }), "媒体缓存目录不能与视频号热目录重叠") << folder;
  }
  EXPECT_EQ(db::setting(conn, "cache"), cache_before);
  // The single row was there before the loop, so a refused folder must not be registered either.
  EXPECT_EQ(count("SELECT count(*) FROM cache_roots"), 1);

  // A sibling whose name merely starts like the hot folder is fine.
  db::set_cache(conn, dir.path() / "hot2");
  EXPECT_EQ(db::setting(conn, "cache"), (dir.path() / "hot2").string());
}

TEST_F(Library, SetCacheRegistersEveryFolder) {
  fs::path gone = dir.path() / "gone-hot";
  db::set(conn, "hotFolder", gone.string());  // no longer exists: no overlap test
  // None of these folders exists yet, and the ".." means the text given differs from the path
  // expected in the settings.
  fs::path chosen = dir.path() / "a" / ".." / "picked" / "Marrowlake-Media";
  db::set_cache(conn, chosen);
  db::set_cache(conn, chosen);
  // fs::canonical throws for a missing path, so this has to follow set_cache, which creates the
  // folder.
  std::string canonical = fs::canonical(chosen).string();
  EXPECT_EQ(db::setting(conn, "cache"), canonical);
  // Two rows are the initial folder plus the chosen one; the repeated call adds none.
  EXPECT_EQ(count("SELECT count(*) FROM cache_roots"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM cache_roots WHERE path='" + canonical + "'"), 1);
}

TEST_F(Library, SetCacheRefusesNonUtf8Paths) {
  // The bytes 0xff and 0xfe never occur in UTF-8, yet Linux accepts them in a file name.
  fs::path bad = dir.path() / std::string("m\xff\xfe");
  EXPECT_EQ(failure_of([&] { db::set_cache(conn, bad); }), "媒体缓存目录路径不是有效的 UTF-8 文本");
  // The refusal has to come before the folder is created.
  EXPECT_FALSE(fs::exists(bad));
  // A UTF-8 name that resolves to a non-UTF-8 folder.
  fs::create_directories(bad);
  fs::create_directory_symlink(bad, dir.path() / "plain");
  EXPECT_EQ(failure_of([&] { db::set_cache(conn, dir.path() / "plain"); }), "媒体缓存目录路径不是有效的 UTF-8 文本");
  EXPECT_EQ(count("SELECT count(*) FROM cache_roots"), 1);
  EXPECT_EQ(db::setting(conn, "cache"), fs::canonical(media_dir()).string());
}

TEST_F(Library, SetCacheReportsOsErrors) {
  testlib::write_file(dir.path() / "file");
  // A regular file cannot have a folder below it, so creating one fails. Any failure text passes
  // here.
  EXPECT_NE(failure_of([&] { db::set_cache(conn, dir.path() / "file" / "sub"); }), kNoFailure);
  EXPECT_EQ(count("SELECT count(*) FROM cache_roots"), 1);
}

class CleanUp : public Library {
 protected:
  void queue(const std::string& path) { conn.run("INSERT INTO pending_file_cleanup VALUES(?)", path); }
  std::int64_t queued() { return count("SELECT count(*) FROM pending_file_cleanup"); }
};

// Leaving the queue and being deleted are separate outcomes: eight paths are queued and all eight
// rows go, but only one file is removed.
TEST_F(CleanUp, DeletesOnlyUnreferencedManagedFiles) {
  auto unreferenced = managed_file("mp4");
  auto shown = managed_file("jpg");
  auto cover = managed_file("png");
  auto upper = managed_file("mp3");
  fs::path outside_dir = dir.path() / "elsewhere";
  fs::create_directories(outside_dir);
  // The name has the managed form, so only the location keeps this file from being deleted.
  fs::path outside = outside_dir / (testlib::Library::random_name() + ".mp4");
  testlib::write_file(outside);
  fs::path not_managed = media_dir() / "notes.mp4";
  testlib::write_file(not_managed);
  fs::path upper_uuid = media_dir() / (testlib::Library::random_name() + ".MP4");
  testlib::write_file(upper_uuid);

  // The asset must exist before the UPDATE below, which would otherwise match no row and leave the
  // mp3 unreferenced without any error.
  db::asset(conn, testlib::asset_input("a", "c", "w"));
  conn.run("INSERT INTO media VALUES('douyin','w',0,?)", shown.string());
  conn.run("INSERT INTO cached_covers VALUES('a',?)", cover.string());
  conn.run("UPDATE assets SET audio_local_path=? WHERE id='a'", upper.string());

  std::string upper_text = upper.string();
  std::transform(upper_text.begin(), upper_text.end(), upper_text.begin(), ::toupper);
  for (const fs::path& p : {unreferenced, shown, cover, outside, not_managed, upper_uuid}) queue(p.string());
  queue(upper_text);  // the same file in other letter case: still referenced
  queue((media_dir() / (testlib::Library::random_name() + ".mp4")).string());  // never existed

  db::clean_files(conn);
  EXPECT_EQ(queued(), 0);
  EXPECT_FALSE(fs::exists(unreferenced));
  for (const fs::path& p : {shown, cover, upper, outside, not_managed, upper_uuid}) EXPECT_TRUE(fs::exists(p)) << p;
}

TEST_F(CleanUp, LeavesLinksAndFoldersAlone) {
  auto victim = dir.path() / "victim.txt";
  testlib::write_file(victim);
  fs::create_directories(media_dir());
  // The random name and the resolved folder make the path look managed, so what spares the entry
  // is that it is not a regular file.
  fs::path link = fs::canonical(media_dir()) / (testlib::Library::random_name() + ".mp4");
  fs::create_symlink(victim, link);
  fs::path folder = fs::canonical(media_dir()) / (testlib::Library::random_name() + ".mp4");
  fs::create_directory(folder);
  queue(link.string());
  queue(folder.string());
  db::clean_files(conn);
  EXPECT_EQ(queued(), 0);
  EXPECT_TRUE(fs::exists(victim));
  // is_symlink looks at the link itself, whereas exists would follow it to the victim.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_directory(folder));
}

// Makes a folder refuse deletions of its entries for as long as it lives.
class Undeletable {
 public:
  explicit Undeletable(const fs::path& folder) : folder_(folder) {
    // Root ignores permission bits, so taking away write permission stops deletions only for other
    // users. Root needs the immutable flag, which not every file system or container allows; ok()
    // then stays false.
    if (geteuid() != 0) {
      fs::permissions(folder_, fs::perms::owner_read | fs::perms::owner_exec);
      ok_ = true;
      return;
    }
    fd_ = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY);
    int flags = 0;
    if (fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      // The other flags are kept: 0x80000 becomes 0x80010 here, and the mask in the destructor
      // turns it back into 0x80000.
      flags |= FS_IMMUTABLE_FL;
      ok_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
    }
  }
  ~Undeletable() {
    // An open descriptor means the flag route was taken. The flag must be cleared before the
    // folder's entries can be deleted again.
    if (fd_ >= 0) {
      int flags = 0;
      if (::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
        flags &= ~FS_IMMUTABLE_FL;
        ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
      }
      ::close(fd_);
    } else {
      // This sets the mode to 0700 and does not bring back the earlier one.
      fs::permissions(folder_, fs::perms::owner_all);
    }
  }
  bool ok() const { return ok_; }

 private:
  fs::path folder_;
  int fd_ = -1;
  bool ok_ = false;
};

TEST_F(CleanUp, FileThatCannotBeDeletedStaysQueued) {
  auto stuck = managed_file("mp4");
  auto free = managed_file("mp3");
  queue(stuck.string());
  {
    // The inner scope ends the protection before the second clean-up, which must be able to delete
    // the file.
    Undeletable guard(media_dir());
    if (!guard.ok()) GTEST_SKIP() << "cannot make a folder undeletable here";
    // A failed deletion is not thrown to the caller; the row that stays behind is what gets it
    // tried again.
    EXPECT_NO_THROW(db::clean_files(conn));
  }
  queue(free.string());
  // One row is left from the failed run and one was just added; had the first been dropped, this
  // would be 1.
  EXPECT_EQ(queued(), 2);
  EXPECT_TRUE(fs::exists(stuck));
  db::clean_files(conn);
  EXPECT_EQ(queued(), 0);
  EXPECT_FALSE(fs::exists(stuck));
  EXPECT_FALSE(fs::exists(free));
}

TEST_F(CleanUp, RefusesToRunInsideATransaction) {
  // The open transaction alone must cause the refusal. It is never committed, so it rolls back
  // when the test ends.
  db::Tx tx(conn);
  EXPECT_NE(failure_of([&] { db::clean_files(conn); }), kNoFailure);
}

TEST_F(CleanUp, RunsAtStart) {
  auto file = managed_file("webm");
  queue(file.string());
  // Nothing here calls clean_files directly, so reopening the library has to work through the
  // queue by itself.
  reopen();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(queued(), 0);
}

TEST_F(CleanUp, EarlierMediaFolderStaysAcceptable) {
  // The file is made before the switch and so lies in the earlier folder, which must still count
  // as managed once the cache setting points elsewhere.
  auto old_file = managed_file("mp4");
  db::set_cache(conn, dir.path() / "new-media");
  queue(old_file.string());
  db::clean_files(conn);
  EXPECT_FALSE(fs::exists(old_file));
}

}  // namespace
