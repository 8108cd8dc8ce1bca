/*
 * Creates, checks and removes UUID-named media files and keeps them in step with the database. A
 * new file is written through Staged, whose place() queues the final name for clean-up before the
 * rename; the transaction that records the file then calls claim() to take it off the queue.
 * Stored paths come back through safe(), or SafeChecker for many, before open_checked() or
 * remove_checked() uses them. The discard functions change rows only, clearing references and
 * putting paths in pending_file_cleanup.
 */
#include "media/managed.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>
#include <vector>
#include <limits>
#include <system_error>

#include "base/error.h"
#include "base/fd.h"
#include "base/text.h"
#include "base/uuid.h"
#include "db/settings.h"

namespace media {

namespace {

namespace fs = std::filesystem;

// target() and check_name() both depend on this list, so dropping an ending also makes files
// already stored with it fail safe().
constexpr std::array<std::string_view, 12> kExtensions{"mp4", "mov", "m4v", "mkv", "webm", "mp3",
                                                       "wav", "m4a", "jpg", "jpeg", "png", "webp"};
constexpr const char* kBusy = "该素材仍在处理中，请等待当前任务结束";

}  // namespace

bool extension_ok(std::string_view ext) {
  for (auto allowed : kExtensions)
    if (allowed == ext) return true;
  return false;
}

fs::path target(const fs::path& folder, std::string_view ext) {
  if (!extension_ok(ext)) base::fail("Unsupported file type");
  std::error_code ec;
  // safe() later compares a path's folder with its canonical form, so a name built on a linked or
  // relative folder would be refused.
  fs::path canonical = fs::canonical(folder, ec);
  if (ec) base::fail(ec.message());
  return canonical / (base::uid() + "." + std::string(ext));
}

// temporary_ is built from final_, so final_ must stay declared before it. The ".part" name is a
// form remove_leftovers() recognises.
Staged::Staged(const fs::path& folder, std::string_view ext) : final_(target(folder, ext)), temporary_(final_) {
  temporary_.replace_extension("part");
  // O_EXCL makes an existing name an error instead of writing into another file. When this throws,
  // the destructor does not run, so that other file is not unlinked either.
  fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd_ < 0) base::fail_os(errno);
}

// The source is left with no descriptor and marked placed, so its destructor neither closes the
// file nor deletes the temporary now owned here.
Staged::Staged(Staged&& other) noexcept
    : final_(std::move(other.final_)),
      temporary_(std::move(other.temporary_)),
      fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      placed_(std::exchange(other.placed_, true)) {}

Staged::~Staged() {
  if (fd_ >= 0) ::close(fd_);
  if (!placed_) ::unlink(temporary_.c_str());
}

void Staged::write(const char* data, std::size_t size) {
  while (size > 0) {
    // A write may take fewer bytes than asked: if 4 of 10 are taken, the loop goes on with the
    // other 6.
    ssize_t n = ::write(fd_, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      base::fail_os(errno);
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    size_ += static_cast<std::uint64_t>(n);
  }
}

void Staged::finish() {
  if (fd_ < 0) return;
  if (::fsync(fd_) != 0) base::fail_os(errno);
  int closed = ::close(fd_);
  // Cleared before the error check: the destructor must not close the number again, as another
  // thread may have been given it since.
  fd_ = -1;
  if (closed != 0) base::fail_os(errno);
}

fs::path Staged::place(db::Conn& conn) {
  finish();
  {
    // Committed before the rename, so a crash right after the rename leaves a file the queue
    // knows, not a stray one. If the rename fails, the row names a file that does not exist.
    db::Tx tx(conn);
    conn.run("INSERT OR IGNORE INTO pending_file_cleanup VALUES(?)", final_.native());
    tx.commit();
  }
  if (::rename(temporary_.c_str(), final_.c_str()) != 0) base::fail_os(errno);
  // Set before sync_folder(), which can throw: the temporary name is already gone by then, and the
  // final one stays queued.
  placed_ = true;
  sync_folder(final_.parent_path());
  return final_;
}

void claim(db::Conn& conn, const fs::path& placed) {
  conn.run("DELETE FROM pending_file_cleanup WHERE path=?", placed.native());
}

void sync_file(const fs::path& file) {
  base::Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid() || ::fsync(fd.get()) != 0) base::fail_os(errno);
}

