#include "base/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "base/error.h"
#include "base/uuid.h"

namespace base {
namespace {

constexpr int kNameAttempts = 16;
constexpr std::size_t kCopyChunk = 1 << 18;

// The mask as the kernel reports it, or -1 where it does not (no /proc, or a
// kernel before 4.7).
int reported_umask() {
  std::FILE* status = std::fopen("/proc/self/status", "re");
  if (!status) return -1;
  int mask = -1;
  char line[256];
  while (mask < 0 && std::fgets(line, sizeof line, status)) {
    unsigned value = 0;
    if (std::sscanf(line, "Umask: %o", &value) == 1) mask = static_cast<int>(value & 0777);
  }
  std::fclose(status);
  return mask;
}

// Asking umask(2) means setting it, for the whole process: done once here,
// while static initialisation still runs on the one thread there is.
const mode_t kUmaskAtStart = [] {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}();

std::string temporary_name() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char random[6];
  random_bytes(random, sizeof random);
  std::string name = ".tmp";
  for (unsigned char r : random) name += kAlphabet[r % kAlphabet.size()];
  return name;
}

}  // namespace

mode_t process_umask() {
  int reported = reported_umask();
  return reported >= 0 ? static_cast<mode_t>(reported) : kUmaskAtStart;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_os(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void copy_all(int from, int to) {
  std::string buffer(kCopyChunk, '\0');
  for (;;) {
    ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail_os(errno);
    if (n == 0) return;
    write_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
}

namespace {

// Moves a finished file to its name under a temporary name first, so a
// reader sees either the old or the new file whole.
void link_into_place(const std::filesystem::path& folder, const std::filesystem::path& target, int fd,
                     bool& linked, std::filesystem::path& temp) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  for (int attempt = 0;; ++attempt) {
    temp = folder / temporary_name();
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
    if (errno != EEXIST || attempt + 1 == kNameAttempts) fail_os(errno);
  }
  linked = true;
  if (::rename(temp.c_str(), target.c_str()) != 0) fail_os(errno);
  linked = false;
}

}  // namespace

void replace_file(const std::filesystem::path& target, const std::function<void(int fd)>& fill) {
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  std::filesystem::path temp;
  // An unnamed file while the data is written: a process killed half-way
  // leaves nothing in the user's folder. Where the file system cannot make
  // one, a hidden temporary name serves, removed on every failure.
  bool unnamed = true;
  int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL || errno == ENOENT)) {
    unnamed = false;
    for (int attempt = 0; fd < 0; ++attempt) {
      temp = folder / temporary_name();
      fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
      if (fd < 0 && (errno != EEXIST || attempt + 1 == kNameAttempts)) fail_os(errno);
    }
  } else if (fd < 0) {
    fail_os(errno);
  }
  bool named = !unnamed;
  try {
    fill(fd);
    if (::fsync(fd) != 0) fail_os(errno);
    if (unnamed) {
      // The umask an ordinary create would apply; O_TMPFILE leaves it to us.
      ::fchmod(fd, 0666 & ~process_umask());
      link_into_place(folder, target, fd, named, temp);
    }
    int closed = ::close(fd);
    fd = -1;
    if (closed != 0) fail_os(errno);
    if (!unnamed && ::rename(temp.c_str(), target.c_str()) != 0) fail_os(errno);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    if (named) ::unlink(temp.c_str());
    throw;
  }
}

}  // namespace base
