// Creating, upgrading and repairing the library database at start.
#pragma once

#include <filesystem>

#include "db/sqlite.h"

namespace db {

// Schema, migration, start-up repairs, clean-up of queued files, search-index
// backfill, and the default media folder when none is set yet.
void init(Conn& conn, const std::filesystem::path& default_media_dir);

}  // namespace db