void sync_folder(const fs::path& folder) {
  base::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid() || ::fsync(dir.get()) != 0) base::fail_os(errno);
}

namespace {

bool leftover_name(std::string_view name) {
  if (name.size() < 36) return false;
  // The ending first: the folder is mostly media files, whose ending is not
  // a temporary's.
  std::string_view rest = name.substr(36);
  bool part = rest == ".part";
  if (!part && (!rest.starts_with("-") || !rest.ends_with(".jpg"))) return false;
  if (base::read_uuid(name.substr(0, 36)) != name.substr(0, 36)) return false;
  if (part) return true;
  // The 5 is the leading "-" plus ".jpg": for "-12.jpg", 7 - 5 leaves "12". The checks above make
  // rest at least 5 long, so the subtraction cannot wrap; "-.jpg" gives no digits and is refused.
  std::string_view digits = rest.substr(1, rest.size() - 5);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

void remove_leftovers(const fs::path& folder) {
  base::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return;
  // closedir() closes the descriptor its stream was made from, so the stream gets a duplicate and
  // dir stays open for the deletions below.
  int listed = ::dup(dir.get());
  if (listed < 0) return;
  DIR* stream = ::fdopendir(listed);
  if (!stream) {
    ::close(listed);
    return;
  }
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(stream)) {
    if (leftover_name(entry->d_name)) names.emplace_back(entry->d_name);
  }
  ::closedir(stream);
  // Deleting starts after the listing ends, so the folder is not changed by this loop while it is
  // being read.
  for (const auto& name : names) {
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      ::unlinkat(dir.get(), name.c_str(), 0);
    }
  }
}

namespace {

// The checks of a managed file's name: a UUID in its own hyphenated lower
// case, a dot and an allowed extension.
void check_name(const fs::path& path) {
  if (!path.has_parent_path()) base::fail("Invalid path");
  const std::string stem = path.stem().native();
  if (!base::valid_utf8(stem)) base::fail("Invalid filename");
  auto uuid = base::read_uuid(stem);
  if (!uuid) base::fail("Invalid UUID");
  if (*uuid != stem) base::fail("Invalid managed file");
  std::string ext = path.extension().native();
  // extension() keeps the dot, so substr(1) drops it; the empty test comes first because substr(1)
  // on an empty view throws.
  if (ext.empty() || !base::valid_utf8(ext) || !extension_ok(std::string_view(ext).substr(1))) {
    base::fail("Invalid managed file");
  }
}

}  // namespace

fs::path safe(db::Conn& conn, const fs::path& path) {
  check_name(path);

  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) base::fail(ec.message());
  if (!canonical.has_parent_path()) base::fail("Outside cache");
  // The given path must already name the file's real folder and name: no
  // link, no "..", no renamed target.
  if (canonical.parent_path() != path.parent_path()) base::fail("Outside cache");
  if (canonical.filename() != path.filename()) base::fail("Outside cache");
  if (!fs::is_regular_file(fs::symlink_status(canonical, ec))) base::fail("Outside cache");

  const std::string folder = path.parent_path().native();
  auto stmt = conn.prepare("SELECT 1 FROM cache_roots WHERE path=?");
  // In the other branch a null bind makes the test path=NULL, which matches no row, so such a
  // folder ends as an unregistered one.
  if (base::valid_utf8(folder)) stmt.bind(1, folder);
  else stmt.bind(1, db::Null{});
  stmt.one();
  return canonical;
}

