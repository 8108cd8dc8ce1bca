/*
 * Parses the compiled-in JSON on the first call of shared() and answers JSON-pointer lookups from
 * that one tree.
 */
#include "base/config.h"

#include "marrowlake_config.h"

namespace config {

const base::Json& shared() {
  static const base::Json value = base::parse_json(kSharedJson);
  return value;
}

// Non-string elements are dropped, so the list can be shorter than the array; a malformed pointer
// throws.
std::vector<std::string> strings(const char* pointer) {
  std::vector<std::string> out;
  const auto& root = shared();
  base::Json::json_pointer p(pointer);
  if (!root.contains(p) || !root.at(p).is_array()) return out;
  for (const auto& v : root.at(p))
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

std::string text(const char* pointer) {
  const auto& root = shared();
  base::Json::json_pointer p(pointer);
  if (!root.contains(p) || !root.at(p).is_string()) return {};
  return root.at(p).get<std::string>();
}

}  // namespace config
