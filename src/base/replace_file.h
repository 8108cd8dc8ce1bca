// Replacing a file whole: the new contents go to a temporary file in the
// same folder, which is then renamed over the target, so a reader (or a
// failure halfway) never sees a partly written file and a failed write leaves
// the old file as it was. While the data is written the file has no name at
// all where the file system allows it, so a killed process leaves nothing.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string_view>

namespace base {

// Creates an unnamed file in the folder of `target` (mode 0666 before the
// umask), lets `fill` write to its descriptor, flushes it to disk, names it
// ".tmp" + 6 random characters and renames that over `target`. (Without
// unnamed files the temporary name is given at the start.) On any failure
// the temporary file is removed and the failure (the operating system's
// error text) passes on.
void replace_file(const std::filesystem::path& target, const std::function<void(int fd)>& fill);

// The process's file mode creation mask, read without changing it: setting
// it even for a moment would race with every other thread creating files.
// Where the kernel does not report it, the mask the program started with.
mode_t process_umask();

// Writes all of `bytes` to `fd`; fails with the operating system's error.
void write_all(int fd, std::string_view bytes);

// Copies everything `from` still holds to `to`; fails with the operating
// system's error of the read or the write that failed (a full disk is
// ENOSPC, never a generic input/output error).
void copy_all(int from, int to);

}  // namespace base
