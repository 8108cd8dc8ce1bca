/*
 * Sends a batch of items to Feishu, one record per request. sync() checks the batch, takes the
 * in-process flag and then the lock file, and reads the configuration; the Sync object must then
 * load its log and connect before the first upsert. upsert chooses between updating and creating
 * from the logged record, and call() carries the request over the open API or lark-cli, depending
 * on the mode. The database guard is not held during requests; it is taken again for each log row.
 * A bad item stops the batch where it stands, and the records already written stay.
 */
#include "feishu/sync.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "base/config.h"
#include "base/error.h"
#include "base/fd.h"
#include "base/text.h"
#include "base/time.h"
#include "feishu/cli.h"
#include "feishu/links.h"
#include "feishu/one_at_a_time.h"

namespace feishu {
namespace {

using base::Json;

constexpr std::size_t kMaxItems = 100;
constexpr std::size_t kMaxComments = 100;
constexpr std::size_t kMaxKey = 300;
constexpr std::size_t kMaxRecordId = 128;
// Shortening aims for the target, but only a body over the maximum is refused. One that can be
// brought no lower than 29,000 bytes is still sent.
constexpr std::size_t kCliBodyTarget = 28'000;
constexpr std::size_t kCliBodyMax = 30'000;
constexpr int kShortenPasses = 8;
// A field cut to the floor has 160 bytes plus the three of the ellipsis. Its 163 bytes are below
// this limit, so it is not cut again.
constexpr std::size_t kMinShortened = 201;
constexpr std::size_t kKeepAtLeast = 160;
constexpr const char* kCliRefused = "飞书 CLI 同步失败，请确认 lark-cli 已登录并具备多维表格写权限";
constexpr const char* kApps = "/open-apis/bitable/v1/apps/";
constexpr const char* kSyncLockName = "feishu-sync.lock";

constexpr std::array<std::string_view, 5> kLongFields{"原始逐字稿/OCR", "AI精修与二创稿", "爆款拆解与合规结论", "作品正文",
                                                      "评论内容"};

std::atomic<bool> g_sync_running{false};

// The interface recognises this refusal to wait and try again, so the text
// is the shared one.
const char* sync_busy() {
  // Static, so that the returned pointer stays valid after the call.
  static const std::string text = config::text("/feishu/syncBusyMessage");
  return text.c_str();
}

// One sync at a time on a library also across programs (a second window,
// the headless runner): an advisory lock on a file in the data folder, held
// for the whole sync. The system drops it with the descriptor, also when the
// program dies. No other operation takes it.
class LibrarySyncLock {
 public:
  explicit LibrarySyncLock(db::Conn& conn) {
    const char* name = sqlite3_db_filename(conn.handle(), "main");
    if (!name || !*name) return;  // a library in memory is this program's alone
    // The lock lies beside the database file, so programs that open the same library there meet at
    // the same lock.
    const std::filesystem::path file = std::filesystem::path(name).parent_path() / kSyncLockName;
    // O_CLOEXEC keeps the descriptor out of the tools this program starts; a child that inherited
    // it could hold the lock after this program has ended. O_NOFOLLOW refuses a symbolic link
    // under the lock's name.
    fd_.reset(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd_.valid()) refuse(file, errno);
    // Does not wait for the other holder: sync() builds this object while holding the database
    // guard, so waiting would stall every other user of the database. Only an interrupted call is
    // repeated.
    while (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) base::fail(sync_busy());
      if (errno != EINTR) refuse(file, errno);
    }
  }

 private:
  [[noreturn]] static void refuse(const std::filesystem::path& file, int err) {
    base::fail("飞书同步锁文件不可用：" + file.string() + "（" + std::system_category().message(err) + "）");
  }

