#include "main/ops_capture.h"

#include <cstdint>
#include <string>

#include "base/error.h"
#include "db/assets.h"

namespace app {
namespace {

// A parse worse than this counts against the rules ...
constexpr double kMaxHealthyEmptyRate = 0.4;
// ... unless the page had fewer items than this.
constexpr std::uint64_t kMinItemsForHealth = 3;

bool rules_version_is(const base::Json& manifest, const std::string& version) {
  if (!manifest.is_object()) return false;
  auto it = manifest.find("ruleVersion");
  return it != manifest.end() && it->is_string() && it->get_ref<const std::string&>() == version;
}

// `total` as the web interface writes a small count: an integer without sign
// or fraction.
bool few_items(const base::Json& args) {
  auto it = args.find("total");
  if (it == args.end()) return false;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() < kMinItemsForHealth;
  // A signed integer can only come from "-0" in JSON text, or from a caller
  // in this program passing a positive count.
  if (it->is_number_integer()) {
    auto n = it->get<std::int64_t>();
    return n > 0 && n < static_cast<std::int64_t>(kMinItemsForHealth);
  }
  return false;
}

}  // namespace

base::Json apply_capture(db::Conn& conn, const base::Json& args, const trust::Anchor& anchor) {
  std::string id = val(args, "id");
  base::Json envelope = base::parse_json(conn.one("SELECT envelope FROM captures WHERE id=?", id).text(0));
  std::string version = val(args, "ruleVersion");
  if (!rules_version_is(trust::rules(conn, anchor), version)) base::fail("Active rules changed, retry");

  auto rate = args.find("emptyRate");
  if (rate == args.end() || !rate->is_number()) base::fail("emptyRate");
  double empty_rate = rate->get<double>();
  auto assets = args.find("assets");
  if (assets == args.end() || !assets->is_array()) base::fail("assets");

  // A poor parse of a page with only a few items says little about the rules.
  if (!(empty_rate > kMaxHealthyEmptyRate && few_items(args))) trust::health(conn, version, empty_rate);
  // The report may just have rejected these rules: then the web interface
  // parses again with the rules now in force.
  if (!rules_version_is(trust::rules(conn, anchor), version)) return {{"retry", true}};

  auto platform = envelope.is_object() ? envelope.find("platform") : envelope.end();
  for (const auto& asset : *assets) {
    auto own = asset.is_object() ? asset.find("platform") : asset.end();
    bool same = own != asset.end() && platform != envelope.end() && *own == *platform && *own != "local";
    if (!same) base::fail("Capture mismatch");
    db::asset(conn, asset);
  }

  if (auto comments = args.find("comments"); comments != args.end() && comments->is_array())
    db::comments(conn, val(envelope, "platform"), *comments);

  conn.run("INSERT INTO capture_receipts SELECT ?,json_group_array(DISTINCT value->>'workId') FROM json_each(?)", id,
           *assets);
  conn.run("DELETE FROM captures WHERE id=?", id);
  return {{"retry", false}};
}

base::Json op_apply_capture(OpContext& ctx) { return apply_capture(*ctx.conn, ctx.args); }

base::Json op_accept_rules(OpContext& ctx) {
  base::Json envelope = nullptr;
  if (ctx.args.is_object()) {
    if (auto it = ctx.args.find("envelope"); it != ctx.args.end()) envelope = *it;
  }
  return trust::install(*ctx.conn, envelope);
}

}  // namespace app
