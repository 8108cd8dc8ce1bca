/*
 * Keeps allowed paths in a set under one mutex; on_allow runs while it is held, so an override
 * calling back into this scope would deadlock.
 */
#include "app/shell.h"

namespace app {

void RememberingScope::allow_file(const std::filesystem::path& file) {
  std::lock_guard lock(mutex_);
  if (allowed_.insert(file.string()).second) on_allow(file);
}

bool RememberingScope::allowed(const std::filesystem::path& file) const {
  std::lock_guard lock(mutex_);
  return allowed_.count(file.native()) > 0;
}

std::size_t RememberingScope::size() const {
  std::lock_guard lock(mutex_);
  return allowed_.size();
}

}  // namespace app
