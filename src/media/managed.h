// Managed media files: UUID-named files lying directly in a registered media
// folder, and the one check through which any such path is accepted back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "db/sqlite.h"

namespace media {

// The 12 allowed extensions, without the dot, case-sensitive.
bool extension_ok(std::string_view ext);

// A new managed file name in the folder (canonical form); creates nothing.
// Fails "Unsupported file type" for an extension not on the list.
std::filesystem::path target(const std::filesystem::path& folder, std::string_view ext);

// A new managed file while it is written: it lies under a temporary name (the
// final name with the extension "part") until it is complete, flushed and
// placed, so a crash never leaves a partial file under a managed name. The
// temporary file is deleted when the value goes away unplaced.
class Staged {
 public:
  // Creates the temporary file for a new managed file of extension `ext` in
  // `folder`. Fails "Unsupported file type" or with the system's error.
  Staged(const std::filesystem::path& folder, std::string_view ext);
  Staged(Staged&& other) noexcept;
  Staged& operator=(Staged&&) = delete;
  ~Staged();

  // Appends bytes; fails with the system's error.
  void write(const char* data, std::size_t size);
  std::uint64_t size() const { return size_; }
  const std::filesystem::path& temporary() const { return temporary_; }
  const std::filesystem::path& final_path() const { return final_; }

  // Flushes the data to the disk and closes the file.
  void finish();

  // Needs the database lock and no open transaction. Commits the final name
  // to the clean-up queue, moves the finished file there and flushes the
  // folder. The file then belongs to the queue: the transaction that records
  // it must also take it out of the queue (claim), and if that never commits
  // the next clean-up deletes it.
  std::filesystem::path place(db::Conn& conn);

 private:
  std::filesystem::path final_;
  std::filesystem::path temporary_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  bool placed_ = false;
};

// Inside the transaction that records a placed file: it is in use now, so the
// clean-up queue lets go of it.
void claim(db::Conn& conn, const std::filesystem::path& placed);

// Flushes a finished file's data to the disk, so a row committed after it
// never names an empty or partial file. Fails with the system's error.
void sync_file(const std::filesystem::path& file);

// Flushes a folder's entry list, so a file created or renamed in it survives
// a power loss. Fails with the system's error.
void sync_folder(const std::filesystem::path& folder);

// Deletes the temporary files an interrupted run left in a media folder:
// regular files named as a UUID followed by ".part", or by "-", a number and
// ".jpg" (frames being written). Nothing else is touched; a folder that
// cannot be read is left alone.
void remove_leftovers(const std::filesystem::path& folder);

// The canonical path of an existing managed file in a registered media
// folder, or a failure. Needs the database lock (reads cache_roots). Read or
// delete the file only through the path it returns (see open_checked and
// remove_checked), never through the path that was given.
std::filesystem::path safe(db::Conn& conn, const std::filesystem::path& path);

// Checks many paths with safe()'s answer, learning once per folder what
// safe() learns from each file's path: whether the folder is its own real
// path and a registered media folder. Each file then costs its name checks
// and one lstat instead of resolving every component of its path; once a
// folder has had many files checked, it is listed once and its regular files
// are known without an lstat each. For the checks of one snapshot: what is
// learnt of a folder is kept for the checker's life. The registered folders
// are read when it is made (under the database lock); after that it touches
// no database and may check from several threads at once.
class SafeChecker {
 public:
  explicit SafeChecker(db::Conn& conn);
  // The canonical path safe() would return, or nothing where it would fail.
  std::optional<std::filesystem::path> check(const std::filesystem::path& path);

  // Files checked one by one in a folder before it is listed instead.
  static constexpr int kListAfter = 256;

 private:
  struct Folder {
    bool ok = false;
    int checked = 0;
    std::optional<std::unordered_set<std::string>> regular_files;  // once listed
  };
  std::unordered_set<std::string> registered_;
  std::mutex mutex_;
  std::unordered_map<std::string, Folder> folders_;
};

// Opens a path returned by safe() for reading without following a symbolic
// link in its last component, and only when it is a regular file. Returns an
// owned descriptor (close it); fails with the operating system's error.
int open_checked(const std::filesystem::path& canonical);

// Deletes a path returned by safe() when it is still a regular file (a
// symbolic link put in its place is left alone). Fails with the operating
// system's error.
void remove_checked(const std::filesystem::path& canonical);

// The canonical path of an asset's local original, or element `index` of its
// localImages, accepted by safe(); no value when the asset's document names
// no such file. An unknown asset fails with the no-row error.
std::optional<std::filesystem::path> local_original(db::Conn& conn, std::string_view asset_id,
                                                    std::optional<std::uint64_t> index = std::nullopt);

// local_original() where the original must exist: no such file fails with
// the database layer's null-value error.
std::filesystem::path original(db::Conn& conn, std::string_view asset_id,
                               std::optional<std::uint64_t> index = std::nullopt);

// The operation removeOriginal, inside the operation's transaction. With
// force it detaches the asset's original and queues its files; without force
// it is the automatic removal after a transcription. Either way files are
// only queued: the caller runs db::clean_files after the commit.
void discard_original(db::Conn& conn, std::string_view asset_id, bool force);

}  // namespace media
