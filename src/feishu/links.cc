/*
 * Checks Feishu links and identifiers, and digs identifiers out of tool replies whose layout
 * varies. The two extract functions first try a list of known places, then fall back to
 * dfs_allowed, a bounded search that accepts a value only under a known key and in the right form.
 * list_base_tables runs the tool and turns its reply into a capped list of tables. reply_member is
 * the shared way to step into a reply, here and in login.cc; the pointers it returns point into
 * that reply and last no longer than it does.
 */
#include "feishu/links.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <initializer_list>

#include "base/config.h"
#include "base/error.h"
#include "base/text.h"
#include "base/url.h"
#include "feishu/cli.h"

namespace feishu {
namespace {

using base::Json;

auto constexpr MaxVisits = std::size_t{512};
auto constexpr MaxDepth = 7;
auto constexpr MaxArrayElements = std::size_t{16};
auto constexpr MaxListedTables = std::size_t{100};
auto constexpr MaxTableName = std::size_t{64};

// Bars the descent into these members. None of the names is an accepted key either, so a string
// directly under one is not taken.
constexpr std::array<std::string_view, 6> kSkippedKeys{"app_id",     "open_id",    "space_id",
                                                       "node_token", "tenant_key", "folder_token"};
constexpr std::array<std::string_view, 5> kTokenKeys{"appToken", "app_token", "baseToken", "base_token",
                                                     "created_base_token"};
constexpr std::array<std::string_view, 4> kTableKeys{"tableId", "table_id", "defaultTableId", "default_table_id"};

// Spelled out as ASCII ranges because std::isalnum depends on the locale and is undefined for a
// negative char, which a UTF-8 byte can be.
bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool all_alnum(std::string_view text) { return std::all_of(text.begin(), text.end(), alnum); }

template <std::size_t N>
bool among(const std::array<std::string_view, N>& list, std::string_view key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

// The first of the places that holds a text not blank after trimming.
std::optional<std::string> first_text(const Json& reply,
                                      std::initializer_list<std::initializer_list<std::string_view>> places) {
  // Order is priority. Only blankness is tested here; the extract functions check the form of the
  // text afterwards.
  for (auto place : places) {
    const Json* value = reply_member(reply, place);
    if (value && value->is_string()) {
      std::string_view trimmed = base::trim(value->get_ref<const std::string&>());
      if (!trimmed.empty()) return std::string(trimmed);
    }
  }
  return std::nullopt;
}

bool accepted_key(Wanted wanted, std::string_view key, std::string_view parent_key) {
  if (wanted == Wanted::BaseToken) return among(kTokenKeys, key);
  // A bare "id" is too common a key to trust by itself, so it counts only directly under "table"
  // or "tables".
  return among(kTableKeys, key) || (key == "id" && (parent_key == "table" || parent_key == "tables"));
}

bool rule(Wanted wanted, std::string_view text) {
  return wanted == Wanted::BaseToken ? valid_base(text) : valid_table(text);
}

bool on_web_domains(std::string_view host) {
  for (const auto& domain : config::strings("/feishu/webDomains")) {
    if (host == domain) return true;
    // The character before the suffix must be a dot. With the domain "example.com" (11
    // characters), "a.example.com" has 13, and index 13 - 11 - 1 = 1 is the dot, so it matches;
    // "badexample.com" has 14, and index 2 is "d", so it does not.
    if (host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.')
      return true;
  }
  return false;
}

const Json* text_member(const Json& element, std::string_view key) {
  auto found = element.find(key);
  return found != element.end() && found->is_string() ? &*found : nullptr;
}

}  // namespace

const Json* reply_member(const Json& reply, std::initializer_list<std::string_view> path) {
  // An empty path gives the reply itself. A member that is JSON null still gives a non-null
  // pointer, so callers test the type as well.
  const Json* at = &reply;
  for (auto key : path) {
    if (!at->is_object()) return nullptr;
    auto found = at->find(key);
    if (found == at->end()) return nullptr;
    at = &*found;
  }
  return at;
}

bool has_blank_or_control(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    char32_t c = base::next_code_point(text, pos);
    if (c <= 32 || base::is_control(c) || u_isUWhiteSpace(static_cast<UChar32>(c))) return true;
  }
  return false;
}

std::string valid_feishu_url(std::string_view link, const std::string& invalid_message,
                             const std::string& domain_message) {
  std::string_view trimmed = base::trim(link);
  if (trimmed.empty()) base::fail(invalid_message);
  // This test and the next look at the raw text, before parsing. Parsers that follow the WHATWG
  // rules read a backslash in an https link as a slash and drop tabs and line breaks, so
  // afterwards these characters could no longer be seen.
  if (trimmed.find('\\') != std::string_view::npos) base::fail(invalid_message);
  if (has_blank_or_control(trimmed)) base::fail(invalid_message);
  base::Url url = base::parse_url_or_fail(trimmed);
  if (!url.host || url.host->empty()) base::fail(domain_message);
  if (url.scheme != "https" || url.port || !url.username.empty() || !url.password.empty()) base::fail(invalid_message);
  std::string host = base::ascii_lower(*url.host);
  // Needed besides the domain test: ".example.com" ends with "example.com" after a dot and would
  // pass on_web_domains with an empty first label.
  if (host.starts_with('.') || host.find("..") != std::string::npos) base::fail(domain_message);
  if (!on_web_domains(host)) base::fail(domain_message);
  // Returns the parsed form, not the input, so the caller uses the link whose parts were checked.
  return url.href();
}

bool valid_base(std::string_view text) {
  // Trims for the test only. A caller that stores or sends the value has to trim it too, as
  // save_config and dfs_allowed do.
  std::string_view token = base::trim(text);
  return token.size() >= 10 && token.size() <= 64 && all_alnum(token);
}

bool valid_table(std::string_view text) {
  std::string_view id = base::trim(text);
  return id.size() >= 9 && id.size() <= 64 && id.starts_with("tbl") && all_alnum(id);
}

std::optional<std::string> dfs_allowed(const Json& value, int depth, std::size_t& visited, Wanted wanted,
                                       std::string_view parent_key) {
  // visited is one counter for the whole search, shared by reference, and plain strings and
  // numbers use it up as well. The root has depth 0. In {"result":{"tables":[{"id":"tblAbc123"}]}}
  // the element is reached at depth 3 as the fourth visit, and its "id" is accepted because the
  // parent key is "tables".
  if (visited >= MaxVisits || depth >= MaxDepth) return std::nullopt;
  ++visited;
  if (value.is_array()) {
    std::size_t n = std::min(value.size(), MaxArrayElements);
    for (std::size_t i = 0; i < n; ++i) {
      // Elements inherit the array's own key as parent_key; without that, "id" inside a "tables"
      // list would not be recognised.
      if (auto hit = dfs_allowed(value[i], depth + 1, visited, wanted, parent_key)) return hit;
    }
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  // The object's own members come before any descent, so a match here wins over one nested deeper
  // in the same object. A value of the wrong form is passed over and the search goes on.
  for (const auto& [key, member] : value.items()) {
    if (!accepted_key(wanted, key, parent_key) || !member.is_string()) continue;
    std::string_view trimmed = base::trim(member.get_ref<const std::string&>());
    if (rule(wanted, trimmed)) return std::string(trimmed);
  }
  for (const auto& [key, member] : value.items()) {
    if (among(kSkippedKeys, key)) continue;
    if (auto hit = dfs_allowed(member, depth + 1, visited, wanted, key)) return hit;
  }
  return std::nullopt;
}

std::optional<std::string> extract_base_token(const Json& reply) {
  auto candidate = first_text(reply, {
                                         {"data", "base", "base_token"},
                                         {"data", "base", "app_token"},
                                         {"data", "app", "app_token"},
                                         {"data", "app", "base_token"},
                                         {"data", "base_token"},
                                         {"data", "app_token"},
                                         {"data", "created_base_token"},
                                         {"base", "base_token"},
                                         {"base", "app_token"},
                                         {"base_token"},
                                         {"app_token"},
                                     });
  // A badly formed candidate does not end the attempt. With "short" at data.base.base_token and
  // "abcdefghij" at data.app_token, the first is picked and fails the 10-character minimum; the
  // search then finds the second.
  if (candidate && valid_base(*candidate)) return candidate;
  std::size_t visited = 0;
  return dfs_allowed(reply, 0, visited, Wanted::BaseToken);
}

std::optional<std::string> extract_table_id(const Json& reply) {
  auto candidate = first_text(reply, {
                                         {"data", "table", "id"},
                                         {"data", "table", "table_id"},
                                         {"data", "table_id"},
                                         {"data", "default_table_id"},
                                         {"data", "id"},
                                         {"table", "id"},
                                         {"table", "table_id"},
                                         {"table_id"},
                                         {"default_table_id"},
                                         {"id"},
                                     });
  if (candidate && valid_table(*candidate)) return candidate;
  // Tries the first listed table before the general search, which would go through the other
  // members of the reply too.
  const Json* tables = reply_member(reply, {"data", "tables"});
  if (tables && tables->is_array() && !tables->empty()) {
    if (auto first = first_text((*tables)[0], {{"id"}, {"table_id"}}); first && valid_table(*first)) return first;
  }
  std::size_t visited = 0;
  return dfs_allowed(reply, 0, visited, Wanted::TableId);
}

std::vector<TableEntry> list_base_tables(const std::string& tool, const std::string& base_token) {
  Json reply = checked_reply(run_cli(tool, commands::table_list(base_token)), "读取飞书多维表格清单失败");
  const Json* tables = nullptr;
  // The first place that holds an array wins, even an empty one. A reply with no array at any of
  // these places gives an empty list, not a failure.
  for (auto place : {std::initializer_list<std::string_view>{"data", "items"}, {"data", "tables"}, {"items"},
                     {"tables"}, {"data"}}) {
    const Json* found = reply_member(reply, place);
    if (found && found->is_array()) {
      tables = found;
      break;
    }
  }
  std::vector<TableEntry> entries;
  if (!tables) return entries;
  // The cap counts elements before filtering, so skipped entries use up places: 100 elements with
  // 5 unusable ones give 95 tables, even if more follow.
  std::size_t n = std::min(tables->size(), MaxListedTables);
  for (std::size_t i = 0; i < n; ++i) {
    const Json& element = (*tables)[i];
    if (!element.is_object()) continue;
    const Json* id = text_member(element, "table_id");
    // Tried only when "table_id" is absent or not a string; a malformed "table_id" drops the
    // entry.
    if (!id) id = text_member(element, "id");
    if (!id) continue;
    std::string_view trimmed = base::trim(id->get_ref<const std::string&>());
    if (!valid_table(trimmed)) continue;
    const Json* name = text_member(element, "name");
    if (!name) name = text_member(element, "table_name");
    std::string_view label = name ? base::trim(name->get_ref<const std::string&>()) : std::string_view{};
    // Cut by code points, not bytes, so a Chinese name is not split inside a character. The copies
    // are needed because both views point into the reply, which ends with this function.
    entries.push_back({std::string(trimmed), std::string(base::cut_code_points(label, MaxTableName))});
  }
  return entries;
}

}  // namespace feishu
