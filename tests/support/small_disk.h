// A small file system of a test's own (tmpfs), for what a full or read-only
// disk does. Mounting needs root; where it is not permitted, mounted() is
// false and the test skips.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace testsupport {

class SmallDisk {
 public:
  explicit SmallDisk(std::size_t bytes) : options_("size=" + std::to_string(bytes) + ",mode=0755") {
    std::string pattern = (std::filesystem::temp_directory_path() / "marrowlake-disk-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return;
    path_ = pattern;
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options_.c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::filesystem::path& path() const { return path_; }

  // Takes all the space left with one file; returns whether the disk is full.
  bool fill() {
    int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    static const std::string chunk(4096, 'f');
    int error = 0;
    for (;;) {
      if (::write(fd, chunk.data(), chunk.size()) < 0) {
        error = errno;
        break;
      }
    }
    ::close(fd);
    return error == ENOSPC;
  }
  // Gives the space fill() took back.
  void free_space() { std::filesystem::remove(filler()); }

  // Remounts the disk read-only, or writable again.
  bool read_only(bool on) {
    unsigned long flags = MS_REMOUNT | MS_NOSUID | MS_NODEV | (on ? MS_RDONLY : 0);
    return ::mount("tmpfs", path_.c_str(), "tmpfs", flags, options_.c_str()) == 0;
  }

 private:
  std::filesystem::path filler() const { return path_ / "filler"; }

  std::string options_;
  std::filesystem::path path_;
  bool mounted_ = false;
};

}  // namespace testsupport