namespace {

// The names of a folder's regular files (links and other kinds left out), or
// nothing when it cannot be listed.
std::optional<std::unordered_set<std::string>> regular_files_in(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return std::nullopt;
  std::unordered_set<std::string> names;
  bool failed = false;
  // readdir() returns null both at the end and on an error, and errno alone tells them apart, so
  // it must start at zero.
  errno = 0;
  while (dirent* entry = ::readdir(dir)) {
    bool regular = entry->d_type == DT_REG;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      regular = ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    }
    if (regular) names.emplace(entry->d_name);
  }
  if (errno != 0) failed = true;
  ::closedir(dir);
  if (failed) return std::nullopt;
  return names;
}

}  // namespace

SafeChecker::SafeChecker(db::Conn& conn) {
  auto stmt = conn.prepare("SELECT path FROM cache_roots WHERE path IS NOT NULL");
  while (stmt.step()) registered_.insert(stmt.text(0));
}

std::optional<fs::path> SafeChecker::check(const fs::path& path) {
  try {
    check_name(path);
  } catch (const base::Failure&) {
    return std::nullopt;
  }
  // When the folder is its own real path, the file's real path is the given
  // one exactly when the file itself is no link: a regular file by lstat.
  const std::string folder = path.parent_path().native();
  {
    std::lock_guard lock(mutex_);
    auto known = folders_.find(folder);
    if (known == folders_.end()) {
      std::error_code ec;
      fs::path real = fs::canonical(path.parent_path(), ec);
      Folder state;
      // A folder name that is not UTF-8 was never stored as one.
      state.ok = !ec && real == path.parent_path() && base::valid_utf8(folder) && registered_.count(folder) > 0;
      known = folders_.emplace(folder, std::move(state)).first;
    }
    Folder& state = known->second;
    if (!state.ok) return std::nullopt;
    // Checks 1 to 256 in a folder go on to the lstat below; the 257th lists the folder. If the
    // listing fails, that file also falls to lstat and the next check tries again.
    if (!state.regular_files && ++state.checked > kListAfter) state.regular_files = regular_files_in(folder);
    if (state.regular_files) {
      if (state.regular_files->count(path.filename().native()) == 0) return std::nullopt;
      return path;
    }
  }
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(path, ec)) || ec) return std::nullopt;
  return path;
}

int open_checked(const fs::path& canonical) {
  base::Fd file(::open(canonical.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) base::fail_os(errno);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) base::fail_os(errno);
  if (!S_ISREG(st.st_mode)) base::fail("Outside cache");
  // Regular files ignore O_NONBLOCK; drop it so readers see ordinary reads.
  int flags = ::fcntl(file.get(), F_GETFL);
  if (flags >= 0) ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
  return file.release();
}

void remove_checked(const fs::path& canonical) {
  base::Fd dir(::open(canonical.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) base::fail_os(errno);
  const std::string name = canonical.filename().native();
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) base::fail_os(errno);
  if (!S_ISREG(st.st_mode)) base::fail("Outside cache");
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0) base::fail_os(errno);
}

