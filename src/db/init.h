// Creating, upgrading and repairing the library database at start.
#pragma once

#include <filesystem>

#include "db/list.h"
#include "db/sqlite.h"

namespace db {

// Runs on the fresh connection before it is shared: both schema scripts, the
// one migration, re-queueing of interrupted jobs, placeholder assets for
// orphan media, clean-up of queued files, the search-index backfill, and the
// default media folder when none is set yet. The first failure ends it.
void init(Conn& conn, const std::filesystem::path& default_media_dir);

}  // namespace db
