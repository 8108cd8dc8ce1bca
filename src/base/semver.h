// Semantic versions: MAJOR.MINOR.PATCH[-PRE][+BUILD].
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // dot-separated identifiers
  std::vector<std::string> build;  // dot-separated identifiers

  // Strict SemVer 2.0.0 text (no leading "v", no leading zeros).
  static std::optional<SemVer> parse(std::string_view text);
};

// Precedence: major, minor, patch, then pre-release (a version without one
// ranks higher), then build metadata compared like pre-release identifiers as
// the last tie-break, so that distinct versions never compare equal.
int compare(const SemVer& a, const SemVer& b);
inline bool operator<(const SemVer& a, const SemVer& b) { return compare(a, b) < 0; }
inline bool operator==(const SemVer& a, const SemVer& b) { return compare(a, b) == 0; }

}  // namespace base
