// The message a call fails with, for tests that compare it.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"

namespace testsupport {

// What failure_of answers for a call that ends normally.
inline constexpr const char* kNoFailure = "(no failure)";

// The message of the base::Failure that `run` throws, or kNoFailure. Any
// other exception passes through: it is a bug, not a failure.
template <typename F>
std::string failure_of(F&& run) {
  try {
    std::forward<F>(run)();
  } catch (const base::Failure& failure) {
    return failure.what();
  }
  return kNoFailure;
}

}  // namespace testsupport
