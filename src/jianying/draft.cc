#include "jianying/draft.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/replace_file.h"
#include "base/text.h"
#include "base/uuid.h"
#include "media/managed.h"

namespace jianying {
namespace {

namespace fs = std::filesystem;
using base::Json;

constexpr const char* kBadName = "非法草稿目录名";
constexpr int kMaxNumber = 9999;
// A draft being written is a hidden folder of this name and a UUID.
constexpr std::string_view kUnderwayPrefix = ".marrowlake-draft-";
constexpr int kUnderwayAttempts = 16;

// Compared with the upper-cased base of a name (the text before its first dot).
constexpr std::array<std::string_view, 30> kDeviceNames{
    "CON",  "PRN",  "AUX",  "NUL",  "CONIN$", "CONOUT$", "COM1", "COM2", "COM3", "COM4",
    "COM5", "COM6", "COM7", "COM8", "COM9",   "COM¹",    "COM²", "COM³", "LPT1", "LPT2",
    "LPT3", "LPT4", "LPT5", "LPT6", "LPT7",   "LPT8",    "LPT9", "LPT¹", "LPT²", "LPT³",
};

constexpr std::array<std::string_view, 5> kVideoExtensions{"mp4", "mov", "m4v", "mkv", "webm"};

std::string unicode_upper(std::string_view text) {
  auto upper = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  upper.toUpper(icu::Locale::getRoot());
  std::string out;
  upper.toUTF8String(out);
  return out;
}

// The text with Unicode white space removed at its end only.
std::string_view trim_end(std::string_view text) {
  std::string_view both = base::trim(text);
  if (both.empty()) return both;
  return text.substr(0, static_cast<std::size_t>(both.data() - text.data()) + both.size());
}

bool device_name(std::string_view name) {
  std::string base = unicode_upper(trim_end(name.substr(0, name.find('.'))));
  for (auto reserved : kDeviceNames)
    if (base == reserved) return true;
  return false;
}

bool usable_video(const fs::path& original) {
  std::string ext = original.extension().string();
  if (ext.empty()) return false;
  ext.erase(0, 1);
  for (auto accepted : kVideoExtensions)
    if (ext == accepted) return true;
  return false;
}

// The canonical form of the chosen root; the operating system's error when
// it cannot be resolved.
fs::path canonical_root(const fs::path& root) {
  char* resolved = ::realpath(root.c_str(), nullptr);
  if (!resolved) base::fail_os(errno);
  fs::path out(resolved);
  std::free(resolved);
  return out;
}

// The folder name for a draft's number: the name itself first, then the
// name followed by "-2", "-3" ... A numbered name that would pass the file
// name limit has its base cut on a character boundary to make room.
std::string numbered(const std::string& name, int number) {
  if (number == 1) return name;
  const std::string suffix = "-" + std::to_string(number);
  return std::string(base::cut_bytes(name, NAME_MAX - suffix.size())) + suffix;
}

// The first draft folder under `root` that does not exist, from `number` on
// (advanced to the one found). Past kMaxNumber the "already exists" error;
// any other failure to look (a name too long) is the system's error.
fs::path free_folder(const fs::path& root, const std::string& name, int& number) {
  for (;; ++number) {
    if (number > kMaxNumber) base::fail_os(EEXIST);
    fs::path folder = root / numbered(name, number);
    struct stat st {};
    if (::lstat(folder.c_str(), &st) == 0) continue;
    if (errno != ENOENT) base::fail_os(errno);
    return folder;
  }
}

// Whether a name in a drafts root is one this program gives a draft while
// it is written: the prefix and a UUID in its canonical form.
bool underway_name(std::string_view name) {
  if (!name.starts_with(kUnderwayPrefix)) return false;
  std::string_view rest = name.substr(kUnderwayPrefix.size());
  auto uuid = base::read_uuid(rest);
  return uuid && *uuid == rest;
}

// Removes what saves killed half-way left in `root`: folders of the naming
// above that no running save holds locked. Anything else, and anything that
// cannot be locked to be sure (a file system without such locks), stays.
void remove_abandoned(const fs::path& root) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (underway_name(it->path().filename().native())) found.push_back(it->path());
  for (const auto& folder : found) {
    base::Fd held(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!held.valid() || ::flock(held.get(), LOCK_EX | LOCK_NB) != 0) continue;
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
}

// A draft while it is written: a hidden folder beside its final place,
// locked by this save, renamed to its final name only once complete. Gone
// again when the save does not finish; a process killed half-way leaves it
// hidden, for the next save into the same root to remove.
class Underway {
 public:
  explicit Underway(const fs::path& root) {
    for (int attempt = 1;; ++attempt) {
      path_ = root / (std::string(kUnderwayPrefix) + base::uid());
      if (::mkdir(path_.c_str(), 0777) != 0) {
        if (errno == EEXIST && attempt < kUnderwayAttempts) continue;
        base::fail_os(errno);
      }
      if (claim()) return;
      if (attempt == kUnderwayAttempts) base::fail_os(ENOENT);
    }
  }
  Underway(const Underway&) = delete;
  Underway& operator=(const Underway&) = delete;
  ~Underway() {
    if (placed_) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }

  const fs::path& path() const { return path_; }