  base::Fd fd_;
};

// The id becomes part of a request path, where a slash or question mark would address something
// else.
bool valid_record_id(std::string_view id) {
  return !id.empty() && id.size() <= kMaxRecordId && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// The open-API code of a reply: its own `code`, or the `code` of the error
// envelope in which the tool wraps a request the open API refused.
std::optional<std::int64_t> open_api_code(const Json& reply) {
  if (auto code = reply_code(reply)) return code;
  const Json* error = reply_member(reply, {"error"});
  return error ? reply_code(*error) : std::nullopt;
}

// The table is kept with the record because a record id is only used again for the table it was
// logged with.
struct Logged {
  std::string table_id, record_id;
};

// One sync's channel and its view of the log.
class Sync {
 public:
  // Keeps references to `app` and `api`, so both must outlive this object.
  Sync(app::App& app, Config config, const OpenApi& api, std::optional<std::string> tool)
      : app_(app), config_(std::move(config)), api_(api), tool_(std::move(tool)) {}

  // Reads the log once for the whole batch. upsert adds what it creates, so a key that occurs
  // twice in a batch finds its record the second time.
  void load_log() {
    auto guard = app_.db();
    auto stmt = guard->prepare("SELECT sync_key, table_id, record_id FROM feishu_sync_log");
    while (stmt.step()) log_[stmt.text(0)] = {stmt.text(1), stmt.text(2)};
  }

  void connect() {
    if (config_.mode == "cli" && !tool_) base::fail("未找到飞书 CLI（lark-cli），请先安装登录或切换至 HTTPS 模式");
    if (config_.mode == "https") token_ = fetch_tenant_token(api_, config_);
  }

  // Neither means the record is already logged and the caller allowed no update.
  enum class Written { Created, Updated, Neither };

  Written upsert(const std::string& key, const std::string& table, const Json& fields, bool may_update) {
    const std::string records = kApps + config_.base_token + "/tables/" + table + "/records";
    auto logged = log_.find(key);
    // After the configuration moves to another table, the old record ids no longer count and the
    // records are created anew there.
    bool candidate = logged != log_.end() && logged->second.table_id == table && valid_record_id(logged->second.record_id);
    if (candidate && !may_update) return Written::Neither;
    if (candidate) {
      // An outcome other than Reply falls through to the POST, so a record that was deleted in
      // Feishu is created again under a new id.
      ApiOutcome outcome = call("PUT", records + "/" + logged->second.record_id, {{"fields", fields}});
      if (outcome.kind == ApiOutcome::Kind::Reply) {
        write_log(key, table, logged->second.record_id);
        return Written::Updated;
      }
    }
    ApiOutcome outcome = call("POST", records, {{"fields", fields}});
    if (outcome.kind == ApiOutcome::Kind::NotFound) base::fail("飞书多维表格新增记录失败");
    const Json* id = nullptr;
    // The id may sit under `data` or at the top level. The first string found is the one judged;
    // if it is malformed the sync fails without trying the other.
    for (const Json* found : {reply_member(outcome.reply, {"data", "record", "record_id"}),
                              reply_member(outcome.reply, {"record", "record_id"})}) {
      if (found && found->is_string()) {
        id = found;
        break;
      }
    }
    if (!id || !valid_record_id(id->get_ref<const std::string&>())) base::fail("飞书返回缺少有效 record_id");
    log_[key] = {table, id->get<std::string>()};
    write_log(key, table, id->get<std::string>());
    return Written::Created;
  }

  const Config& config() const { return config_; }

 private:
  // The mapping is kept the moment the record exists in Feishu: losing it
  // would make the next sync create the record a second time.
  void write_log(const std::string& key, const std::string& table, const std::string& record) {
    try {
      // Taken after the request has finished, so a slow network does not block the database.
      auto guard = app_.db();
      guard->run("INSERT OR REPLACE INTO feishu_sync_log VALUES(?,?,?,?)", key, table, record, base::now());
    } catch (const base::Failure&) {
      base::fail("飞书记录已写入，但同步日志保存失败，下次同步前请检查数据库");
    }
  }

  ApiOutcome call(const std::string& method, const std::string& path, const Json& body) {
    // The open API gets the body in full; only the command line needs it shortened.
    if (config_.mode == "https") return https_call(api_, path, method, token_, body);
    if (config_.mode != "cli" || !tool_) base::fail("未找到飞书 CLI（lark-cli）");
    if (method != "POST" && method != "PUT") base::fail("Invalid CLI method");
    // 27 is the length of kApps.
    if (path.size() < 27 || !path.starts_with(kApps)) base::fail("Invalid Feishu API path");
    std::string text = shorten_for_cli(body);
    if (text.size() > kCliBodyMax) base::fail("单条同步内容超出飞书 CLI 命令行长度限制");
    CliRun run = run_cli(*tool_, commands::record_write(method, path, text));
    Json reply = readable_reply(run, kCliRefused);
    // The code is looked at before the exit status: a refused request can come back as a failed
    // run, and testing success first would lose the "record not found" that lets upsert create the
    // record again.
    if (auto code = open_api_code(reply)) {
      if (method == "PUT" && *code == kRecordNotFound) return {ApiOutcome::Kind::NotFound, nullptr};
      if (*code == kMissingFields) base::fail(kMissingFieldsMessage);
      if (*code == 0 && run.success) return {ApiOutcome::Kind::Reply, std::move(reply)};
      fail_cli(run, "飞书多维表格写入被拒绝（错误码 " + std::to_string(*code) + "）");
    }
    if (!run.success) fail_cli(run, kCliRefused);
    return {ApiOutcome::Kind::Reply, std::move(reply)};
  }

  app::App& app_;
  Config config_;
  const OpenApi& api_;
  std::optional<std::string> tool_;
  std::optional<std::string> token_;
  std::map<std::string, Logged> log_;
};

}  // namespace

// Takes the body by value, so the cuts never reach the caller's record.
std::string shorten_for_cli(Json body) {
  std::string text = base::dump_json(body);
  for (int pass = 0; pass < kShortenPasses && text.size() > kCliBodyTarget; ++pass) {
    auto fields = body.find("fields");
    if (fields == body.end() || !fields->is_object() || fields->empty()) break;
    const std::size_t excess = text.size() - kCliBodyTarget;
    std::string_view chosen = kLongFields.back();
    std::size_t longest = 0;
    for (auto name : kLongFields) {
      auto value = fields->find(name);
      std::size_t size = value != fields->end() && value->is_string() ? value->get_ref<const std::string&>().size() : 0;
      // On a tie the later name in kLongFields wins. Absent, empty and non-string fields are
      // passed over.
      if (size > 0 && size >= longest) {
        longest = size;
        chosen = name;
      }
    }
    auto value = fields->find(chosen);
    if (value == fields->end() || !value->is_string()) break;
    std::string& long_text = value->get_ref<std::string&>();
    // The longest field is already short, so the others have nothing to give either.
    if (long_text.size() < kMinShortened) break;
    // Takes at least a third, so that few passes are needed. With plain ASCII, a 40,000-byte body
    // and a 30,000-byte field, the excess of 12,000 beats the third of 10,000 and 18,000 bytes are
    // kept. The ellipsis brings the body to about 28,003, so a second pass cuts a third of the
    // field, 6,001 bytes.
    std::size_t cut = std::max(excess, long_text.size() / 3);
    std::size_t keep = long_text.size() > cut ? long_text.size() - cut : 0;
    // The loop below then steps back to the start of a UTF-8 character, which can go just under
    // the floor: in a text of three-byte characters, 160 becomes 159.
    keep = std::max(keep, kKeepAtLeast);
    while (keep > 0 && (static_cast<unsigned char>(long_text[keep]) & 0xC0) == 0x80) --keep;
    long_text = long_text.substr(0, keep) + "…";
    text = base::dump_json(body);
  }
  return text;
}

Json sync(app::App& app, const Json& args) { return sync(app, args, OpenApi::builtin()); }

Json sync(app::App& app, const Json& args, const OpenApi& api) {
  auto tool = resolve_cli_bin();
  const Json* items = args.is_object() && args.contains("items") ? &args["items"] : nullptr;
  if (!items || !items->is_array()) base::fail("Missing sync items");
  if (items->empty() || items->size() > kMaxItems) base::fail("单次同步支持 1 至 100 条素材");
  OneAtATime running(g_sync_running, sync_busy());

  std::optional<Config> config;
  // Optional because the lock needs the connection to find its folder, yet must outlast the block
  // that holds the guard.
  std::optional<LibrarySyncLock> across_programs;
  {
    auto guard = app.db();
    across_programs.emplace(*guard);
    config = load_config(*guard);
  }
  if (!config) base::fail("请先在「设置与诊断」配置飞书多维表格");
  // Both ids go into request paths as they stand, so surrounding blanks are refused, not trimmed.
  if (!valid_base(config->base_token) || config->base_token != base::trim(config->base_token) ||
      !valid_table(config->asset_table_id) || config->asset_table_id != base::trim(config->asset_table_id))
    base::fail("飞书多维表格配置无效");
  Sync channel(app, *config, api, tool ? std::optional<std::string>(cli_bin_str()) : std::nullopt);
  channel.load_log();
  channel.connect();

  int created = 0, updated = 0, comments = 0;
  const std::string& comment_table = channel.config().comment_table_id;
  for (const Json& item : *items) {
    std::string key = app::val(item, "syncKey");
    if (key.empty() || key.size() > kMaxKey) base::fail("Invalid syncKey");
    auto fields = item.is_object() ? item.find("assetFields") : item.end();
    if (fields == item.end() || !fields->is_object()) base::fail("Invalid assetFields");
    auto written = channel.upsert(key, channel.config().asset_table_id, *fields, true);
    if (written == Sync::Written::Created) ++created;
    if (written == Sync::Written::Updated) ++updated;

    auto list = item.find("comments");
    if (comment_table.empty() || list == item.end() || !list->is_array()) continue;
    // Comments past the first 100 are left out without an error: of 130, the last 30 are not sent.
    const std::size_t n = std::min(list->size(), kMaxComments);
    for (std::size_t i = 0; i < n; ++i) {
      const Json& entry = (*list)[i];
      std::string comment_key = app::val(entry, "syncKey");
      // The prefix itself is eight bytes long. Comment keys share one log with the asset keys.
      if (comment_key.size() < 8 || comment_key.size() > kMaxKey || !comment_key.starts_with("comment:"))
        base::fail("Invalid comment syncKey");
      auto comment_fields = entry.find("fields");
      if (comment_fields == entry.end() || !comment_fields->is_object()) base::fail("Invalid comment fields");
      // A comment already logged for this table is neither sent again nor counted.
      if (channel.upsert(comment_key, comment_table, *comment_fields, false) == Sync::Written::Created) ++comments;
    }
  }
  return {{"created", created}, {"updated", updated}, {"comments", comments}, {"mode", channel.config().mode}};
}

}  // namespace feishu
