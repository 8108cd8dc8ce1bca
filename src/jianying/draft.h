// JianYing draft folders: the two documents built by the interface, fitted to
// what is really on disk (the copied original, or no video at all) and
// written into a new folder under the root the user picked.
#pragma once

#include <filesystem>
#include <string_view>

#include "app/op_context.h"
#include "base/json.h"
#include "db/sqlite.h"

namespace jianying {

// Largest accepted document text, in bytes.
inline constexpr std::size_t kMaxDocumentBytes = 10'485'760;

// The JSON object stored as text under `key` of the arguments. Fails with
// "Missing <key>", "草稿文件超过 10 MiB", the JSON reader's error, or
// "草稿须为 JSON 对象".
base::Json object(const base::Json& args, std::string_view key);

// Whether a draft folder name is acceptable (not empty or blank, no leading
// dot, no trailing dot, space or other invisible character (see
// base::ends_invisible), no "..", no reserved file-name character,
// no control character, no reserved device name as its base).
bool folder_name_ok(std::string_view name);

// Writes the draft folder under `root` (the caller holds the database lock:
// the asset's original is looked up on `conn`). Answers the folder path, or
// {hasVideo, path} when reportMedia is true. The folder is written under a
// hidden name (".marrowlake-draft-" and a UUID) beside its place and renamed
// to its free name (the name, or the name with "-2" ... "-9999") only when
// complete: a failure removes it whole, and what a killed process left is
// removed by the next save into the same root.
base::Json save(db::Conn& conn, const std::filesystem::path& root, const base::Json& args);

}  // namespace jianying

namespace app {

// Class L: the folder dialog first (cancelled: null), then the save with the
// database lock held throughout.
base::Json op_save_jianying_draft(OpContext& ctx);

}  // namespace app
