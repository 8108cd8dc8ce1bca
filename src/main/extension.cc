/*
 * Keeps a target folder identical to a source folder. For each folder level it first deletes
 * target entries whose names the source lacks, then walks the source, recursing into directories
 * and comparing files by content. Failures from the filesystem library or from read are thrown
 * through base::fail, so an error part-way leaves the entries handled so far in place, and a later
 * run picks up from there.
 */
#include "main/extension.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/error.h"
#include "base/replace_file.h"

namespace app {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::error_code& ec) { base::fail(ec.message()); }

// Gives the type of the path itself, so a symbolic link is seen as a link and not as what it
// points to. A missing path is no error: it comes back as not_found, which lets a target that does
// not exist yet pass the checks.
fs::file_type own_type(const fs::path& path) {
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) fail(ec);
  return status.type();
}

// The whole file; on failure the operating system's error in `error`.
std::optional<std::string> read_whole(const fs::path& path, int& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return std::nullopt;
  }
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal interrupted the read before any data came; the file position is unchanged, so just
    // try again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Lists the folder completely before returning, so the caller can delete entries without
// disturbing a running directory iteration.
std::vector<fs::path> entries(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  if (ec) fail(ec);
  return out;
}

void mirror_file(const fs::path& source, const fs::path& target) {
  if (own_type(target) == fs::file_type::symlink) base::fail("Invalid extension file");
  int error = 0;
  auto contents = read_whole(source, error);
  if (!contents) fail(std::error_code(error, std::system_category()));
  // An unreadable target counts as different and is replaced.
  if (read_whole(target, error) == contents) return;
  base::replace_file(target, [&](int fd) { base::write_all(fd, *contents); });
}

}  // namespace

void sync_extension(const fs::path& source, const fs::path& target) {
  if (own_type(source) != fs::file_type::directory || own_type(target) == fs::file_type::symlink)
    base::fail("Invalid extension directory");
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) fail(ec);

  // Prune what the source no longer has.
  for (const auto& entry : entries(target)) {
    auto type = own_type(entry);
    if (type != fs::file_type::regular && type != fs::file_type::directory) base::fail("Invalid extension path");
    // Only the name decides here; whether a file's contents differ is left to mirror_file.
    bool kept = fs::exists(source / entry.filename(), ec);
    if (ec) fail(ec);
    if (kept) continue;
    fs::remove_all(entry, ec);
    if (ec) fail(ec);
  }

  for (const auto& entry : entries(source)) {
    fs::path to = target / entry.filename();
    switch (own_type(entry)) {
      case fs::file_type::directory:
        sync_extension(entry, to);
        break;
      case fs::file_type::regular:
        mirror_file(entry, to);
        break;
      default:
        base::fail("Invalid extension file");
    }
  }
}

fs::path bundled_extension(ShellHandle& shell) {
  fs::path source = shell.resource_dir() / "extension";
  fs::path target = shell.app_data_dir() / "Chrome-Extension";
  std::error_code ec;
  // Checked before the mirror starts, because syncing from an incomplete source would prune the
  // files it lacks from the existing copy.
  if (!fs::is_regular_file(source / "manifest.json", ec)) base::fail("Missing bundled manifest");
  sync_extension(source, target);
  return target;
}

}  // namespace app
