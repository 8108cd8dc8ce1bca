// One pass over the hot folder, the import of one file, and the watcher.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "base/error.h"
#include "base/fd.h"
#include "base/text.h"
#include "base/time.h"
#include "base/uuid.h"
#include "bridge/store_stream.h"
#include "db/assets.h"
#include "db/settings.h"
#include "hotfolder/hotfolder.h"
#include "hotfolder/seen_cache.h"
#include "media/managed.h"

namespace hotfolder {

namespace {

namespace fs = std::filesystem;

auto constexpr WatchInterval = std::chrono::seconds(2);
constexpr const char* kCollectionId = "wechat_channels-hot";
constexpr const char* kCollectionName = "视频号 · 热目录";
constexpr const char* kUntitled = "视频号素材";
// Listing errors one pass lives with before it ends.
constexpr int kListErrors = 16;

class Dir {
 public:
  explicit Dir(DIR* dir) : dir_(dir) {}
  Dir(const Dir&) = delete;
  ~Dir() { ::closedir(dir_); }
  DIR* get() const { return dir_; }

 private:
  DIR* dir_;
};

// The text after the last dot, ASCII letters lowered; none gives "".
std::string lowered_extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  return base::ascii_lower(name.substr(dot + 1));
}

std::string title_of(std::string_view name) {
  auto dot = name.rfind('.');
  std::string_view title = base::trim(name.substr(0, dot));
  return title.empty() ? std::string(kUntitled) : std::string(title);
}

MtimeMs pass_time_ms() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<MtimeMs>(ms);
}

enum class Outcome { Imported, Duplicate, Failed };

struct Candidate {
  std::string fingerprint;
  std::string kind;
  std::string title;
  media::Staged& copy;
};

// Records one file in one transaction. The content's row in
// hot_folder_imports decides between passes that took the same file. A copy
// that ends up in no row is left to the clean-up queue.
Outcome import_one(app::App& app, const Candidate& file) {
  const std::string work_id = file.fingerprint.substr(0, 32);
  std::optional<app::DbGuard> guard;
  Outcome outcome = Outcome::Failed;
  try {
    guard.emplace(app.db());
    db::Conn& conn = **guard;
    {
      auto stmt = conn.prepare("SELECT 1 FROM hot_folder_imports WHERE fingerprint=?");
      stmt.bind(1, file.fingerprint);
      if (stmt.step()) return Outcome::Duplicate;  // the copy is still unplaced: it goes with it
    }
    const fs::path copy = file.copy.place(conn);
    db::Tx tx(conn);
    if (conn.run("INSERT OR IGNORE INTO hot_folder_imports VALUES(?,?)", file.fingerprint, base::now()) == 0) {
      tx.commit();
      outcome = Outcome::Duplicate;
    } else {
      const base::Json input = {
          {"id", base::uid()},
          {"collectionId", kCollectionId},
          {"collectionName", kCollectionName},
          {"workId", work_id},
          {"platform", "wechat_channels"},
          {"isPublicWork", false},
          {"contentType", file.kind},
          {"captureLayer", "L3_LOCAL_IMPORT"},
          {"sourceScene", "hot_folder"},
          {"title", file.title},
      };
      db::asset(conn, input);
      const int media_rows =
          conn.run("INSERT OR IGNORE INTO media VALUES('wechat_channels',?,0,?)", work_id, copy.native());
      conn.run("UPDATE assets SET content_hash=? WHERE platform='wechat_channels' AND work_id=?", file.fingerprint,
               work_id);
      if (media_rows != 0) media::claim(conn, copy);
      tx.commit();
      // The work already had its media file: this copy would belong to nothing.
      outcome = media_rows == 0 ? Outcome::Duplicate : Outcome::Imported;
      if (outcome == Outcome::Imported) return outcome;
    }
  } catch (const base::Failure&) {
    outcome = Outcome::Failed;
  }
  // A placed copy in no row is still queued: clean it up now (or at the next
  // start, when this fails).
  if (guard) {
    try {
      db::clean_files(**guard);
    } catch (const base::Failure&) {
    }
  }
  return outcome;
}

// Whether the file at `path` still is the regular file examined before.
bool unchanged(const fs::path& path, const seen_cache::Stamp& stamp) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return false;
  if (!S_ISREG(info.st_mode)) return false;
  return static_cast<std::uint64_t>(info.st_size) == stamp.size && mtime_ms(info) == stamp.mtime;
}

