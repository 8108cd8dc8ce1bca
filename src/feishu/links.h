// What the program accepts as a Feishu link, a Base token or a table id, and
// how it finds the token or id in a reply of the command-line tool whose
// shape differs from command to command and from version to version.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace feishu {

// A Feishu or Lark web link (https, no port, no user information, a host on
// the built-in domains or below them), normalised by the URL parser. Fails
// with one of the two messages the caller names, or with the parser's own
// message for text that is not an absolute URL.
std::string valid_feishu_url(std::string_view link, const std::string& invalid_message,
                             const std::string& domain_message);

// The member of a reply at a path of keys, when every step is an object:
// {"data", "base", "url"} is `url` inside `base` inside `data`.
const base::Json* reply_member(const base::Json& reply, std::initializer_list<std::string_view> path);

// Whether a text holds a control or white-space character (code points 0 to
// 32, 127 to 159, or any Unicode white space).
bool has_blank_or_control(std::string_view text);

// A Base token: 10 to 64 ASCII letters and digits. A table id: 9 to 64, the
// first three "tbl". Both are checked after trimming white space.
bool valid_base(std::string_view text);
bool valid_table(std::string_view text);

// The identifier from the reply's fixed places, else by the bounded search.
std::optional<std::string> extract_base_token(const base::Json& reply);
std::optional<std::string> extract_table_id(const base::Json& reply);

// Which identifier the bounded search looks for.
enum class Wanted { BaseToken, TableId };

// The bounded search: at most 512 values, 7 levels and 16 elements of any
// array; the values of the skipped keys (app_id, open_id, ...) are never
// entered. `parent_key` is the key the value was found under (table ids
// accept "id" only below "table" or "tables").
std::optional<std::string> dfs_allowed(const base::Json& value, int depth, std::size_t& visited, Wanted wanted,
                                       std::string_view parent_key = {});

struct TableEntry {
  std::string id;
  std::string name;  // trimmed, at most 64 characters, possibly empty
};

// The first 100 tables of a Base, through the tool's table list (20 s).
// Fails with the runner's errors, "飞书 CLI 返回格式无效", or
// "读取飞书多维表格清单失败" when the tool reports a failure.
std::vector<TableEntry> list_base_tables(const std::string& tool, const std::string& base_token);

}  // namespace feishu
