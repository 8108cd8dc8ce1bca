// Installing signed manifests, choosing the one in force, and the health
// reports that reject a version whose captures come out empty.
#include "trust/rules.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/config.h"
#include "base/error.h"
#include "base/semver.h"
#include "base/time.h"
#include "app/app.h"

namespace trust {
namespace {

// A version reported with more empty works than this is rejected.
constexpr double kMaxHealthyEmptyRate = 0.4;

// publishedAt as an instant, when it is a text in RFC 3339 form.
std::optional<std::int64_t> published_at(const base::Json& manifest) {
  if (!manifest.is_object()) return std::nullopt;
  auto it = manifest.find("publishedAt");
  if (it == manifest.end() || !it->is_string()) return std::nullopt;
  return base::parse_rfc3339_ns(it->get_ref<const std::string&>());
}

// The same, required: the val message or the time parser's.
std::int64_t required_published_at(const base::Json& manifest) {
  auto instant = base::parse_rfc3339_ns(app::val(manifest, "publishedAt"));
  if (!instant) base::fail("Invalid RFC 3339 time stamp");
  return *instant;
}

bool is_object_at(const base::Json& value, const char* key) {
  auto it = value.find(key);
  return it != value.end() && it->is_object();
}

void check_shape(const base::Json& manifest) {
  auto schema = manifest.find("schemaVersion");
  bool schema_ok = schema != manifest.end() && schema->is_number_integer() && *schema == 1;
  auto platforms = manifest.find("platforms");
  bool platforms_ok = platforms != manifest.end() && platforms->is_object() && is_object_at(*platforms, "douyin") &&
                      is_object_at(*platforms, "xiaohongshu");
  if (!schema_ok || !platforms_ok) base::fail("Unsupported manifest");
}

void check_desktop_version(const base::Json& platforms) {
  static const base::SemVer ours = *base::SemVer::parse(config::kAppVersion);
  for (const auto& [name, platform] : platforms.items()) {
    if (!platform.is_object()) continue;
    auto enabled = platform.find("enabled");
    if (enabled == platform.end() || !enabled->is_boolean() || !enabled->get<bool>()) continue;
    auto wanted = base::SemVer::parse(app::val(platform, "minDesktopVersion"));
    if (!wanted) base::fail("Invalid semantic version");
    if (ours < *wanted) base::fail("Update desktop before installing these rules");
  }
}

// The last stored envelope that verified, with its manifest: every capture
// asks for the rules, and the row changes only when rules are installed or
// rejected, so the signature is checked once per stored text and key.
struct Verified {
  std::mutex mutex;
  std::string envelope;
  std::string key_id;
  std::string public_key;
  std::shared_ptr<const base::Json> manifest;
  std::optional<std::int64_t> published;
};

Verified& verified() {
  static Verified* cache = new Verified();  // lives as long as the process
  return *cache;
}

struct Chosen {
  std::shared_ptr<const base::Json> manifest;
  std::optional<std::int64_t> published;
};

const Chosen& builtin_chosen() {
  static const Chosen* chosen = [] {
    auto manifest = std::make_shared<const base::Json>(builtin_manifest());
    auto published = published_at(*manifest);
    return new Chosen{std::move(manifest), published};
  }();
  return *chosen;
}

// The stored active manifest, when there is one that verifies.
std::optional<Chosen> stored_active(db::Conn& conn, const Anchor& anchor) {
  auto stmt = conn.reuse("SELECT envelope_json FROM rule_cache WHERE is_active=1");
  if (!stmt.step()) return std::nullopt;
  std::string_view text = stmt.text_view(0);
  auto& cache = verified();
  {
    std::lock_guard lock(cache.mutex);
    if (cache.manifest && cache.envelope == text && cache.key_id == anchor.key_id &&
        cache.public_key == anchor.public_key) {
      return Chosen{cache.manifest, cache.published};
    }
  }
  // A row that is not JSON, or no longer verifies (edited by hand, or signed
  // by another key), is passed over as if it were absent, so a damaged row
  // can never lock the program out of its rules.
  std::shared_ptr<const base::Json> manifest;
  try {
    manifest = std::make_shared<const base::Json>(verify(base::parse_json(text), anchor));
  } catch (const base::Failure&) {
    return std::nullopt;
  }
  auto published = published_at(*manifest);
  std::lock_guard lock(cache.mutex);
  cache.envelope = std::string(text);
  cache.key_id = anchor.key_id;
  cache.public_key = anchor.public_key;
  cache.manifest = manifest;
  cache.published = published;
  return Chosen{std::move(manifest), published};
}

}  // namespace

std::shared_ptr<const base::Json> rules_in_force(db::Conn& conn, const Anchor& anchor) {
  const Chosen& builtin = builtin_chosen();
  auto cached = stored_active(conn, anchor);
  if (!cached) return builtin.manifest;
  // The stored manifest wins a tie; one without a readable time never wins.
  if (cached->published && (!builtin.published || *cached->published >= *builtin.published)) {
    return std::move(cached->manifest);
  }
  return builtin.manifest;
}

base::Json rules(db::Conn& conn, const Anchor& anchor) { return *rules_in_force(conn, anchor); }

base::Json install(db::Conn& conn, const base::Json& envelope, const Anchor& anchor) {
  base::Json manifest = verify(envelope, anchor);
  std::string version = app::val(manifest, "ruleVersion");
  base::Json current = rules(conn, anchor);
  check_shape(manifest);

  if (required_published_at(manifest) < required_published_at(current)) base::fail("Older manifest");
  check_desktop_version(manifest["platforms"]);

  auto rejected = conn.one("SELECT EXISTS(SELECT 1 FROM rule_state WHERE version=? AND rejected=1)", version);
  if (rejected.integer(0) != 0) return current;

  conn.run("UPDATE rule_cache SET is_active=0");
  int changed = conn.run(
      "INSERT INTO rule_cache VALUES(?,?,1,0,?) ON CONFLICT(rule_version) DO UPDATE SET is_active=1 "
      "WHERE envelope_json=excluded.envelope_json",
      version, db::json_text(envelope), base::now());
  // No row changed: the version is stored with another envelope. The
  // caller's rollback restores the previous active row.
  if (changed != 1) base::fail("Conflicting rule version");
  return rules(conn, anchor);
}

void health(db::Conn& conn, std::string_view rule_version, double empty_rate) {
  if (!(empty_rate >= 0.0 && empty_rate <= 1.0)) base::fail("Invalid empty rate");
  conn.run("UPDATE rule_cache SET empty_rate=? WHERE rule_version=?", empty_rate, rule_version);
  if (!(empty_rate > kMaxHealthyEmptyRate)) return;

  // Only the active stored version can be rejected; the built-in one never is.
  if (conn.run("UPDATE rule_cache SET is_active=0 WHERE rule_version=? AND is_active=1", rule_version) == 0) return;
  conn.run("INSERT OR REPLACE INTO rule_state VALUES(?,1)", rule_version);
  conn.run(
      "UPDATE rule_cache SET is_active=1 WHERE rule_version=(SELECT rule_version FROM rule_cache WHERE rule_version "
      "NOT IN(SELECT version FROM rule_state WHERE rejected=1) ORDER BY installed_at DESC LIMIT 1)");
}

}  // namespace trust
