// A hot-folder pass over 1,000 files it has handled before, beside the bare
// listing of the folder with one metadata read per file.
//
//   hotfolder_bench [ignored...]
//
// Target: a pass over the unchanged folder under 100 ms.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hotfolder/hotfolder.h"
#include "main/startup.h"
#include "timing.h"

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::median;
using bench::ms_since;

constexpr int kFiles = 1000;
constexpr int kRounds = 21;

// What any pass must do at least: list the folder and read each entry's
// metadata.
int bare_listing(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  int regular = 0;
  while (dirent* entry = ::readdir(dir)) {
    struct stat info {};
    if (::fstatat(::dirfd(dir), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode)) ++regular;
  }
  ::closedir(dir);
  return regular;
}

}  // namespace

int main() {
  char pattern[] = "/tmp/marrowlake-hotfolder-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const fs::path dir = pattern;
  const fs::path hot = dir / "hot";
  fs::create_directories(hot);
  // Small clips of distinct content, dated a minute back.
  const auto dated = fs::file_time_type::clock::now() - std::chrono::minutes(1);
  for (int i = 0; i < kFiles; ++i) {
    const fs::path file = hot / ("clip " + std::to_string(i) + ".mp4");
    std::ofstream(file, std::ios::binary) << "clip " << i << " " << std::string(4096, static_cast<char>('a' + i % 26));
    fs::last_write_time(file, dated);
  }

  auto started = app::start_library(dir / "data", app::BridgePorts::None);
  app::App& app = *started.app;
  {
    auto guard = app.db();
    hotfolder::set(*guard, hot);
  }
  auto start = Clock::now();
  const auto imported = hotfolder::scan_once(app, hotfolder::kWatcherSettleMs);
  const double first_ms = ms_since(start);

  std::vector<double> bare, pass;
  for (int round = 0; round < kRounds; ++round) {
    start = Clock::now();
    if (bare_listing(hot) != kFiles) return 1;
    bare.push_back(ms_since(start));
    start = Clock::now();
    if (hotfolder::scan_once(app, hotfolder::kWatcherSettleMs) != 0) return 1;
    pass.push_back(ms_since(start));
  }

  std::printf("hot folder, %d files\n", kFiles);
  std::printf("  first pass (imports %llu)        %8.1f ms\n", static_cast<unsigned long long>(imported), first_ms);
  std::printf("  bare listing + metadata, median  %8.2f ms\n", median(bare));
  std::printf("  unchanged pass, median of %d     %8.2f ms   (target < 100 ms)\n", kRounds, median(pass));

  started = {};
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
