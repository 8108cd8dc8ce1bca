/*
 * Prepares a Base through lark-cli and reads back which standard tables a linked Base holds.
 * Bootstrap settles the Base token first, then the asset table, then the comment table, and stores
 * the ids last, so a failure on the way saves no configuration. Ids are taken from the reply to
 * the create command, with a listing of the Base's tables as the second source. Neither entry
 * point takes the database guard while the tool runs; bootstrap takes it just for the saving
 * transaction.
 */
#include "feishu/setup.h"

#include <initializer_list>

#include "base/config.h"
#include "base/error.h"
#include "base/text.h"
#include "feishu/cli.h"
#include "feishu/config.h"
#include "feishu/links.h"
#include "feishu/login.h"
#include "feishu/schema.h"

namespace feishu {
namespace {

using base::Json;

constexpr std::size_t kMaxTableNames = 30;
constexpr const char* kCommentWarning =
    "主表「作品素材库」已创建并自动绑定，但评论子表创建失败，可在「高级设置」补充评论子表 ID，无需重复建表";

// Runs a command and reads its reply; `failed` is the message when the tool
// reports a failure.
Json run_checked(const std::string& tool, const CliCommand& command, const char* failed) {
  return checked_reply(run_cli(tool, command), failed);
}

// The id of the first listed table with exactly this name; a listing error
// counts as no match.
std::optional<std::string> listed_table(const std::string& tool, const std::string& token, std::string_view name,
                                        bool or_first = false) {
  try {
    auto tables = list_base_tables(tool, token);
    for (const auto& table : tables)
      if (table.name == name) return table.id;
    // Taking the first table regardless of its name suits only a Base created a moment ago. In a
    // Base the user gave, it could be one of their own tables, so the other callers leave or_first
    // off.
    if (or_first && !tables.empty()) return tables.front().id;
  } catch (const base::Failure&) {
  }
  return std::nullopt;
}

// Uses the first configured web domain, so that list must not be empty.
std::string fallback_link(const std::string& token, const std::string& table) {
  return "https://" + config::strings("/feishu/webDomains").front() + "/base/" + token + "?table=" + table;
}

// Looks from the most deeply nested place to the top level. The first non-blank string decides the
// outcome.
std::string reply_link(const Json& reply, const std::string& token, const std::string& table) {
  for (auto place : {std::initializer_list<std::string_view>{"data", "base", "url"}, {"data", "url"}, {"url"}}) {
    const Json* value = reply_member(reply, place);
    if (value && value->is_string() && !base::blank(value->get_ref<const std::string&>())) {
      try {
        return valid_feishu_url(base::trim(value->get_ref<const std::string&>()), "无效飞书表格链接",
                                "仅支持官方飞书多维表格域名");
      } catch (const base::Failure&) {
        // Leaves the loop, not just this place: once a link has been refused, the later places are
        // not tried and the link is built from the ids.
        break;
      }
    }
  }
  return fallback_link(token, table);
}

// The comment table of the Base: found by name when the Base was given,
// else created. Nothing when that fails, or when it would be the asset table.
std::optional<std::string> comment_table(const std::string& tool, const std::string& token,
                                         const std::string& asset_table, bool given_base) {
  std::optional<std::string> id;
  // Only a given Base can already have a comment table; looking first avoids creating a second one
  // there.
  if (given_base) id = listed_table(tool, token, kCommentTableName);
  if (!id) {
    try {
      Json reply = run_checked(tool, commands::comment_table_create(token, std::string(kCommentFields)), "创建评论子表失败");
      id = extract_table_id(reply);
      // Reached when the command succeeded but its reply held no id. A failed command goes
      // straight to the catch, and the caller turns the missing id into a warning.
      if (!id) id = listed_table(tool, token, kCommentTableName);
    } catch (const base::Failure&) {
    }
  }
  // The asset table is never bound as the comment table too: its records
  // would receive the comments.
  if (id && *id == asset_table) id.reset();
  return id;
}

}  // namespace

Json feishu_cli_bootstrap(app::App& app, const std::optional<std::string>& base_token) {
  std::string tool = cli_bin_str();
  CliStatus signed_in = read_cli_status(tool);
  // A missing key reads as null, and anything but a boolean true counts as not signed in.
  const Json& ready = signed_in.status["userReady"];
  if (!(ready.is_boolean() && ready.get<bool>())) fail_cli(signed_in.run, "请先点击「一键授权飞书」完成飞书账号登录");

  // A token of nothing but blanks counts as no token, so it leads to a new Base and not to a
  // format error.
  std::string given = base_token ? std::string(base::trim(*base_token)) : std::string();
  std::string token, asset_table, base_url;
  if (!given.empty()) {
    if (!valid_base(given)) base::fail("多维表格 App Token 格式无效");
    token = given;
    Json reply = run_checked(tool, commands::asset_table_create(token, std::string(kAssetFields)),
                             "在目标多维表格中创建「作品素材库」失败，请确认具备编辑权限");
    auto id = extract_table_id(reply);
    if (!id) id = listed_table(tool, token, kAssetTableName);
    if (!id) base::fail("新建「作品素材库」未返回有效表 ID" + top_level_keys_hint(reply));
    asset_table = *id;
    base_url = fallback_link(token, asset_table);
  } else {
    Json reply = run_checked(tool, commands::base_create(std::string(kAssetFields)),
                             "创建飞书多维表格失败，请确认已授予多维表格权限");
    auto found = extract_base_token(reply);
    if (!found) base::fail("新建多维表格未返回有效 App Token" + top_level_keys_hint(reply));
    token = *found;
    auto id = extract_table_id(reply);
    if (!id) id = listed_table(tool, token, kAssetTableName, true);
    if (!id) base::fail("新建多维表格未返回有效作品主表 ID" + top_level_keys_hint(reply));
    asset_table = *id;
    base_url = reply_link(reply, token, asset_table);
  }

  auto comments = comment_table(tool, token, asset_table, !given.empty());
  // An empty commentTableId is the stored form of "no comment table": the sync then writes the
  // assets and skips their comments.
  Json args = {{"mode", "cli"},
               {"baseToken", token},
               {"assetTableId", asset_table},
               {"commentTableId", comments.value_or("")},
               {"autoSync", true}};
  Json summary;
  {
    auto guard = app.db();
    // Declared after the guard, so the transaction ends while the database is still held.
    db::Tx tx(*guard);
    summary = save_config(*guard, args, true);
    tx.commit();
  }
  return {{"summary", summary}, {"baseUrl", base_url}, {"warning", comments ? Json(nullptr) : Json(kCommentWarning)}};
}

Json feishu_cli_resolve_url(const std::string& link) {
  std::string tool = cli_bin_str();
  std::string url = valid_feishu_url(link, "无效飞书表格链接", "仅支持官方飞书多维表格域名");
  Json reply = run_checked(tool, commands::url_resolve(url), "无法解析该飞书链接，请确认链接有效且已登录飞书");
  auto token = extract_base_token(reply);
  if (!token) base::fail("链接中未解析出有效多维表格 App Token" + top_level_keys_hint(reply));
  auto tables = list_base_tables(tool, *token);
  Json names = Json::array();
  std::optional<std::string> asset, comment;
  for (const auto& table : tables) {
    // The cap bounds only the names reported. The loop runs on, so a standard table in 40th place
    // is still recognised.
    if (!table.name.empty() && names.size() < kMaxTableNames) names.push_back(table.name);
    // The first table of a given name wins when the Base has several.
    if (!asset && table.name == kAssetTableName) asset = table.id;
    if (!comment && table.name == kCommentTableName) comment = table.id;
  }
  std::string asset_id = asset.value_or("");
  // The asset table alone decides `compatible`. Without it the comment table's id is withheld too,
  // even if such a table was found.
  return {{"baseToken", *token},
          {"tableId", asset_id},
          {"assetTableId", asset_id},
          {"commentTableId", asset ? comment.value_or("") : std::string()},
          {"compatible", asset.has_value()},
          {"tableNames", names}};
}

}  // namespace feishu