std::optional<fs::path> local_original(db::Conn& conn, std::string_view asset_id,
                                       std::optional<std::uint64_t> index) {
  std::optional<db::Stmt> stmt;
  // The clamp matters because a position above the signed maximum would turn negative in the cast:
  // 2^64 - 1 would become -1 instead of a huge position.
  if (index) {
    // No array is that long; the biggest position SQLite takes reads as missing.
    auto position = static_cast<std::int64_t>(
        std::min<std::uint64_t>(*index, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    stmt.emplace(conn.one("SELECT doc->'localImages'->>? FROM asset_documents WHERE id=?", position, asset_id));
  } else {
    stmt.emplace(conn.one("SELECT doc->>'mediaLocalPath' FROM asset_documents WHERE id=?", asset_id));
  }
  // Null covers a missing key, an index past the end of the array and a JSON null alike.
  if (stmt->is_null(0)) return std::nullopt;
  return safe(conn, fs::path(stmt->text(0)));
}

fs::path original(db::Conn& conn, std::string_view asset_id, std::optional<std::uint64_t> index) {
  auto found = local_original(conn, asset_id, index);
  if (!found) base::fail("Query returned a null value");
  return std::move(*found);
}

namespace {

void discard_forced(db::Conn& conn, std::string_view asset_id) {
  auto row = conn.one(
      "SELECT status IN ('running','fetching','extracting','polishing') OR "
      "EXISTS(SELECT 1 FROM jobs WHERE asset_id=assets.id AND status='running'),platform,work_id "
      "FROM assets WHERE id=?",
      asset_id);
  if (row.integer(0) != 0) base::fail(kBusy);
  const std::string platform = row.text(1);
  const std::string work_id = row.text(2);

  conn.run("INSERT OR IGNORE INTO pending_file_cleanup SELECT path FROM asset_files WHERE asset_id=?", asset_id);
  conn.run("UPDATE asset_ocr_blocks SET image_path='' WHERE asset_id=?", asset_id);
  // json_remove raises an error on malformed JSON, so json_valid keeps one unreadable checkpoint
  // from failing the whole removal.
  conn.run(
      "UPDATE checkpoints SET data=json_remove(data,'$.frames') WHERE json_valid(data) AND job_id IN "
      "(SELECT id FROM jobs WHERE asset_id=? AND status<>'running')",
      asset_id);
  conn.run("UPDATE assets SET media_local_path=NULL WHERE id=?", asset_id);
  // Assets of one work share its media rows. With A and B on a work, discarding A keeps the rows
  // because B has no detached marker; discarding B later finds A's marker, set by the last
  // statement here, and deletes them.
  conn.run(
      "DELETE FROM media WHERE platform=? AND work_id=? AND NOT EXISTS(SELECT 1 FROM assets o "
      "WHERE o.platform=? AND o.work_id=? AND o.id<>? AND NOT EXISTS(SELECT 1 FROM settings WHERE key='detached:'||o.id))",
      platform, work_id, platform, work_id, asset_id);
  db::set(conn, db::detached_key(asset_id), "1");
}

// The automatic removal after a transcription: every unmet condition ends it
// quietly. The original is queued, not deleted: the clean-up after the commit
// deletes it, so a rolled-back removal never loses the file.
void discard_automatic(db::Conn& conn, std::string_view asset_id) {
  if (db::setting(conn, "autoDelete") != "true") return;
  std::optional<std::string> audio;
  {
    // Another unfinished asset of the same work keeps the original. The subquery also sees this
    // asset, harmlessly, as it is completed.
    auto stmt = conn.prepare(
        "SELECT audio_local_path FROM assets a WHERE id=? AND status='completed' AND content_type='video' "
        "AND NOT EXISTS(SELECT 1 FROM assets o WHERE o.platform=a.platform AND o.work_id=a.work_id "
        "AND o.status<>'completed')");
    stmt.bind(1, asset_id);
    if (!stmt.step()) return;
    audio = stmt.opt_text(0);
  }
  if (!audio) return;
  fs::path original_path;
  try {
    // The result is dropped: the call proves the audio track is still a managed file on disk
    // before the original is given up.
    safe(conn, fs::path(*audio));
    original_path = original(conn, asset_id);
  } catch (const base::Failure&) {
    return;
  }
  const std::string& text = original_path.native();
  conn.run("DELETE FROM media WHERE path=?", text);
  // Matched by path, not by asset, so other assets pointing to the same file lose the reference
  // too.
  conn.run("UPDATE assets SET media_local_path=NULL WHERE media_local_path=?", text);
  conn.run("INSERT OR IGNORE INTO pending_file_cleanup VALUES(?)", text);
}

}  // namespace

void discard_original(db::Conn& conn, std::string_view asset_id, bool force) {
  if (force) discard_forced(conn, asset_id);
  else discard_automatic(conn, asset_id);
}

}  // namespace media
