#include "main/read_media.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "base/error.h"
#include "base/fd.h"
#include "media/managed.h"

namespace app {

std::string read_media(App& app, const std::filesystem::path& path) {
  std::filesystem::path canonical;
  {
    auto guard = app.db();
    canonical = media::safe(*guard, path);
  }

  // Opened without following a link, then measured on the open file, so
  // what is read is what was checked.
  base::Fd file(media::open_checked(canonical));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) base::fail_os(errno);
  if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > kReadMediaLimit) {
    base::fail("File exceeds IPC limit");
  }

  // Read one byte past the limit at most: a file that grew since fstat is
  // refused like one that was too large from the start.
  std::string bytes(static_cast<std::size_t>(info.st_size) + 1, '\0');
  std::size_t used = 0;
  while (used < bytes.size()) {
    ssize_t n = ::read(file.get(), bytes.data() + used, bytes.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      base::fail_os(errno);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    if (used == bytes.size() && used <= kReadMediaLimit) bytes.resize(std::min(bytes.size() * 2, kReadMediaLimit + 1));
  }
  if (used > kReadMediaLimit) base::fail("File exceeds IPC limit");
  bytes.resize(used);
  return bytes;
}

MediaAnswer run_read_media(App& app, const base::Json& args) {
  try {
    return {true, read_media(app, val(args, "path")), {}};
  } catch (const base::Failure& failure) {
    return {false, {}, failure.what()};
  } catch (const std::exception& bug) {
    return {false, {}, std::string("background task failed: ") + bug.what()};
  } catch (...) {
    return {false, {}, "background task failed"};
  }
}

}  // namespace app