  // Renames the finished draft to `folder`; false when that name exists
  // (taken since it was chosen). Never replaces anything.
  bool place(const fs::path& folder) {
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, folder.c_str(), RENAME_NOREPLACE) == 0) return placed_ = true;
    if (errno == EEXIST) return false;
    if (errno != EINVAL && errno != ENOSYS) base::fail_os(errno);
    // File systems without that rename (NFS among them): an empty folder
    // made first holds the name, and a rename may replace an empty folder.
    if (::mkdir(folder.c_str(), 0700) != 0) {
      if (errno == EEXIST) return false;
      base::fail_os(errno);
    }
    if (::rename(path_.c_str(), folder.c_str()) != 0) {
      int error = errno;
      ::rmdir(folder.c_str());
      base::fail_os(error);
    }
    return placed_ = true;
  }

 private:
  // Locks the new folder for this save. A sweep of another save that came
  // between its creation and the lock holds it or has removed it: then it is
  // not ours and another name is tried (false). Where the file system has
  // no such locks the folder serves unlocked.
  bool claim() {
    lock_.reset(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!lock_.valid()) {
      if (errno == ENOENT) return false;
      base::fail_os(errno);
    }
    if (::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return false;
    struct stat st {};
    return ::fstat(lock_.get(), &st) == 0 && st.st_nlink > 0;
  }

  fs::path path_;
  base::Fd lock_;
  bool placed_ = false;
};

void write_document(const fs::path& target, const Json& document) {
  std::string text = base::dump_json(document);
  base::replace_file(target, [&](int fd) { base::write_all(fd, text); });
}

// Copies the original to `target`, a new file made with the original's
// permissions; the system's error of the step that failed passes up.
void copy_original(const fs::path& original, const fs::path& target) {
  base::Fd from(media::open_checked(original));
  struct stat st {};
  if (::fstat(from.get(), &st) != 0) base::fail_os(errno);
  base::Fd to(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777));
  if (!to.valid()) base::fail_os(errno);
  base::copy_all(from.get(), to.get());
  if (::close(to.release()) != 0) base::fail_os(errno);
}

}  // namespace

bool folder_name_ok(std::string_view name) {
  if (base::blank(name)) return false;
  if (name.front() == '.' || name.back() == '.' || base::ends_invisible(name)) return false;
  if (name.find("..") != std::string_view::npos) return false;
  if (name.find_first_of("/\\:*?\"<>|") != std::string_view::npos) return false;
  if (base::has_control(name)) return false;
  return !device_name(name);
}

Json object(const Json& args, std::string_view key) {
  std::string text = app::val(args, key);
  if (text.size() > kMaxDocumentBytes) base::fail("草稿文件超过 10 MiB");
  Json document = base::parse_json(text);
  if (!document.is_object()) base::fail("草稿须为 JSON 对象");
  return document;
}

Json save(db::Conn& conn, const fs::path& root, const Json& args) {
  std::string name = app::val(args, "folderName");
  if (!folder_name_ok(name)) base::fail(kBadName);
  Json content = object(args, "contentJson");
  Json meta = object(args, "metaJson");

  Json* videos = nullptr;
  if (auto materials = content.find("materials"); materials != content.end() && materials->is_object()) {
    if (auto found = materials->find("videos"); found != materials->end() && found->is_array()) videos = &*found;
  }
  if (!videos) base::fail("videos");
  if (videos->size() > 1) base::fail("只支持单原片");

  std::optional<fs::path> original;
  if (videos->size() == 1) {
    std::string asset_id = app::val(args, "assetId");
    try {
      fs::path found = media::original(conn, asset_id);
      if (usable_video(found)) original = found;
    } catch (const base::Failure&) {
      // No usable original: the draft keeps only its other tracks.
    }
    if (!original) {
      *videos = Json::array();
      auto tracks = content.find("tracks");
      if (tracks == content.end() || !tracks->is_array()) base::fail("tracks");
      Json kept = Json::array();
      for (auto& track : *tracks) {
        auto type = track.is_object() ? track.find("type") : track.end();
        bool video = track.is_object() && type != track.end() && type->is_string() && *type == "video";
        if (!video) kept.push_back(std::move(track));
      }
      *tracks = std::move(kept);
    }
  }

  fs::path canonical = canonical_root(root);
  int number = 1;
  fs::path folder = free_folder(canonical, name, number);
  remove_abandoned(canonical);
  Underway draft(canonical);

  if (original) {
    fs::path media = draft.path() / "media";
    if (::mkdir(media.c_str(), 0777) != 0) base::fail_os(errno);
    if (original->filename().empty()) base::fail("Invalid original");
    copy_original(*original, media / original->filename());
    if (!(*videos)[0].is_object()) base::fail("Invalid material");
  }

  // The documents name the final folder. Should another take that name
  // meanwhile, they are written again for the next free one.
  for (;;) {
    if (original) (*videos)[0]["path"] = (folder / "media" / original->filename()).string();
    meta["draft_fold_path"] = folder.string();
    meta["draft_root_path"] = canonical.string();
    meta["draft_name"] = folder.filename().string();
    content["name"] = meta["draft_name"];
    write_document(draft.path() / "draft_content.json", content);
    write_document(draft.path() / "draft_meta_info.json", meta);
    if (draft.place(folder)) break;
    ++number;
    folder = free_folder(canonical, name, number);
  }

  if (base::opt_true(args, "reportMedia")) return {{"hasVideo", original.has_value()}, {"path", folder.string()}};
  return folder.string();
}

}  // namespace jianying

namespace app {

base::Json op_save_jianying_draft(OpContext& ctx) {
  auto root = ctx.shell.dialogs().pick_folder();
  if (!root) return nullptr;
  auto guard = ctx.app.db();
  return jianying::save(*guard, *root, ctx.args);
}

}  // namespace app
