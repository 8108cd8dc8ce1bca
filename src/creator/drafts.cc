// Publish drafts: checks, the draft row, staging for the browser extension
// and the extension's claim.
#include "creator/drafts.h"

#include <array>
#include <chrono>
#include <limits>
#include <optional>

#include "base/config.h"
#include "base/error.h"
#include "base/text.h"
#include "base/uuid.h"
#include "db/settings.h"
#include "app/app.h"

namespace creator {
namespace {

constexpr std::array kPlatforms{"douyin", "xiaohongshu", "wechat_channels"};
constexpr std::size_t kMaxIdBytes = 128;
// How long the extension may claim a staged draft.
constexpr std::int64_t kStagedLifetimeMs = 300000;

constexpr const char* kUnsupportedPlatform = "不支持的创作者平台";
constexpr const char* kBadStatus = "无效草稿状态";

// ai_declared goes through iif and json() to come out as a JSON true or false instead of 1 or 0;
// json() likewise embeds the tags as an array rather than as quoted text.
constexpr const char* kDraftById =
    "SELECT json_object('id',id,'assetId',asset_id,'platform',platform,'publishType',publish_type,\n"
    "        'title',title,'body',body,'tags',json(tags_json),'aiDeclared',json(iif(ai_declared,'true','false')),\n"
    "        'status',status,'createdAt',created_at,'updatedAt',updated_at) FROM publish_drafts WHERE id=?";

// created_at is missing from the update list, so replacing a draft keeps its first creation time.
constexpr const char* kUpsertDraft =
    "INSERT INTO publish_drafts(id,asset_id,platform,publish_type,title,body,tags_json,ai_declared,status,created_at,"
    "updated_at)\n"
    "        VALUES(?,?,?,?,?,?,?,?,?,?,?)\n"
    "        ON CONFLICT(id) DO UPDATE SET asset_id=excluded.asset_id,platform=excluded.platform,"
    "publish_type=excluded.publish_type,\n"
    "        title=excluded.title,body=excluded.body,tags_json=excluded.tags_json,ai_declared=excluded.ai_declared,\n"
    "        status=excluded.status,updated_at=excluded.updated_at";

// Selects the same six keys that a staged draft has once its expiry is removed, so both sources of
// claim answer alike. rowid settles the order of rows with equal updated_at.
constexpr const char* kNewestReady =
    "SELECT json_object('id',id,'title',title,'body',body,'tags',json(tags_json),"
    "'aiDeclared',json(iif(ai_declared,'true','false')),'createdAt',created_at)\n"
    "             FROM publish_drafts WHERE platform=? AND status='ready' ORDER BY updated_at DESC, rowid DESC LIMIT 1";

// The sizes a draft may have, shared with the publish dialog, which flags a
// draft over them before it is saved.
struct DraftLimits {
  std::size_t title_chars;
  std::size_t body_chars;
  std::size_t tags;
  std::size_t tag_chars;
};

// Read from the shared configuration on first use and then kept; a missing key makes at() throw.
const DraftLimits& limits() {
  static const DraftLimits value = [] {
    const auto& shared = config::shared().at("publishDraftLimits");
    return DraftLimits{shared.at("titleChars").get<std::size_t>(), shared.at("bodyChars").get<std::size_t>(),
                       shared.at("tags").get<std::size_t>(), shared.at("tagChars").get<std::size_t>()};
  }();
  return value;
}

bool valid_status(std::string_view status) { return status == "ready" || status == "published"; }

// A given id makes the save replace that draft. A missing, blank or over-long one is no error: the
// draft gets a new id.
std::string draft_id(const base::Json& args) {
  if (auto id = base::opt_string(args, "id")) {
    auto trimmed = base::trim(*id);
    if (!trimmed.empty() && trimmed.size() <= kMaxIdBytes) return *id;
  }
  return base::uid();
}

// Missing and blank both mean that the draft belongs to no asset.
std::optional<std::string> asset_id(const base::Json& args) {
  auto id = base::opt_string(args, "assetId");
  if (!id) return std::nullopt;
  auto trimmed = base::trim(*id);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// " ##cat " becomes "##cat", then "cat". A lone "#" ends up empty, which read_tags drops.
std::string clean_tag(std::string_view tag) {
  tag = base::trim(tag);
  while (!tag.empty() && tag.front() == '#') tag.remove_prefix(1);
  return std::string(base::trim(tag));
}

std::vector<std::string> read_tags(const base::Json& args) {
  auto it = args.find("tags");
  if (it == args.end() || !it->is_array()) base::fail("tags");
  // Counted before empty tags are dropped.
  if (it->size() > limits().tags) base::fail("话题过多");
  std::vector<std::string> tags;
  for (const auto& tag : *it) {
    if (!tag.is_string()) base::fail("tag");
    std::string cleaned = clean_tag(tag.get_ref<const std::string&>());
    // Measured after cleaning, so the leading "#" and outer spaces do not count towards the limit.
    if (base::count_code_points(cleaned) > limits().tag_chars) base::fail("话题过长");
    if (!cleaned.empty()) tags.push_back(std::move(cleaned));
  }
  return tags;
}

// A staged value still valid at `now_ms`, without its expiry.
std::optional<base::Json> live_staged(const std::string& text, std::int64_t now_ms) {
  base::Json value;
  try {
    value = base::parse_json(text);
  } catch (const base::Failure&) {
    // Unreadable stored text counts as nothing staged instead of failing the claim.
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  auto expires = value.find("expiresAt");
  if (expires == value.end() || !expires->is_number_integer()) return std::nullopt;
  // JSON integers may be unsigned and larger than int64 can hold. Converted, such a value would
  // turn negative, so it is turned away before the signed read below.
  if (expires->is_number_unsigned() &&
      expires->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  // The expiry moment itself is already too late: a draft staged at 1000 expires at 301000, so a
  // claim at 300999 gets it and one at 301000 does not.
  if (!(expires->get<std::int64_t>() > now_ms)) return std::nullopt;
  value.erase("expiresAt");
  return value;
}

}  // namespace

bool creator_platform(std::string_view platform) {
  for (const char* known : kPlatforms)
    if (platform == known) return true;
  return false;
}

// One slot per platform: staging a second draft for a platform replaces the first.
std::string pending_key(std::string_view platform) { return "pending_draft:" + std::string(platform); }

ValidDraft validate_draft(const base::Json& args) {
  // The order of the checks decides which message the user sees when several rules are broken.
  ValidDraft draft;
  draft.platform = app::val(args, "platform");
  if (!creator_platform(draft.platform)) base::fail(kUnsupportedPlatform);

  draft.publish_type = "video";
  if (auto type = base::opt_string(args, "publishType")) {
    if (*type != "video" && *type != "image") base::fail("不支持的发布形态");
    draft.publish_type = *type;
  }

  draft.title = app::val(args, "title");
  draft.body = app::val(args, "body");
  // One of the two may be blank, but not both.
  if (base::blank(draft.title) && base::blank(draft.body)) base::fail("草稿为空");
  if (base::count_code_points(draft.title) > limits().title_chars ||
      base::count_code_points(draft.body) > limits().body_chars)
    base::fail("草稿过长");

  draft.tags = read_tags(args);
  draft.ai_declared = base::req_bool(args, "aiDeclared");
  return draft;
}

base::Json save_draft(db::Conn& conn, const base::Json& args) {
  // Runs before anything is written, and so does the status check below.
  ValidDraft draft = validate_draft(args);
  std::string id = draft_id(args);
  auto asset = asset_id(args);
  // A save without a status stores "ready", also when it replaces a row that was marked published.
  std::string status = "ready";
  if (auto given = base::opt_string(args, "status")) {
    if (!valid_status(*given)) base::fail(kBadStatus);
    status = *given;
  }
  std::string time = base::now();
  conn.run(kUpsertDraft, id, asset, draft.platform, draft.publish_type, draft.title, draft.body,
           db::json_text(base::Json(draft.tags)), draft.ai_declared, status, time, time);
  // The row is read back rather than built from the arguments, so a replaced draft comes back with
  // its original createdAt.
  return conn.one(kDraftById, id).json(0);
}

void delete_draft(db::Conn& conn, std::string_view id) {
  auto found = conn.prepare("SELECT platform FROM publish_drafts WHERE id=?");
  found.bind(1, id);
  // The platform is needed for the settings key and has to be read before the row is gone. For an
  // unknown id it stays empty, and the call changes nothing.
  std::optional<std::string> platform;
  if (found.step()) platform = found.text(0);
  conn.run("DELETE FROM publish_drafts WHERE id=?", id);
  if (platform) clear_matching_pending(conn, *platform, id);
}

void mark_draft_status(db::Conn& conn, std::string_view id, std::string_view status) {
  if (!valid_status(status)) base::fail(kBadStatus);
  auto found = conn.prepare("SELECT platform FROM publish_drafts WHERE id=?");
  found.bind(1, id);
  std::optional<std::string> platform;
  if (found.step()) platform = found.text(0);
  conn.run("UPDATE publish_drafts SET status=?, updated_at=? WHERE id=?", status, base::now(), id);
  // Going back to "ready" leaves a staged copy in place; only publishing withdraws it.
  if (status == "published" && platform) clear_matching_pending(conn, *platform, id);
}

void clear_matching_pending(db::Conn& conn, std::string_view platform, std::string_view id) noexcept {
  // Best effort: a stale staged value is consumed by the next claim or
  // expires, so nothing here may fail the caller.
  try {
    std::string key = pending_key(platform);
    auto value = db::setting(conn, key);
    if (!value) return;
    base::Json staged = base::parse_json(*value);
    if (!staged.is_object()) return;
    auto staged_id = staged.find("id");
    // The slot may by now hold another draft of the same platform, which has to stay, so the
    // staged id is compared before deleting.
    if (staged_id == staged.end() || !staged_id->is_string() || staged_id->get_ref<const std::string&>() != id) return;
    conn.run("DELETE FROM settings WHERE key=?", key);
  } catch (...) {
  }
}

base::Json stage(db::Conn& conn, const base::Json& args) {
  // The checks run once here, before the transaction opens, and again inside save_draft; this
  // result supplies the fields of the staged copy.
  ValidDraft draft = validate_draft(args);
  // The draft row and its staged copy are written together: a failure leaves
  // neither, so the draft box never shows a draft the extension cannot get.
  db::Tx tx(conn);
  base::Json saved = save_draft(conn, args);

  auto t = std::chrono::system_clock::now();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // The id comes from the saved row because save_draft may just have created it. createdAt here is
  // the time of staging, not the row's creation time. expiresAt is for live_staged, which removes
  // it before the draft is handed out.
  base::Json pending = {
      {"id", saved["id"]},
      {"title", draft.title},
      {"body", draft.body},
      {"tags", draft.tags},
      {"aiDeclared", draft.ai_declared},
      {"createdAt", base::format_rfc3339(t)},
      {"expiresAt", static_cast<std::int64_t>(ms) + kStagedLifetimeMs},
  };
  db::set(conn, pending_key(draft.platform), db::json_text(pending));
  tx.commit();
  return saved;
}

base::Json claim(db::Conn& conn, std::string_view platform, bool manual, std::int64_t now_ms) {
  if (!creator_platform(platform)) base::fail(kUnsupportedPlatform);
  std::string key = pending_key(platform);

  // Read, consume and answer in one transaction, so two bridge workers never
  // both receive the same staged draft.
  db::Tx tx(conn);
  auto value = db::setting(conn, key);
  // Deleted whether or not the value turns out usable, so an expired or unreadable one is cleared
  // as well.
  conn.run("DELETE FROM settings WHERE key=?", key);

  base::Json draft = nullptr;
  if (value) {
    if (auto staged = live_staged(*value, now_ms)) draft = *std::move(staged);
  }
  // The fallback only reads the row. Its status stays "ready", so a later manual claim can return
  // the same draft again.
  if (draft.is_null() && manual) {
    auto newest = conn.prepare(kNewestReady);
    newest.bind(1, platform);
    if (newest.step()) draft = newest.json(0);
  }
  // Committed before the answer is built, so a draft is handed out only once its removal from the
  // settings is stored.
  tx.commit();
  return {{"draft", std::move(draft)}};
}

}  // namespace creator
