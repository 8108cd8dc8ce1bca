#include "db/init.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "base/uuid.h"
#include "db/assets.h"
#include "db/grams.h"
#include "db/library_lock.h"
#include "db/schema.h"
#include "db/settings.h"
#include "media/managed.h"

namespace db {

namespace {

bool analyses_know_chapters(Conn& conn) {
  auto stmt = conn.one("SELECT sql FROM sqlite_master WHERE type='table' AND name='asset_analyses'");
  return stmt.text(0).find("'chapters'") != std::string::npos;
}

// Rebuilds the search row of every asset that has none. One transaction for
// the whole backfill: after an upgrade that can be thousands of rows. Each
// asset's row is looked up through the index on its asset id.
void backfill_search_index(Conn& conn) {
  std::vector<std::string> missing;
  {
    auto stmt = conn.prepare(
        "SELECT id FROM assets a WHERE NOT EXISTS (SELECT 1 FROM assets_fts_content c WHERE c.c0=a.id) ORDER BY id");
    while (stmt.step()) missing.push_back(stmt.text(0));
  }
  if (missing.empty()) return;
  Tx tx(conn);
  for (const auto& id : missing) index(conn, id);
  tx.commit();
}

std::string library_file(Conn& conn) {
  const char* name = sqlite3_db_filename(conn.handle(), "main");
  return name && *name ? name : "(memory)";
}

// Runs reads that come before anything is written; refuses the file as
// damaged when `read` answers a problem or SQLite calls the file damaged.
// Any other failure (a full disk, no permission, an input/output error) is
// no sign of damage and passes on as it is.
template <typename Read>
void refuse_damage(Conn& conn, Read read) {
  std::string problem;
  try {
    problem = read();
  } catch (const Error& e) {
    const int code = e.code() & 0xff;
    if (code != SQLITE_CORRUPT && code != SQLITE_NOTADB) throw;
    problem = e.what();
  }
  if (!problem.empty()) {
    base::fail("资料库文件已损坏，程序未启动，也未改动其中任何内容：" + library_file(conn) + "（" + problem +
               "）。请从备份恢复该文件后再启动。");
  }
}

// The first read of the library: where its data version stands, so that a
// clean close can tell whether anyone else wrote since.
void watch(Conn& conn) {
  refuse_damage(conn, [&] {
    conn.watch_others();
    return std::string();
  });
}

// SQLite's quick check, before anything is written: a damaged file must not
// take in more data, nor be "repaired" by the start-up steps below.
void check_intact(Conn& conn) {
  refuse_damage(conn, [&] {
    auto stmt = conn.prepare("PRAGMA quick_check(1)");
    return stmt.step() && stmt.text(0) != "ok" ? stmt.text(0) : std::string();
  });
}

// Whether the folder holds a file named like a managed media file.
bool holds_managed_files(const std::filesystem::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return false;
  bool found = false;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    auto dot = name.find('.');
    if (dot == std::string_view::npos) continue;
    auto stem = name.substr(0, dot);
    if (base::read_uuid(stem) == stem && media::extension_ok(name.substr(dot + 1))) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// A library that is missing or has no tables is new. When its media folder
// already holds media, the library was lost (deleted, emptied or replaced)
// rather than never made: starting would bury that media under a fresh,
// empty library.
void refuse_lost(const std::string& file, const std::filesystem::path& default_media_dir) {
  if (!holds_managed_files(default_media_dir)) return;
  base::fail("资料库文件不见了或是空的，但媒体文件夹里已有媒体文件，程序未启动，也没有新建资料库：" + file + "，" +
             default_media_dir.string() +
             "。请从备份恢复资料库文件后再启动；如果要从空的资料库重新开始，请先把媒体文件夹移到别处。");
}

void check_not_lost(Conn& conn, const std::filesystem::path& default_media_dir) {
  if (conn.one("SELECT count(*) FROM sqlite_schema").integer(0) != 0) return;
  refuse_lost(library_file(conn), default_media_dir);
}

// The operating system's error behind a failure to open or write the
// library when SQLite's own gives none or a misleading one (a file system
// mounted read-only shows as a missing file): whether the file and its
// folder, where SQLite keeps its log, can be written.
int write_error(const std::string& file, int reported) {
  if (reported != 0 && reported != ENOENT) return reported;
  const std::string folder = std::filesystem::path(file).parent_path().string();
  if (::access(file.c_str(), F_OK) == 0 && ::access(file.c_str(), R_OK | W_OK) != 0) return errno;
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return errno;
  return reported;
}

// A failure of the library file itself at start, said as what it is and
// naming the file: a full disk, missing permission (a read-only file system
// among them) or an input/output error. Nothing for any other failure.
std::optional<std::string> file_failure(const std::string& file, const Error& e) {
  const int code = e.code() & 0xff;
  int error = e.system_error();
  if (code == SQLITE_CANTOPEN || code == SQLITE_READONLY || code == SQLITE_PERM) error = write_error(file, error);
  std::string detail = e.what();
  if (error != 0) detail += "；" + std::system_category().message(error);
  const std::string where = "，程序未启动：" + file + "（" + detail + "）。";
  if (code == SQLITE_FULL || error == ENOSPC || error == EDQUOT) {
    return "资料库文件所在的磁盘已满" + where + "请腾出磁盘空间后再启动；资料库文件不必从备份恢复。";
  }
  if (code == SQLITE_READONLY || code == SQLITE_PERM || error == EACCES || error == EPERM || error == EROFS) {
    return "没有读写资料库文件的权限" + where +
           "请让本程序能读写该文件和它所在的文件夹后再启动；资料库文件不必从备份恢复。";
  }
  if (code == SQLITE_IOERR || code == SQLITE_CANTOPEN) {
    return "读写资料库文件时出错" + where + "请检查该文件所在的磁盘后再启动。";
  }
  return std::nullopt;
}

// The schema as sqlite_schema lists it, in a fixed order.
std::vector<std::string> schema_rows(Conn& conn) {
  std::vector<std::string> rows;
  auto stmt = conn.prepare(
      "SELECT type||char(31)||name||char(31)||tbl_name||char(31)||coalesce(sql,char(30)) FROM sqlite_schema "
      "ORDER BY type,name");
  while (stmt.step()) rows.push_back(stmt.text(0));
  return rows;
}

// A stamp of the scripts' text and of the schema they left, kept in the
// library's user version once they have run (FNV-1a, 31 bits, never 0).
std::int64_t schema_stamp(Conn& conn) {
  std::uint32_t hash = 2166136261u;
  auto mix = [&hash](std::string_view text) {
    for (unsigned char c : text) hash = (hash ^ c) * 16777619u;
    hash = (hash ^ 0xffu) * 16777619u;
  };
  for (const auto* script : {&schema_script_1(), &schema_script_2(), &analyses_migration(), &lookup_indexes()}) {
    mix(*script);
  }
  for (const auto& row : schema_rows(conn)) mix(row);
  return static_cast<std::int64_t>(hash & 0x7fffffffu) | 1;
}

// The record a clean close leaves beside the library file.
std::string close_record_of(const std::string& file) { return file + "-closed"; }

std::int64_t nanoseconds(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

struct Identity {
  struct stat st {};
  std::string text() const {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%ju %ju %jd %jd %jd\n", static_cast<std::uintmax_t>(st.st_dev),
                  static_cast<std::uintmax_t>(st.st_ino), static_cast<std::intmax_t>(st.st_size),
                  static_cast<std::intmax_t>(nanoseconds(st.st_mtim)), static_cast<std::intmax_t>(nanoseconds(st.st_ctim)));
    return buf;
  }
};

std::optional<Identity> identity_of(const std::string& file) {
  Identity id;
  if (::stat(file.c_str(), &id.st) != 0 || !S_ISREG(id.st.st_mode)) return std::nullopt;
  return id;
}

// Whether SQLite left a journal beside the file: a connection still open
// elsewhere, or one that ended without closing.
bool journal_beside(const std::string& file) {
  struct stat st {};
  return ::lstat((file + "-wal").c_str(), &st) == 0 || ::lstat((file + "-journal").c_str(), &st) == 0;
}

// Whether a journal beside the file may hold writes: a rollback journal, or
// a log that is not empty. Opening and reading the library makes an empty
// log, and a connection elsewhere that has written nothing leaves it empty.
bool writes_beside(const std::string& file) {
  struct stat st {};
  if (::lstat((file + "-journal").c_str(), &st) == 0) return true;
  return ::lstat((file + "-wal").c_str(), &st) == 0 && st.st_size != 0;
}

// The file's identity, taken at a moment when the clock that stamps files
// has already passed its change time, so that any later write gives a later
// change time. Nothing on a file system whose stamps have no sub-second part:
// there a later write in the same second would look the same.
std::optional<Identity> settled_identity(const std::string& file) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    timespec before{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &before);
    auto id = identity_of(file);
    if (!id) return std::nullopt;
    if (id->st.st_mtim.tv_nsec == 0 && id->st.st_ctim.tv_nsec == 0) return std::nullopt;
    if (nanoseconds(before) > nanoseconds(id->st.st_ctim)) return id;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::nullopt;
}

}  // namespace

Integrity take_close_record(const std::filesystem::path& path) {
  const std::string file = path.string();
  const std::string record = close_record_of(file);
  std::string text;
  int fd = ::open(record.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Integrity::Unknown;
  char buf[256];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n > 0) text.assign(buf, static_cast<std::size_t>(n));
  // A record that stayed would vouch for whatever happens to the file next.
  if (::unlink(record.c_str()) != 0) return Integrity::Unknown;
  if (text.empty() || writes_beside(file)) return Integrity::Unknown;
  auto now = identity_of(file);
  return now && now->text() == text ? Integrity::ClosedCleanly : Integrity::Unknown;
}

bool close_cleanly(Conn& conn) {
  if (!conn) return false;
  const char* name = sqlite3_db_filename(conn.handle(), "main");
  const std::string file = name ? name : "";
  rollback_quietly(conn);
  // The record vouches for the file only when this connection's checks saw
  // everything in it: nobody else committed since they began.
  bool others = true;
  try {
    others = conn.others_committed();
  } catch (const base::Failure&) {
  }
  if (!conn.close() || others || file.empty() || journal_beside(file)) return false;
  auto id = settled_identity(file);
  if (!id) return false;
  const std::string record = close_record_of(file);
  const std::string text = id->text();
  int fd = ::open(record.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  written = ::close(fd) == 0 && written;
  if (!written) ::unlink(record.c_str());
  return written;
}

Conn open_library(const std::filesystem::path& path, const std::filesystem::path& default_media_dir) {
  const std::string file = path.string();
  try {
    // Refused before anything is made in the lost library's place.
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0 && errno == ENOENT) refuse_lost(file, default_media_dir);
    Conn conn = Conn::open(file);
    share_library(conn);
    // The data version is noted before the record of the last clean close
    // is read: a write by anyone before this point shows in the file or in
    // its log, and any later one moves the data version.
    watch(conn);
    init(conn, default_media_dir, take_close_record(path));
    return conn;
  } catch (const Error& e) {
    if (auto message = file_failure(file, e)) base::fail(*message);
    throw;
  }
}

bool init(Conn& conn, const std::filesystem::path& default_media_dir, Integrity integrity) {
  watch(conn);
  // A library not in the write-ahead log yet (a new one, or one another
  // program switched) is switched below, and that switch moves this
  // connection's own data version: such a library is read through, and the
  // watch starts again after the switch.
  const bool logged = conn.one("PRAGMA journal_mode").text(0) == "wal";
  if (!logged) integrity = Integrity::Unknown;
  const bool check = integrity != Integrity::ClosedCleanly;
  if (check) check_intact(conn);
  check_not_lost(conn, default_media_dir);
  // Re-creating the views and triggers is a write and a sync each time: a
  // library whose stamp says the schema is exactly what these scripts left is
  // only set up. Any difference (an older build's library, a trigger changed
  // by another program) runs them.
  const bool as_made = conn.one("PRAGMA user_version").integer(0) == schema_stamp(conn);
  if (as_made) {
    run_script(conn, connection_setup());
    run_script(conn, interrupted_jobs_reset());
  } else {
    run_script(conn, schema_script_1());
    run_script(conn, schema_script_2());
    if (!analyses_know_chapters(conn)) {
      Tx tx(conn);
      run_script(conn, analyses_migration());
      tx.commit();
    }
    run_script(conn, lookup_indexes());
    conn.exec(("PRAGMA user_version = " + std::to_string(schema_stamp(conn))).c_str());
  }
  if (!logged) conn.watch_others(true);

  // The program keeps the gram table, the placeholders of orphan media and
  // the search rows in step in the same transactions as the rows they follow.
  // Only a library written by someone else, or left by a crash or by a build
  // with another schema, can be out of step: one this build closed cleanly
  // and nobody touched since is not read through for them.
  const bool untouched = integrity == Integrity::ClosedCleanly && as_made;
  if (!untouched) {
    sync_grams(conn);
    Tx tx(conn);
    repair_media(conn);
    tx.commit();
  }

  // Queued files and temporaries of unfinished uploads are cleared at every
  // start: a clean close can end a process while an upload is being staged.
  // Files are deleted only while no other process has the library open: it
  // may be between placing a file and recording it, or writing one.
  clean_files(conn);
  if (const SoleUse sole(conn); sole.alone()) {
    std::vector<std::string> roots;
    auto stmt = conn.prepare("SELECT path FROM cache_roots");
    while (stmt.step()) roots.push_back(stmt.text(0));
    for (const auto& root : roots) media::remove_leftovers(root);
  }
  if (!untouched) backfill_search_index(conn);

  if (!setting(conn, "cache")) set_cache(conn, default_media_dir);
  return check;
}

}  // namespace db
