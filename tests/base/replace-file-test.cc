// Whole-file replacement: the modes of the files it makes, however many
// threads write at once.
#include "base/replace_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct ReplaceFile : ::testing::Test {
  void SetUp() override {
    // In memory where there is such a folder: thousands of flushes to a
    // real disk would make the race window rare and the test slow.
    std::error_code ec;
    fs::path parent = fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm")
                                                                                           : fs::temp_directory_path();
    std::string pattern = (parent / "marrowlake-replace-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    dir = pattern;
    // A mask that differs from 0, so a lost mask shows in the modes.
    previous_mask = ::umask(022);
  }
  void TearDown() override {
    ::umask(previous_mask);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
  mode_t previous_mask = 0;
};

mode_t mode_of(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

TEST_F(ReplaceFile, ManyWritersAtOnceLeaveTheUmaskAlone) {
  constexpr int kThreads = 16, kFilesEach = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kFilesEach; ++i) {
        base::replace_file(dir / (std::to_string(t) + "-" + std::to_string(i)),
                           [](int fd) { base::write_all(fd, "x"); });
      }
    });
  }
  for (auto& writer : writers) writer.join();

  int wrong = 0;
  for (const auto& entry : fs::directory_iterator(dir))
    if (mode_of(entry.path()) != 0644) ++wrong;
  EXPECT_EQ(wrong, 0) << "files not made with the process umask";

  // What the program writes next, alone, and the mask itself.
  base::replace_file(dir / "later", [](int fd) { base::write_all(fd, "y"); });
  EXPECT_EQ(mode_of(dir / "later"), 0644u);
  mode_t now = ::umask(022);
  EXPECT_EQ(now, 022u);
}

TEST_F(ReplaceFile, FilesFollowTheMaskInForce) {
  ::umask(077);
  base::replace_file(dir / "private", [](int fd) { base::write_all(fd, "p"); });
  EXPECT_EQ(mode_of(dir / "private"), 0600u);
  ::umask(002);
  base::replace_file(dir / "shared", [](int fd) { base::write_all(fd, "s"); });
  EXPECT_EQ(mode_of(dir / "shared"), 0664u);
}

}  // namespace
