#include "base/json.h"

#include <cstdio>
#include <sstream>
#include <vector>

#include "base/error.h"
#include "base/json_canonical.h"

namespace base {
namespace {

// Scans the first value of `text` and reports whether its nesting exceeds the
// cap, without building anything.
bool nesting_exceeds(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      if (--depth <= 0) return false;
    }
  }
  return false;
}

std::string short_reason(const std::exception& e) {
  std::string what = e.what();
  // nlohmann prefixes "[json.exception.parse_error.101] "; keep the sentence.
  if (auto pos = what.find("] "); pos != std::string::npos && what.rfind("[json.exception", 0) == 0) {
    what = what.substr(pos + 2);
  }
  return what;
}

}  // namespace

Json parse_json(std::string_view text) {
  if (nesting_exceeds(text, kMaxJsonDepth)) fail("JSON nesting too deep");
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    fail("Invalid JSON: " + short_reason(e));
  }
}

Json parse_json_prefix(std::string_view text, std::size_t& used) {
  std::size_t start = 0;
  while (start < text.size() && (text[start] == ' ' || text[start] == '\t' || text[start] == '\n' || text[start] == '\r')) {
    ++start;
  }
  if (nesting_exceeds(text.substr(start), kMaxJsonDepth)) fail("JSON nesting too deep");
  Json out;
  std::size_t end = start;
  try {
    // nlohmann reads one value from a stream and leaves the rest unread.
    std::istringstream in{std::string(text.substr(start))};
    in >> out;
    auto pos = in.tellg();
    end = start + (pos < 0 ? text.size() - start : static_cast<std::size_t>(pos));
  } catch (const Json::exception& e) {
    fail("Invalid JSON: " + short_reason(e));
  }
  used = end;
  return out;
}

namespace {

std::string plain_dump(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Texts kept in written form sit near the top of an answer (the documents of
// a list); a value without one there is written in one call.
constexpr int kRawLevels = 2;
// Bytes handed to a file at a time.
constexpr std::size_t kPiece = 1 << 16;

bool holds_raw(const Json& value, int levels) {
  if (is_raw_json(value)) return true;
  if (levels == 0 || !value.is_structured()) return false;
  for (const auto& child : value) {
    if (holds_raw(child, levels - 1)) return true;
  }
  return false;
}

// Where a written value goes: a string, or a file the text is handed to in
// pieces as it grows, so a long answer is never held whole a second time.
struct Out {
  std::string text;
  std::FILE* file = nullptr;
  bool failed = false;

  void spill(std::size_t above) {
    if (!file || text.size() < above) return;
    if (!failed && std::fwrite(text.data(), 1, text.size(), file) != text.size()) failed = true;
    text.clear();
  }
};

void write(const Json& value, Out& out, int levels) {
  if (is_raw_json(value)) {
    const auto& bytes = value.get_binary();
    out.text.append(bytes.begin(), bytes.end());
  } else if (levels == 0 || !holds_raw(value, levels)) {
    out.text += plain_dump(value);
  } else if (value.is_object()) {
    out.text += '{';
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first) out.text += ',';
      first = false;
      out.text += plain_dump(Json(key));
      out.text += ':';
      write(member, out, levels - 1);
      out.spill(kPiece);
    }
    out.text += '}';
  } else {
    out.text += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out.text += ',';
      first = false;
      write(element, out, levels - 1);
      out.spill(kPiece);
    }
    out.text += ']';
  }
}

}  // namespace

std::string dump_json(const Json& value) {
  if (!holds_raw(value, kRawLevels)) return plain_dump(value);
  Out out;
  write(value, out, kRawLevels);
  return std::move(out.text);
}

bool write_json(const Json& value, std::FILE* file) {
  Out out;
  out.file = file;
  write(value, out, kRawLevels);
  out.spill(0);
  return !out.failed;
}

int json_depth(const Json& value) {
  if (!value.is_structured()) return 0;
  int deepest = 0;
  for (const auto& child : value) deepest = std::max(deepest, json_depth(child));
  return deepest + 1;
}

void check_json_depth(const Json& value) {
  // Walk iteratively: the point is not to trust the value's shape.
  std::vector<std::pair<const Json*, int>> stack{{&value, 0}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (!node->is_structured()) continue;
    if (depth + 1 > kMaxJsonDepth) fail("JSON nesting too deep");
    for (const auto& child : *node) stack.emplace_back(&child, depth + 1);
  }
}

std::optional<std::string> opt_string(const Json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool opt_true(const Json& args, std::string_view key) {
  if (!args.is_object()) return false;
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

std::optional<std::int64_t> opt_index(const Json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

bool req_bool(const Json& args, std::string_view key) {
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end() && it->is_boolean()) return it->get<bool>();
  }
  fail(std::string(key));
}

}  // namespace base
