// The library's open-lock between programs. Each connection opens the lock
// file on its own, so two connections in this process stand for two
// programs: their locks meet as two processes' do.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "db/library_lock.h"
#include "db/sqlite.h"
#include "library.h"

namespace {

namespace fs = std::filesystem;

class LibraryLock : public ::testing::Test {
 protected:
  // A program that has the library open.
  db::Conn program() {
    db::Conn conn = db::Conn::open(file.string());
    db::share_library(conn);
    return conn;
  }
  static bool alone(db::Conn& conn) {
    const db::SoleUse sole(conn);
    return sole.alone();
  }

  // What the kernel lists on the lock file, one word a lock: "READ" or
  // "WRITE", with "waits" for a request blocked on it. /proc/locks is one
  // list for the whole machine, and read while other programs take and drop
  // locks it can show an entry twice or miss one: the listing counts once two
  // readings in a row agree.
  std::vector<std::string> listed() const {
    auto seen = read_locks();
    for (int tries = 0; tries < 100; ++tries) {
      auto again = read_locks();
      if (again == seen) break;
      seen = std::move(again);
    }
    return seen;
  }

  std::vector<std::string> read_locks() const {
    struct stat st {};
    if (::stat(lock_file.c_str(), &st) != 0) return {};
    char id[64];
    std::snprintf(id, sizeof id, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long>(st.st_ino));
    std::ifstream in("/proc/locks");
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
      const bool waits = w.size() > 1 && w[1] == "->";
      if (waits) w.erase(w.begin() + 1);
      if (w.size() >= 6 && w[5] == id) out.push_back(waits ? "waits" : w[3]);
    }
    return out;
  }

  testlib::TempDir dir;
  const fs::path file = dir.path() / "marrowlake.sqlite3";
  const fs::path lock_file = dir.path() / "marrowlake.sqlite3-open.lock";
};

using Listed = std::vector<std::string>;

// A try for the lock alone that is refused leaves the program holding its
// shared lock: otherwise the other program's clean-up would find it alone
// and delete what this one is still adding.
TEST_F(LibraryLock, ARefusedTryToHaveItAloneKeepsTheSharedLock) {
  if (!std::ifstream("/proc/locks")) GTEST_SKIP() << "no /proc/locks here";
  db::Conn first = program();
  db::Conn second = program();
  EXPECT_EQ(listed(), (Listed{"READ", "READ"}));
  EXPECT_FALSE(alone(second));
  EXPECT_EQ(listed(), (Listed{"READ", "READ"}));
  EXPECT_FALSE(alone(first));
  EXPECT_FALSE(alone(second));
  EXPECT_EQ(listed(), (Listed{"READ", "READ"}));

  // Once one has gone, the other has the library to itself, and shares it
  // again afterwards with a program started later.
  first = db::Conn();
  EXPECT_EQ(listed(), (Listed{"READ"}));
  EXPECT_TRUE(alone(second));
  EXPECT_EQ(listed(), (Listed{"READ"}));
  db::Conn third = program();
  EXPECT_FALSE(alone(third));
  EXPECT_FALSE(alone(second));
  EXPECT_EQ(listed(), (Listed{"READ", "READ"}));
}

// While one program has the library to itself, one that opens it waits
// until that ends, and then holds its shared lock.
TEST_F(LibraryLock, AProgramOpeningTheLibraryWaitsWhileAnotherHasItAlone) {
  if (!std::ifstream("/proc/locks")) GTEST_SKIP() << "no /proc/locks here";
  db::Conn first = program();
  std::atomic<bool> opened{false};
  std::thread other;
  db::Conn second;
  {
    const db::SoleUse sole(first);
    ASSERT_TRUE(sole.alone());
    EXPECT_EQ(listed(), (Listed{"WRITE"}));
    other = std::thread([&] {
      try {
        second = program();
      } catch (...) {
      }
      opened = true;
    });
    while (!opened && listed().size() < 2) std::this_thread::yield();
    EXPECT_FALSE(opened);
    EXPECT_EQ(listed(), (Listed{"WRITE", "waits"}));
  }
  other.join();
  EXPECT_EQ(listed(), (Listed{"READ", "READ"}));
  EXPECT_FALSE(alone(first));
}

// A lock file that cannot be opened fails as SQLite's "cannot open" does,
// naming the file, with the system's error.
TEST_F(LibraryLock, AnUnusableLockFileIsNamed) {
  fs::create_symlink(dir.path() / "elsewhere", lock_file);
  db::Conn conn = db::Conn::open(file.string());
  try {
    db::share_library(conn);
    ADD_FAILURE() << "the lock file behind a link was used";
  } catch (const db::Error& e) {
    EXPECT_EQ(std::string(e.what()), "资料库锁文件不可用：" + lock_file.string());
    EXPECT_EQ(e.code(), SQLITE_CANTOPEN);
    EXPECT_EQ(e.system_error(), ELOOP);
  }
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
}

}  // namespace
