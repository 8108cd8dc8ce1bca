// Handlers of the housekeeping operations: personas, the glossary, analyses,
// unbinding a creator account, saving exports and originals to disk, the
// media and hot folders, showing an original, profile and work pages, the
// extension folder and the update check.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/json.h"
#include "main/execute.h"

namespace app {

// The names proposed in the save dialog; both fail with "Invalid export
// filename". An export without a usable name is "export.zip"; an original
// keeps its own extension whatever name is proposed.
std::string export_file_name(const std::optional<std::string>& filename);
std::string original_file_name(const std::optional<std::string>& filename, const std::filesystem::path& original);

// The bytes of saveExport's base64 argument.
std::string export_bytes(const base::Json& args);

// Class T.
base::Json op_save_persona(OpContext& ctx);
base::Json op_delete_persona(OpContext& ctx);
base::Json op_glossary(OpContext& ctx);
base::Json op_save_analysis(OpContext& ctx);
base::Json op_unbind_creator_account(OpContext& ctx);

// Class L: the lock only for the database steps, never across a dialog, a
// copy or the file manager.
base::Json op_save_original(OpContext& ctx);
base::Json op_cache_pick(OpContext& ctx);
base::Json op_open_cache(OpContext& ctx);
base::Json op_open_hot_folder(OpContext& ctx);
base::Json op_reveal_original(OpContext& ctx);
// Holds the lock while the page is opened.
base::Json op_open_original_page(OpContext& ctx);

// Class N.
base::Json op_save_export(OpContext& ctx);
base::Json op_open_creator_profile(OpContext& ctx);
base::Json op_open_bundled_extension(OpContext& ctx);
base::Json op_check_update(OpContext& ctx);
base::Json op_open_update_url(OpContext& ctx);

}  // namespace app
