// Files of the hot folder already handled, kept in memory for the life of the
// process so that an unchanged file costs one metadata read per pass. Every
// call gives up quietly when the cache's lock is poisoned: the cache is then
// neither read nor updated, and files are simply hashed again.
#pragma once

#include <cstdint>
#include <string>

#include "hotfolder/hotfolder.h"

namespace hotfolder::seen_cache {

struct Stamp {
  std::uint64_t size = 0;
  MtimeMs mtime = 0;
  bool operator==(const Stamp&) const = default;
};

// Belongs to `folder` from now on, with nothing seen.
void reset(const std::string& folder);
// Belongs to no folder, with nothing seen.
void clear();
// Starts afresh for `folder` unless it already belongs to it.
void follow(const std::string& folder);
// Whether the file was handled with exactly this size and time.
bool seen(const std::string& path, const Stamp& stamp);
void record(const std::string& path, const Stamp& stamp);

}  // namespace hotfolder::seen_cache
