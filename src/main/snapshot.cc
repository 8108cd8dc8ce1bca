#include "main/snapshot.h"

#include <sqlite3.h>

#include <string>
#include <vector>

#include "base/config.h"
#include "base/error.h"
#include "base/uuid.h"
#include "db/settings.h"
#include "main/document_list.h"
#include "main/feishu_summary.h"
#include "media/managed.h"
#include "trust/rules.h"

namespace app {
namespace {

void allow_path(media::SafeChecker& checker, AssetScope& scope, const std::string& path) {
  std::filesystem::path given(path);
  if (scope.allowed(given)) return;
  // Missing, foreign or outside the media folders: not readable.
  if (auto canonical = checker.check(given)) scope.allow_file(*canonical);
}

void allow_one(media::SafeChecker& checker, AssetScope& scope, const base::Json& path) {
  if (path.is_string()) allow_path(checker, scope, path.get_ref<const std::string&>());
}

// The document keys that name an asset's files, in the order they are allowed.
const std::vector<std::string_view>& file_keys() {
  static const std::vector<std::string_view> keys = {"localImages", "mediaLocalPath", "audioLocalPath"};
  return keys;
}

base::Json settings(db::Conn& conn) {
  auto cache = db::setting(conn, "cache");
  auto auto_delete = db::setting(conn, "autoDelete");
  auto hot_folder = db::setting(conn, "hotFolder");
  return {
      {"cache", cache ? base::Json(*cache) : base::Json(nullptr)},
      {"autoDelete", auto_delete == "true"},
      {"hotFolder", hot_folder ? base::Json(*hot_folder) : base::Json(nullptr)},
  };
}

}  // namespace

void allow_asset_files(db::Conn& conn, AssetScope& scope, const base::Json& assets) {
  if (!scope.serves_later_requests()) return;
  media::SafeChecker checker(conn);
  for (const auto& doc : assets) {
    if (!doc.is_object()) continue;
    if (auto images = doc.find("localImages"); images != doc.end() && images->is_array()) {
      for (const auto& image : *images) allow_one(checker, scope, image);
    }
    for (const char* key : {"mediaLocalPath", "audioLocalPath"}) {
      if (auto path = doc.find(key); path != doc.end()) allow_one(checker, scope, *path);
    }
  }
}

std::string change_mark(db::Conn& conn, bool cli_available) {
  static const std::string run = base::uid();
  const auto others = conn.one("PRAGMA data_version").integer(0);
  return run + ":" + std::to_string(sqlite3_total_changes64(conn.handle())) + ":" + std::to_string(others) +
         (cli_available ? ":1" : ":0");
}

std::span<const SnapshotQuery> snapshot_queries() {
  static constexpr SnapshotQuery kQueries[] = {
      // The same rows as ordering by the documents' updatedAt (which is the
      // asset's updated_at), without SQLite building every document twice.
      // The snapshot reads them in table order and sorts them itself, assets
      // updated together newest row first (kAssetRows below).
      {"assets", "SELECT d.doc FROM asset_documents d JOIN assets a ON a.id=d.id ORDER BY a.updated_at DESC"},
      {"collections", "SELECT json_object('id',id,'name',name) FROM collections ORDER BY name"},
      {"glossary", "SELECT json_object('wrong',wrong_variants_json->>0,'right',canonical_term) FROM glossary_terms"},
      {"creatorAccounts",
       "SELECT json_object('id',id,'platform',platform,'nickname',nickname,'handle',handle,'avatarUrl',avatar_url,"
       "'updatedAt',updated_at) FROM creator_accounts ORDER BY updated_at DESC"},
      {"publishDrafts",
       "SELECT json_object('id',id,'assetId',asset_id,'platform',platform,'publishType',publish_type,'title',title,"
       "'body',body,'tags',json(tags_json),'aiDeclared',json(CASE WHEN ai_declared!=0 THEN 'true' ELSE 'false' END),"
       "'status',status,'createdAt',created_at,'updatedAt',updated_at) FROM publish_drafts "
       "ORDER BY updated_at DESC,rowid DESC LIMIT 200"},
      {"pairings", "SELECT json_quote(extension_id) FROM bridge_pairings"},
      {"captures", "SELECT json_object('id',id,'envelope',json(envelope)) FROM captures ORDER BY rowid LIMIT 20"},
      {"personas",
       "SELECT json_object('id',id,'profile',json(profile_json)) FROM brand_personas ORDER BY updated_at DESC"},
      {"jobs", "SELECT doc FROM job_docs"},
  };
  return kQueries;
}

// The rows of the first snapshot query in table order, with what it orders
// them by; document_list puts them in that order.
constexpr std::string_view kAssetRows =
    "SELECT d.doc,a.updated_at,a.rowid FROM asset_documents d JOIN assets a ON a.id=d.id";

base::Json snapshot(db::Conn& conn, App& app, ShellHandle& shell, bool cli_available, SnapshotForm form) {
  const auto queries = snapshot_queries();
  const bool raw = form == SnapshotForm::Written;
  base::Json out = base::Json::object();
  if (raw && !shell.asset_scope().serves_later_requests()) {
    // Nothing to check: the documents go out as SQLite built them.
    out["assets"] = document_list_as_built(conn, kAssetRows, RowOrder::ByKeyDescending);
  } else if (raw) {
    // The files are checked where each document is rewritten, while SQLite
    // is still stepping through the later ones.
    media::SafeChecker checker(conn);
    AssetScope& scope = shell.asset_scope();
    const RowTexts allow = [&](const base::WantedTexts& doc) {
      for (const auto& texts : doc.found) {
        for (const auto& path : texts) allow_path(checker, scope, path);
      }
    };
    out["assets"] = document_list_raw(conn, kAssetRows, file_keys(), RowOrder::ByKeyDescending, allow).list;
  } else {
    out["assets"] = document_list(conn, kAssetRows, RowOrder::ByKeyDescending);
    allow_asset_files(conn, shell.asset_scope(), out["assets"]);
  }
  out["rules"] = trust::rules(conn);
  out["port"] = app.bridge_port;
  out["appVersion"] = config::kAppVersion;
  out["settings"] = settings(conn);
  out["feishu"] = feishu_summary(conn, cli_available);
  for (const auto& list : queries.subspan(1)) {
    out[std::string(list.key)] = raw ? document_list_raw(conn, list.sql).list : document_list(conn, list.sql);
  }
  return out;
}

}  // namespace app
