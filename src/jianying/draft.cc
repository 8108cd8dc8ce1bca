#include "jianying/draft.h"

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

#include "base/error.h"
#include "base/replace_file.h"
#include "base/text.h"
#include "media/managed.h"

namespace jianying {
namespace {

namespace fs = std::filesystem;
using base::Json;

constexpr const char* kBadName = "非法草稿目录名";
constexpr int kMaxNumber = 9999;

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

// Creates root/name, or root/name-2 ... root/name-9999 when taken; answers
// the folder and its own name.
std::pair<fs::path, std::string> create_folder(const fs::path& root, const std::string& name) {
  for (int number = 1;; ++number) {
    std::string candidate = number == 1 ? name : name + "-" + std::to_string(number);
    fs::path folder = root / candidate;
    if (::mkdir(folder.c_str(), 0777) == 0) return {folder, candidate};
    if (errno != EEXIST || number == kMaxNumber) base::fail_os(errno);
  }
}

void write_document(const fs::path& target, const Json& document) {
  std::string text = base::dump_json(document);
  base::replace_file(target, [&](int fd) { base::write_all(fd, text); });
}

// Removes the draft folder when the save does not finish.
class FolderUndo {
 public:
  explicit FolderUndo(fs::path folder) : folder_(std::move(folder)) {}
  FolderUndo(const FolderUndo&) = delete;
  FolderUndo& operator=(const FolderUndo&) = delete;
  ~FolderUndo() {
    if (folder_.empty()) return;
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  void keep() { folder_.clear(); }

 private:
  fs::path folder_;
};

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
  auto [folder, draft_name] = create_folder(canonical, name);
  FolderUndo undo(folder);

  if (original) {
    fs::path media = folder / "media";
    if (::mkdir(media.c_str(), 0777) != 0) base::fail_os(errno);
    if (original->filename().empty()) base::fail("Invalid original");
    fs::path copy = media / original->filename();
    std::error_code ec;
    fs::copy_file(*original, copy, fs::copy_options::none, ec);
    if (ec) base::fail(ec.message());
    Json& material = (*videos)[0];
    if (!material.is_object()) base::fail("Invalid material");
    material["path"] = copy.string();
  }

  meta["draft_fold_path"] = folder.string();
  meta["draft_root_path"] = canonical.string();
  meta["draft_name"] = draft_name;
  content["name"] = meta["draft_name"];

  write_document(folder / "draft_content.json", content);
  write_document(folder / "draft_meta_info.json", meta);
  undo.keep();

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
