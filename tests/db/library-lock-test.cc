// The library's open-lock between programs. Each connection opens the lock
// file on its own, so two connections in this process stand for two
// programs: their locks meet as two processes' do.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db/library_lock.h"
#include "db/sqlite.h"
#include "library.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> words_of(const std::string& line) {
  std::istringstream in(line);
  return {std::istream_iterator<std::string>(in), {}};
}

// The locks the kernel keeps for one open file, one word a lock ("READ" or
// "WRITE"), from that descriptor's entry in /proc/self/fdinfo. The kernel
// writes that list in one go under the file's own lock, so it is never
// caught half-changed (unlike /proc/locks, one list for the whole machine,
// which can show an entry twice or miss one while other programs take and
// drop locks).
std::vector<std::string> locks_of(int fd) {
  std::ifstream in("/proc/self/fdinfo/" + std::to_string(fd));
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    auto w = words_of(line);  // lock: 1: OFDLCK ADVISORY READ -1 fe:00:123 0 EOF
    if (w.size() >= 5 && w[0] == "lock:") out.push_back(w[4]);
  }
  return out;
}

// Whether the thread is blocked waiting for an open-file lock: the system
// call it sleeps in, as the kernel reports it for a thread that is not
// running ("running" otherwise).
bool waits_for_a_lock(pid_t thread) {
  std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/syscall");
  std::string line;
  std::getline(in, line);
  auto w = words_of(line);  // number, then the arguments in hex
  return w.size() >= 3 && w[0] == std::to_string(SYS_fcntl) && std::stol(w[2], nullptr, 16) == F_OFD_SETLKW;
}

class LibraryLock : public ::testing::Test {
 protected:
  // Whether this system lists an open file's locks in /proc/self/fdinfo: a
  // lock of our own, looked for there.
  bool locks_are_listed() const {
    base::Fd probe(::open((dir.path() / "probe").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    return probe.valid() && ::fcntl(probe.get(), F_OFD_SETLK, &lock) == 0 &&
           locks_of(probe.get()) == std::vector<std::string>{"READ"};
  }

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
  // The lock a program holds on the lock file: "READ", "WRITE", or "" for none.
  static std::string held(const db::Conn& conn) {
    auto locks = locks_of(conn.lock().get());
    if (locks.size() > 1) return "more than one: " + locks[0] + ", " + locks[1];
    return locks.empty() ? "" : locks[0];
  }

  testlib::TempDir dir;
  const fs::path file = dir.path() / "marrowlake.sqlite3";
  const fs::path lock_file = dir.path() / "marrowlake.sqlite3-open.lock";
};

// A try for the lock alone that is refused leaves the program holding its
// shared lock: otherwise the other program's clean-up would find it alone
// and delete what this one is still adding.
TEST_F(LibraryLock, ARefusedTryToHaveItAloneKeepsTheSharedLock) {
  if (!locks_are_listed()) GTEST_SKIP() << "no open-file locks in /proc/self/fdinfo here";
  db::Conn first = program();
  db::Conn second = program();
  EXPECT_EQ(held(first), "READ");
  EXPECT_EQ(held(second), "READ");
  EXPECT_FALSE(alone(second));
  EXPECT_EQ(held(first), "READ");
  EXPECT_EQ(held(second), "READ");
  EXPECT_FALSE(alone(first));
  EXPECT_FALSE(alone(second));
  EXPECT_EQ(held(first), "READ");
  EXPECT_EQ(held(second), "READ");

  // Once one has gone, the other has the library to itself, holding it alone
  // only while it asks, and shares it again afterwards with a program
  // started later.
  first = db::Conn();
  EXPECT_EQ(held(second), "READ");
  {
    const db::SoleUse sole(second);
    EXPECT_TRUE(sole.alone());
    EXPECT_EQ(held(second), "WRITE");
  }
  EXPECT_EQ(held(second), "READ");
  db::Conn third = program();
  EXPECT_FALSE(alone(third));
  EXPECT_FALSE(alone(second));
  EXPECT_EQ(held(second), "READ");
  EXPECT_EQ(held(third), "READ");
}

// While one program has the library to itself, one that opens it waits
// until that ends, and then holds its shared lock.
TEST_F(LibraryLock, AProgramOpeningTheLibraryWaitsWhileAnotherHasItAlone) {
  if (!locks_are_listed()) GTEST_SKIP() << "no open-file locks in /proc/self/fdinfo here";
  db::Conn first = program();
  std::atomic<bool> opened{false};
  std::atomic<pid_t> opener{0};
  std::thread other;
  db::Conn second;
  {
    const db::SoleUse sole(first);
    ASSERT_TRUE(sole.alone());
    EXPECT_EQ(held(first), "WRITE");
    other = std::thread([&] {
      opener = static_cast<pid_t>(::gettid());
      try {
        second = program();
      } catch (...) {
      }
      opened = true;
    });
    while (!opened && (opener == 0 || !waits_for_a_lock(opener))) std::this_thread::yield();
    EXPECT_FALSE(opened);
    EXPECT_EQ(held(first), "WRITE");
  }
  other.join();
  ASSERT_TRUE(second.lock().valid());
  EXPECT_EQ(held(first), "READ");
  EXPECT_EQ(held(second), "READ");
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
