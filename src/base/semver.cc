/*
 * Parses semantic version text into numbers and identifier lists, and puts two such versions in a
 * total order. Parsing cuts the text at its separators and checks each piece; the first piece that
 * fails ends it without a value. Comparing goes from the major number down to the build
 * identifiers and returns -1, 0 or 1 at the first difference.
 */
#include "base/semver.h"

#include <charconv>

namespace base {
namespace {

bool is_numeric(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Takes "0" but not "01" or an empty text. The digit check comes first, so from_chars can fail
// only on a number beyond 64 bits, which is refused rather than wrapped.
bool read_number(std::string_view s, std::uint64_t& out) {
  if (!is_numeric(s) || (s.size() > 1 && s[0] == '0')) return false;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

// An empty part fails, so "", "a..b" and "a." are all refused. On failure `out` may already hold
// the earlier parts.
bool split_identifiers(std::string_view s, bool numeric_no_leading_zero, std::vector<std::string>& out) {
  std::size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    auto part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty()) return false;
    for (char c : part) {
      bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    if (numeric_no_leading_zero && is_numeric(part) && part.size() > 1 && part[0] == '0') return false;
    out.emplace_back(part);
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

int compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool an = is_numeric(a[i]), bn = is_numeric(b[i]);
    if (an && bn) {
      // Compare as numbers of any length: strip leading zeros, then length, then text.
      auto strip = [](const std::string& s) {
        auto p = s.find_first_not_of('0');
        return p == std::string::npos ? std::string("0") : s.substr(p);
      };
      auto x = strip(a[i]), y = strip(b[i]);
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
      // Equal numbers can still differ in text, as build identifiers may carry leading zeros: "01"
      // and "1" both strip to "1", and the text then ranks "01" lower. Without this, distinct
      // versions would compare equal.
      if (int c = a[i].compare(b[i])) return c < 0 ? -1 : 1;
    } else if (an != bn) {
      return an ? -1 : 1;  // numeric identifiers rank lower
    } else if (int c = a[i].compare(b[i])) {
      return c < 0 ? -1 : 1;
    }
  }
  // All shared identifiers are equal here, so the shorter list ranks lower: "rc" before "rc.1".
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return 0;
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer v;
  // The plus is sought before the dash, because build text may hold dashes: "1.0.0+a-b" has no
  // pre-release. Only the first dash before the plus separates, so "1.0.0-a-b" has the pre-release
  // "a-b".
  auto plus = text.find('+');
  std::string_view core_pre = text.substr(0, plus);
  if (plus != std::string_view::npos && !split_identifiers(text.substr(plus + 1), false, v.build)) return std::nullopt;
  auto dash = core_pre.find('-');
  std::string_view core = core_pre.substr(0, dash);
  if (dash != std::string_view::npos && !split_identifiers(core_pre.substr(dash + 1), true, v.pre)) return std::nullopt;
  auto d1 = core.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  auto d2 = core.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  if (!read_number(core.substr(0, d1), v.major) || !read_number(core.substr(d1 + 1, d2 - d1 - 1), v.minor) ||
      !read_number(core.substr(d2 + 1), v.patch)) {
    return std::nullopt;
  }
  return v;
}

int compare(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // Must come before the list comparison, which would rank an empty list lowest and so put 1.0.0
  // below 1.0.0-rc.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  if (int c = compare_identifiers(a.pre, b.pre)) return c;
  return compare_identifiers(a.build, b.build);
}

}  // namespace base
