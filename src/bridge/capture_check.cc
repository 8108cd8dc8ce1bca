// The checks of a posted capture envelope, apart from any I/O so they can be
// tested and fuzzed on their own.
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "base/url.h"
#include "bridge/capture.h"

namespace bridge {
namespace {

bool one_of(const base::Json& value, std::initializer_list<std::string_view> allowed) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  for (auto candidate : allowed) {
    if (text == candidate) return true;
  }
  return false;
}

const base::Json& member(const base::Json& object, const char* key) {
  static const base::Json kAbsent;  // null, never a match below
  if (!object.is_object()) return kAbsent;
  auto it = object.find(key);
  return it == object.end() ? kAbsent : *it;
}

// A required text: "Missing " + key when absent or not a string.
std::string text_of(const base::Json& envelope, const char* key) {
  auto value = base::opt_string(envelope, key);
  if (!value) base::fail(std::string("Missing ") + key);
  return *value;
}

// The page must be an https page on one of the hosts the rules list for the
// platform, exactly: no subdomain, no credentials, no port of its own.
void check_page_origin(const base::Json& rules, const std::string& platform, const base::Url& page) {
  const base::Json& entry = member(member(rules, "platforms"), platform.c_str());
  const base::Json& enabled = member(entry, "enabled");
  if (!enabled.is_boolean() || !enabled.get<bool>()) base::fail("Invalid capture origin");
  if (page.scheme != "https" || !page.username.empty() || !page.password.empty() || page.port) {
    base::fail("Invalid capture origin");
  }
  const base::Json& hosts = member(entry, "hosts");
  if (!hosts.is_array()) base::fail("Missing allowlist");
  for (const auto& host : hosts) {
    if (host.is_string() && page.host && host.get_ref<const std::string&>() == *page.host) return;
  }
  base::fail("Invalid capture origin");
}

}  // namespace

void check_capture(const base::Json& envelope, const std::function<std::shared_ptr<const base::Json>()>& rules) {
  const base::Json& version = member(envelope, "protocolVersion");
  const base::Json& platform = member(envelope, "platform");
  bool shaped = envelope.is_object() && version.is_number_integer() && version == 1 &&
                one_of(platform, {"douyin", "xiaohongshu"}) && envelope.contains("rawPayload");
  if (!shaped) base::fail("Invalid capture");
  if (!one_of(member(envelope, "scene"), {"like", "search", "single", "creator", "collection"}) ||
      !one_of(member(envelope, "captureLayer"), {"L1_PASSIVE_INTERCEPT", "L2_DOM_FALLBACK"})) {
    base::fail("Invalid capture scene");
  }

  base::Url page = base::parse_url_or_fail(text_of(envelope, "pageUrl"));
  check_page_origin(*rules(), platform.get<std::string>(), page);

  if (text_of(envelope, "ruleVersion").empty()) base::fail("Missing capture version");
  if (!base::parse_rfc3339_ns(text_of(envelope, "capturedAt"))) base::fail("Invalid RFC 3339 time stamp");
}

}  // namespace bridge
