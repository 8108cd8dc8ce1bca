// The public page of an asset's work on its platform, built only from the
// stored identifiers, never from a stored link.
#pragma once

#include <string>
#include <string_view>

#include "db/sqlite.h"

namespace db {

// Douyin: the note or video page of a numeric work id. Xiaohongshu: the work
// page of a letters-digits-"_"-"-" id, keeping only a well-formed xsec_token
// (and then xsec_source) from the stored link's query. Other platforms have
// no page to open. Call with the database lock held.
std::string original_page(Conn& conn, std::string_view asset_id);

}  // namespace db