// Copies an opened source into the media folder, under its temporary name;
// none when it cannot be opened as a regular file or copied.
std::optional<media::Staged> copy_into(const fs::path& source, const std::string& media_folder,
                                       const std::string& ext) {
  base::Fd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  try {
    return bridge::store_stream(bridge::fd_reader(fd.get()), fs::path(media_folder), ext, kMaxFileBytes);
  } catch (const base::Failure&) {
    return std::nullopt;
  }
}

}  // namespace

std::uint64_t scan_once(app::App& app, std::uint64_t settle_ms) {
  std::string hot, media_folder;
  {
    auto guard = app.db();
    auto hot_setting = db::setting(*guard, "hotFolder");
    if (!hot_setting) return 0;
    auto cache_setting = db::setting(*guard, "cache");
    if (!cache_setting) base::fail("Cache unavailable");
    hot = std::move(*hot_setting);
    media_folder = std::move(*cache_setting);
  }

  struct stat folder_info {};
  if (::lstat(hot.c_str(), &folder_info) != 0 || !S_ISDIR(folder_info.st_mode)) return 0;
  seen_cache::follow(hot);
  const MtimeMs pass_time = pass_time_ms();

  DIR* raw = ::opendir(hot.c_str());
  if (!raw) base::fail_os(errno);
  Dir dir(raw);
  const int dir_fd = ::dirfd(dir.get());

  std::uint64_t imported = 0;
  int list_errors = 0;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir.get());
    if (!entry) {
      // An entry that cannot be listed is skipped; a listing that keeps
      // failing ends the pass with what it has done.
      if (errno != 0 && ++list_errors < kListErrors) continue;
      break;
    }
    const std::string name = entry->d_name;
    if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
    if (!base::valid_utf8(name) || name.empty() || name.front() == '.') continue;
    const std::string ext = lowered_extension(name);
    auto kind = media_kind(ext);
    if (!kind) continue;

    struct stat info {};
    if (::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(info.st_mode)) continue;
    if (info.st_size < 1 || static_cast<std::uint64_t>(info.st_size) > kMaxFileBytes) continue;
    const seen_cache::Stamp stamp{static_cast<std::uint64_t>(info.st_size), mtime_ms(info)};
    const fs::path path = fs::path(hot) / name;
    if (seen_cache::seen(path.native(), stamp)) continue;
    if (settle_ms != 0) {
      if (stamp.mtime == 0 || stamp.mtime > pass_time || pass_time - stamp.mtime < settle_ms) continue;
    } else if (stamp.mtime <= pass_time && pass_time - stamp.mtime < kWatcherSettleMs) {
      // Even a pass without settle time takes no file that changed within
      // the watcher's settle time: it may still be being written, and each
      // quiet moment of a download would otherwise become an asset.
      continue;
    }

    std::string fingerprint;
    try {
      fingerprint = hash_file(path);
    } catch (const base::Failure&) {
      continue;
    }
    {
      auto guard = app.db();
      auto stmt = guard->prepare("SELECT 1 FROM hot_folder_imports WHERE fingerprint=?");
      stmt.bind(1, fingerprint);
      if (stmt.step()) {
        seen_cache::record(path.native(), stamp);
        continue;
      }
    }

    auto copy = copy_into(path, media_folder, ext);
    if (!copy) continue;
    bool same = unchanged(path, stamp);
    if (same) {
      try {
        same = hash_file(copy->temporary()) == fingerprint;
      } catch (const base::Failure&) {
        same = false;
      }
    }
    if (!same) continue;  // the unplaced copy goes away with `copy`

    switch (import_one(app, Candidate{fingerprint, *kind, title_of(name), *copy})) {
      case Outcome::Imported:
        seen_cache::record(path.native(), stamp);
        ++imported;
        break;
      case Outcome::Duplicate:
        seen_cache::record(path.native(), stamp);
        break;
      case Outcome::Failed:
        break;
    }
  }
  return imported;
}

void start(std::shared_ptr<app::App> app) {
  try {
    std::thread([app] {
      for (;;) {
        std::this_thread::sleep_for(WatchInterval);
        try {
          scan_once(*app, kWatcherSettleMs);
        } catch (...) {
          // Background work reports nothing; the next pass tries again.
        }
      }
    }).detach();
  } catch (const std::system_error& error) {
    base::fail(error.what());
  }
}

}  // namespace hotfolder
