/*
 * Holds one process-wide map from file path to last recorded stamp, tied to a single folder; each
 * operation runs as a callback under the cache's lock.
 */
#include "hotfolder/seen_cache.h"

#include <unordered_map>

#include "base/error.h"
#include "base/poison_lock.h"

namespace hotfolder::seen_cache {

namespace {

struct State {
  std::string folder;
  std::unordered_map<std::string, Stamp> files;
};

base::PoisonLock<State>& SEEN() {
  static base::PoisonLock<State> cache(State{}, "Seen cache unavailable");
  return cache;
}

template <typename F>
void with_cache(F&& f) {
  try {
    auto guard = SEEN().lock();
    f(*guard);
  } catch (const base::Failure&) {
    // Poisoned: work without the cache.
  }
}

}  // namespace

void reset(const std::string& folder) {
  with_cache([&](State& s) {
    s.folder = folder;
    s.files.clear();
  });
}

void clear() { reset(std::string()); }

void follow(const std::string& folder) {
  with_cache([&](State& s) {
    if (s.folder == folder) return;
    s.folder = folder;
    s.files.clear();
  });
}

bool seen(const std::string& path, const Stamp& stamp) {
  // Stays false if the lock is poisoned and the callback never runs.
  bool found = false;
  with_cache([&](State& s) {
    auto it = s.files.find(path);
    // Size and time must both match: stored {10, 500} against {10, 501} is unseen.
    found = it != s.files.end() && it->second == stamp;
  });
  return found;
}

void record(const std::string& path, const Stamp& stamp) {
  // Overwrites the older stamp, so a changed file keeps one entry.
  with_cache([&](State& s) { s.files.insert_or_assign(path, stamp); });
}

}  // namespace hotfolder::seen_cache
