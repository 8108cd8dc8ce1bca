// Creating, upgrading and repairing the library database at start.
#pragma once

#include <filesystem>

#include "db/list.h"
#include "db/sqlite.h"

namespace db {

// Whether the library file is known to be whole without reading it through.
enum class Integrity { Unknown, ClosedCleanly };

// Reads and removes the record the last clean close left beside `file`; call
// it before the file is opened, or after the connection that will use it has
// begun watching (Conn::watch_others). ClosedCleanly only when the record
// names the file exactly as it is now (device, inode, size, modification and
// change times to the nanosecond) and no journal that may hold writes lies
// beside it: a write by anyone since, a crash, or a missing or unreadable
// record all give Unknown.
Integrity take_close_record(const std::filesystem::path& file);

// Closes the connection. When it was the last one on the library file (the
// write-ahead log checkpointed and gone) and no other connection committed
// since it began watching (init does so first), records the file's identity
// beside it for the next start; returns whether it did.
bool close_cleanly(Conn& conn);

// Opens the library file as the program starts and runs init on it with the
// record of the last clean close. A missing file beside a media folder that
// holds media is refused before anything is made. A file that cannot be
// used (a full disk, no permission to write it or its folder, an
// input/output error) is reported as such, naming it; only what SQLite or
// its check finds damaged is called damaged.
Conn open_library(const std::filesystem::path& file, const std::filesystem::path& default_media_dir);

// Runs on the fresh connection before it is shared: the start of its watch
// for other connections' commits, SQLite's quick check unless the file is
// known whole, both schema scripts and the one migration
// unless the library's stamp says they left its schema as it is, re-queueing
// of interrupted jobs, the gram-table check, placeholder assets for orphan
// media and the search-index backfill unless the file is known whole and its
// schema as made, clean-up of queued and temporary files, and the default
// media folder when none is set yet. The first failure ends it. Returns
// whether the quick check ran.
bool init(Conn& conn, const std::filesystem::path& default_media_dir, Integrity integrity = Integrity::Unknown);

}  // namespace db
