// Writing a stream of media bytes into the media folder as a new managed file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "media/managed.h"

namespace bridge {

// Reads up to `size` bytes into `buffer` and returns how many it read, 0 at
// the end of the stream. A read error is thrown.
using StreamReader = std::function<std::size_t(char* buffer, std::size_t size)>;

// Copies the stream into a new managed file in `folder` (named by
// media::target with `ext`), still under its temporary name and flushed to
// the disk; the caller places it (media::Staged::place) or lets it go, which
// deletes it. At most limit + 1 bytes are read. Fails "Unsupported file type"
// for an extension off the list, and "Invalid stream length" (leaving no
// file) when the stream is empty, longer than `limit`, or breaks off with an
// error.
media::Staged store_stream(const StreamReader& read, const std::filesystem::path& folder, std::string_view ext,
                           std::uint64_t limit);

// A reader over an open file descriptor (not owned).
StreamReader fd_reader(int fd);

}  // namespace bridge
