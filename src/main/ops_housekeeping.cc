/*
 * Turns an operation's JSON arguments into a changed row, a saved file or something opened on the
 * desktop. Handlers using ctx.conn work on the connection they are given; the others take
 * ctx.app.db() themselves and drop the guard before a dialog, copy or folder opens. Both save
 * handlers settle a checked name, ask for a destination and write through replace_file last; a
 * cancelled dialog answers null. Bad input ends in base::fail, so later steps can rely on the
 * checks before them.
 */
#include "main/ops_housekeeping.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string_view>

#include "base/config.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/text.h"
#include "base/time.h"
#include "base/uuid.h"
#include "db/original_page.h"
#include "db/settings.h"
#include "main/extension.h"
#include "main/open_local.h"
#include "main/open_url.h"
#include "base/replace_file.h"
#include "media/managed.h"
#include "update/check.h"

namespace app {
namespace {

namespace fs = std::filesystem;

constexpr const char* kInvalidName = "Invalid export filename";
constexpr const char* kNoOriginal = "本地原片不存在";
constexpr const char* kDefaultExportName = "export.zip";
constexpr const char* kMediaFolderName = "Marrowlake-Media";
constexpr std::string_view kRefusedPunctuation = "\"*/:<>?\\|";
constexpr std::size_t kMinAuthorId = 3, kMaxAuthorId = 128;

bool refused_character(std::string_view name) {
  for (std::size_t pos = 0; pos < name.size();) {
    char32_t c = base::next_code_point(name, pos);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
    // The c < 0x80 test must come before the cast: U+012F cut down to one byte would be 0x2F, a
    // slash, and an ordinary letter would be refused.
    if (c < 0x80 && kRefusedPunctuation.find(static_cast<char>(c)) != std::string_view::npos) return true;
  }
  return false;
}

// Windows reserves these names with any extension, so only the part before the first dot counts:
// "con.tar.gz" and "COM1.txt" are refused, "COM10" passes.
bool reserved_device(std::string_view name) {
  std::string first(name.substr(0, name.find('.')));
  for (char& c : first)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (first == "CON" || first == "PRN" || first == "AUX" || first == "NUL") return true;
  return first.size() == 4 && (first.starts_with("COM") || first.starts_with("LPT")) && first[3] >= '1' &&
         first[3] <= '9';
}

// A single plain file name that no desktop treats specially.
void check_plain(std::string_view name) {
  // The empty test has to stay ahead of front() and back(), which are undefined on an empty view.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.front() == '.' || name.back() == '.' || base::ends_invisible(name) || reserved_device(name))
    base::fail(kInvalidName);
}

void check_characters(std::string_view name) {
  if (refused_character(name)) base::fail(kInvalidName);
}

// The name without its last extension; a name whose only dot leads keeps
// it whole; "." and ".." have none.
std::string stem_of(std::string_view name) {
  if (name == "." || name == "..") return {};
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

// Splits where stem_of does: "a.tar.gz" gives "gz", ".profile" gives nothing. "clip." gives an
// empty text too, which original_file_name turns into "bin".
std::string extension_of(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return std::string(name.substr(dot + 1));
}

// An empty filename counts as absent, so value_or in both name builders falls back to the default.
std::optional<std::string> non_empty(std::optional<std::string> text) {
  if (text && text->empty()) return std::nullopt;
  return text;
}

std::optional<std::uint64_t> index_arg(const base::Json& args) {
  auto index = base::opt_index(args, "index");
  if (!index) return std::nullopt;
  return static_cast<std::uint64_t>(*index);
}

// The guard ends with this lookup: callers get a path but no lock, and may then wait on a dialog
// or copy a large file.
fs::path find_original(OpContext& ctx) {
  auto guard = ctx.app.db();
  std::string asset = val(ctx.args, "assetId");
  auto found = media::local_original(*guard, asset, index_arg(ctx.args));
  if (!found) base::fail(kNoOriginal);
  return std::move(*found);
}

// The id goes into a web address unescaped, so "/", "?" or "%" must not pass. Lengths 3 and 128
// are both accepted.
bool author_id_ok(std::string_view id) {
  if (id.size() < kMinAuthorId || id.size() > kMaxAuthorId) return false;
  for (char c : id) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string export_file_name(const std::optional<std::string>& filename) {
  std::string name = non_empty(filename).value_or(kDefaultExportName);
  check_characters(name);
  check_plain(name);
  return name;
}

// With the original "a1.mov", a proposed "clip.mp4" becomes "clip.mov" and ".." becomes
// "original.mov", its stem being empty. ".x" keeps its leading dot and is refused by check_plain.
std::string original_file_name(const std::optional<std::string>& filename, const fs::path& original) {
  std::string own = original.filename().string();
  std::string proposed = non_empty(filename).value_or(base::valid_utf8(own) ? own : kDefaultExportName);
  check_characters(proposed);
  // A proposed name cannot change the type of the saved original.
  std::string stem = stem_of(proposed);
  std::string extension = extension_of(own);
  std::string name = (stem.empty() ? "original" : stem) + "." + (extension.empty() ? "bin" : extension);
  // Checked on the finished name: "clip." passes here as "clip.mov", though export_file_name
  // refuses it.
  check_plain(name);
  return name;
}

std::string export_bytes(const base::Json& args) {
  auto bytes = base::base64_decode(val(args, "base64"));
  if (!bytes) base::fail("Invalid Base64");
  return std::move(*bytes);
}

base::Json op_save_persona(OpContext& ctx) {
  const auto& args = ctx.args;
  // A missing id makes a new persona; one that is sent but blank is refused below, not replaced by
  // a fresh id.
  std::string id = args.is_object() && args.contains("id") ? val(args, "id") : base::uid();
  const base::Json* persona = nullptr;
  if (args.is_object()) {
    auto it = args.find("persona");
    if (it != args.end() && it->is_object()) persona = &*it;
  }
  if (!persona) base::fail("Missing name");
  std::string name = val(*persona, "name");
  if (base::blank(id) || base::blank(name)) base::fail("人设 ID 和名称不能为空");
  // Values are bound by position, so their order must match the table's columns. The returned id
  // tells the caller what a new persona was given.
  ctx.conn->run("INSERT OR REPLACE INTO brand_personas VALUES(?,?,?,?)", id, name, *persona, base::now());
  return id;
}

base::Json op_delete_persona(OpContext& ctx) {
  ctx.conn->run("DELETE FROM brand_personas WHERE id=?", val(ctx.args, "id"));
  return nullptr;
}

base::Json op_glossary(OpContext& ctx) {
  std::string wrong = val(ctx.args, "wrong");
  std::string right = val(ctx.args, "right");
  // Terms are stored as sent; trimming only decides emptiness.
  if (base::blank(wrong) || base::blank(right)) base::fail("Empty glossary entry");
  // Deleting first lets a repeated term replace its earlier entry: "teh" sent again with another
  // correction leaves one row. The match is exact and on the first variant, the only one this
  // handler writes.
  ctx.conn->run("DELETE FROM glossary_terms WHERE wrong_variants_json->>0=?", wrong);
  ctx.conn->run("INSERT INTO glossary_terms VALUES(?,NULL,?,?,?)", base::uid(), base::Json::array({wrong}), right,
                base::now());
  return nullptr;
}

base::Json op_save_analysis(OpContext& ctx) {
  std::string id = base::uid();
  std::string asset = val(ctx.args, "assetId");
  std::string kind = val(ctx.args, "kind");
  std::string content = val(ctx.args, "content");
  ctx.conn->run("INSERT INTO asset_analyses VALUES(?,?,?,?,?)", id, asset, kind, content, base::now());
  return nullptr;
}

base::Json op_unbind_creator_account(OpContext& ctx) {
  ctx.conn->run("DELETE FROM creator_accounts WHERE id=?", val(ctx.args, "id"));
  return nullptr;
}

base::Json op_save_export(OpContext& ctx) {
  std::string name = export_file_name(base::opt_string(ctx.args, "filename"));
  auto chosen = ctx.shell.dialogs().save_file(name);
  if (!chosen) return nullptr;
  // Decoded before anything is written: bad input leaves the destination alone.
  std::string bytes = export_bytes(ctx.args);
  base::replace_file(*chosen, [&](int fd) { base::write_all(fd, bytes); });
  return chosen->string();
}

base::Json op_save_original(OpContext& ctx) {
  fs::path original = find_original(ctx);
  std::string name = original_file_name(base::opt_string(ctx.args, "filename"), original);
  auto chosen = ctx.shell.dialogs().save_file(name);
  if (!chosen) return nullptr;

  // Opened after the dialog, and from here the descriptor is both compared and copied, so a later
  // change of what the path names cannot alter the source. A destination that does not exist yet
  // makes stat fail, and the comparison is skipped.
  base::Fd source(media::open_checked(original));
  struct stat from {}, to {};
  if (::fstat(source.get(), &from) != 0) base::fail_os(errno);
  // The same file under any name (a symbolic or a hard link) is refused:
  // replacing it would destroy the original.
  if (::stat(chosen->c_str(), &to) == 0 && to.st_dev == from.st_dev && to.st_ino == from.st_ino)
    base::fail("Choose another destination");
  base::replace_file(*chosen, [&](int fd) { base::copy_all(source.get(), fd); });
  return chosen->string();
}

base::Json op_cache_pick(OpContext& ctx) {
  // The picked folder is only the parent: /data stores /data/Marrowlake-Media. Cancelling keeps
  // the setting, and the answer is the current cache folder either way.
  if (auto picked = ctx.shell.dialogs().pick_folder()) {
    auto guard = ctx.app.db();
    db::set_cache(*guard, *picked / kMediaFolderName);
  }
  return ctx.app.cache().string();
}

base::Json op_open_cache(OpContext& ctx) {
  open_dir(ctx.shell.opener(), ctx.app.cache());
  return nullptr;
}

base::Json op_open_hot_folder(OpContext& ctx) {
  std::optional<std::string> folder;
  {
    // The setting is copied out in its own block, so the lock is free before the folder is
    // examined and opened.
    auto guard = ctx.app.db();
    folder = db::setting(*guard, "hotFolder");
  }
  if (!folder) base::fail("尚未设置热目录");
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link fails the S_ISDIR test even when it leads
  // to a folder.
  if (::lstat(folder->c_str(), &st) != 0) base::fail_os(errno);
  if (!S_ISDIR(st.st_mode)) base::fail("热目录不可用，请重新选择");
  open_dir(ctx.shell.opener(), *folder);
  return nullptr;
}

base::Json op_reveal_original(OpContext& ctx) {
  fs::path original = find_original(ctx);
  reveal(ctx.shell.opener(), original);
  return original.string();
}

base::Json op_open_creator_profile(OpContext& ctx) {
  std::string platform = val(ctx.args, "platform");
  std::string author = val(ctx.args, "authorId");
  if (!author_id_ok(author)) base::fail("无效博主主页标识");
  std::string link;
  // The platform must match exactly; an unknown one fails here, so open_url is not reached with an
  // empty link.
  if (platform == "douyin") {
    link = config::text("/platforms/douyin/webOrigin") + "/user/" + author;
  } else if (platform == "xiaohongshu") {
    link = config::text("/platforms/xiaohongshu/webOrigin") + "/user/profile/" + author;
  } else {
    base::fail("当前平台暂不支持直开主页");
  }
  open_url(ctx.shell.opener(), link);
  return nullptr;
}

base::Json op_open_original_page(OpContext& ctx) {
  auto guard = ctx.app.db();
  std::string page = db::original_page(*guard, val(ctx.args, "assetId"));
  open_url(ctx.shell.opener(), page);
  return nullptr;
}

base::Json op_open_bundled_extension(OpContext& ctx) {
  open_dir(ctx.shell.opener(), bundled_extension(ctx.shell));
  return nullptr;
}

base::Json op_check_update(OpContext& ctx) { return update::check(); }

base::Json op_open_update_url(OpContext& ctx) {
  // Opens the address valid_download_url returned, not the text that was sent, so what was checked
  // is what opens.
  base::Url page = update::valid_download_url(val(ctx.args, "url"));
  open_url(ctx.shell.opener(), page.href());
  return nullptr;
}

}  // namespace app
