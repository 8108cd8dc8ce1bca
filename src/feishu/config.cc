/*
 * Keeps the Feishu settings in two places: a JSON settings row for the plain values and a
 * credential store for the App Secret. read_row parses the row; load_config adds the secret to it,
 * summary tells only whether there is one, and save_config checks the arguments, merges them with
 * the current row and writes the row before the store. A secret still found in the row serves as a
 * fallback, and a save that keeps it moves it to the store if the store has none.
 */
#include "feishu/config.h"

#include <atomic>

#include "app/app.h"
#include "base/error.h"
#include "base/text.h"
#include "db/settings.h"
#include "feishu/links.h"

namespace feishu {
namespace {

using base::Json;

constexpr const char* kSettingsKey = "feishu_config";
constexpr std::size_t kMaxAppId = 128;
constexpr std::size_t kMaxAppSecret = 256;

// Not owned: a store set here must outlive its use. Null selects the built-in entry, so
// use_secret_store(nullptr) goes back to it.
std::atomic<platform::SecretStore*> g_store{nullptr};

// The settings row without the secret, and the secret an earlier version may
// have left in it.
struct StoredRow {
  Config config;
  std::string legacy_secret;
};

// A missing member and one of the wrong type both read as empty, so one odd value does not spoil
// the rest of the row.
std::string text_member(const Json& row, const char* key) {
  auto found = row.find(key);
  return found != row.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::optional<StoredRow> read_row(db::Conn& conn) {
  auto text = db::setting(conn, kSettingsKey);
  if (!text) return std::nullopt;
  Json row;
  try {
    row = base::parse_json(*text);
  } catch (const base::Failure&) {
    return std::nullopt;
  }
  StoredRow stored;
  // JSON that is not an object, such as [], counts as stored with the defaults: mode "cli" and
  // empty ids. Absent or unparsable text gives nullopt instead.
  if (!row.is_object()) return stored;
  Config& c = stored.config;
  if (auto mode = row.find("mode"); mode != row.end() && mode->is_string()) c.mode = mode->get<std::string>();
  c.base_token = text_member(row, "baseToken");
  c.asset_table_id = text_member(row, "assetTableId");
  c.comment_table_id = text_member(row, "commentTableId");
  c.app_id = text_member(row, "appId");
  if (auto sync = row.find("autoSync"); sync != row.end() && sync->is_boolean()) c.auto_sync = sync->get<bool>();
  stored.legacy_secret = text_member(row, "appSecret");
  return stored;
}

std::string trimmed_text(const Json& args, const char* key) {
  auto value = base::opt_string(args, key);
  return value ? std::string(base::trim(*value)) : std::string();
}

bool credential_ok(const std::string& value, std::size_t max) {
  return !value.empty() && value.size() <= max && !base::has_control(value);
}

}  // namespace

platform::SecretStore& secret_store() {
  if (auto* store = g_store.load()) return *store;
  // Built on the first call that finds no other store set, then kept until the process ends.
  static platform::LibsecretStore entry("com.marrowlake.desktop.Feishu", "appSecret");
  return entry;
}

void use_secret_store(platform::SecretStore* store) { g_store.store(store); }

std::optional<Config> load_config(db::Conn& conn) {
  auto stored = read_row(conn);
  if (!stored) return std::nullopt;
  Config config = std::move(stored->config);
  // The HTTPS mode cannot do without the secret: a keyring that cannot be
  // reached is named as such, not taken for a secret never entered.
  bool required = config.mode == "https" && stored->legacy_secret.empty();
  auto secret = required ? secret_store().read_required() : secret_store().read();
  // The store wins over the row. save_config checks a kept secret in the same order, so what it
  // accepted is what gets loaded.
  config.app_secret = secret ? *secret : stored->legacy_secret;
  return config;
}

Json save_config(db::Conn& conn, const Json& args, bool cli_available) {
  std::string mode = app::val(args, "mode");
  if (mode != "cli" && mode != "https") base::fail("同步通道仅支持 cli 或 https");
  std::string base_token(base::trim(app::val(args, "baseToken")));
  std::string asset_table(base::trim(app::val(args, "assetTableId")));
  std::string comment_table = trimmed_text(args, "commentTableId");
  if (!valid_base(base_token)) base::fail("多维表格 App Token 格式无效");
  if (!valid_table(asset_table)) base::fail("作品主表 ID 格式无效（需以 tbl 开头）");
  if (!comment_table.empty() && !valid_table(comment_table)) base::fail("评论子表 ID 格式无效（需以 tbl 开头）");

  StoredRow current = read_row(conn).value_or(StoredRow{});
  std::string app_id = base::opt_string(args, "appId") ? trimmed_text(args, "appId") : current.config.app_id;
  std::string new_secret = trimmed_text(args, "appSecret");
  // A new secret outranks clearSecret; with neither, the old one is kept. For example, appSecret "
  // x " with clearSecret true gives new_secret "x", clear false and keep false.
  bool clear = !new_secret.empty() ? false : base::opt_true(args, "clearSecret");
  bool keep = new_secret.empty() && !clear;

  // The kept secret is read only when it must be checked or moved.
  std::optional<std::string> kept_in_store;
  if (keep && (mode == "https" || !current.legacy_secret.empty())) kept_in_store = secret_store().read();
  if (mode == "https") {
    if (!credential_ok(app_id, kMaxAppId)) base::fail("HTTPS 模式需要填写飞书 App ID");
    std::string secret = keep ? kept_in_store.value_or(current.legacy_secret) : new_secret;
    if (!credential_ok(secret, kMaxAppSecret)) base::fail("HTTPS 模式需要填写飞书 App Secret");
  }
  bool auto_sync = true;
  if (auto found = args.find("autoSync"); args.is_object() && found != args.end() && found->is_boolean())
    auto_sync = found->get<bool>();

  // The row has no appSecret member, so writing it erases a secret the old row held. current still
  // has that secret in memory, which the move into the store below depends on.
  Json row = {{"mode", mode},          {"baseToken", base_token}, {"assetTableId", asset_table},
              {"commentTableId", comment_table}, {"appId", app_id},   {"autoSync", auto_sync}};
  db::set(conn, kSettingsKey, base::dump_json(row));
  // After the row: a failed store fails the caller's transaction, which takes
  // the row back, so the row and the store never disagree.
  if (!new_secret.empty()) {
    secret_store().replace(new_secret);
  } else if (clear) {
    secret_store().remove();
  } else if (!current.legacy_secret.empty() && !kept_in_store) {
    secret_store().replace(current.legacy_secret);  // moves out of the row
  }
  return summary(conn, cli_available);
}

Json summary(db::Conn& conn, bool cli_available) {
  auto stored = read_row(conn);
  Config config = stored ? stored->config : Config{};
  // A secret in the row settles the answer without asking the store.
  bool has_secret = stored && (!stored->legacy_secret.empty() || secret_store().exists());
  // True only when a sync would have a target: autoSync true with an empty assetTableId is
  // reported as false. So is a missing row, although Config itself defaults to true.
  bool auto_sync = stored && config.auto_sync && !config.base_token.empty() && !config.asset_table_id.empty();
  return {
      {"mode", config.mode.empty() ? "cli" : config.mode},
      {"baseToken", config.base_token},
      {"assetTableId", config.asset_table_id},
      {"commentTableId", config.comment_table_id},
      {"appId", config.app_id},
      {"hasSecret", has_secret},
      {"autoSync", auto_sync},
      {"cliAvailable", cli_available},
  };
}

}  // namespace feishu
