// Creating, upgrading and repairing the library database at start.
#pragma once

#include <filesystem>

#include "db/list.h"
#include "db/sqlite.h"

namespace db {

// Whether the library file is known to be whole without reading it through.
enum class Integrity { Unknown, ClosedCleanly };

// Reads and removes the record the last clean close left beside `file`; call
// it before the file is opened. ClosedCleanly only when the record names the
// file exactly as it is now (device, inode, size, modification and change
// times to the nanosecond) and no journal lies beside it: a write by anyone
// since, a crash, or a missing or unreadable record all give Unknown.
Integrity take_close_record(const std::filesystem::path& file);

// Closes the connection. When it was the last one on the library file (the
// write-ahead log checkpointed and gone), records the file's identity beside
// it for the next start; returns whether it did.
bool close_cleanly(Conn& conn);

// Runs on the fresh connection before it is shared: SQLite's quick check
// unless the file is known whole, both schema scripts and the one migration
// unless the library's stamp says they left its schema as it is, re-queueing
// of interrupted jobs, the gram-table check, placeholder assets for orphan
// media and the search-index backfill unless the file is known whole and its
// schema as made, clean-up of queued and temporary files, and the default
// media folder when none is set yet. The first failure ends it. Returns
// whether the quick check ran.
bool init(Conn& conn, const std::filesystem::path& default_media_dir, Integrity integrity = Integrity::Unknown);

}  // namespace db
