#include "bridge/serve.h"

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "bridge/capture.h"
#include "bridge/pairing.h"
#include "bridge/stream.h"
#include "creator/accounts.h"
#include "creator/drafts.h"
#include "app/app.h"
#include "trust/rules.h"

namespace bridge {
namespace {

constexpr std::string_view kOriginScheme = "chrome-extension://";
constexpr std::size_t kTokenLength = 64;
constexpr std::size_t kProfileLimit = 16'384;

bool is_hex(std::string_view text) {
  for (char c : text) {
    bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit) return false;
  }
  return true;
}

// Every request proves three things before its route runs: it was addressed
// to this port on the loopback address (so a web page cannot reach it under
// another name), it comes from a Chromium extension, and it carries that
// extension's current pairing token. The proof is a read; the use it records
// is written with or after the route (LastUse).
LastUse authenticate(app::App& app, const Request& request) {
  auto db = app.db();
  if (header(request, "Host") != "127.0.0.1:" + std::to_string(app.bridge_port)) base::fail("Host");

  std::string_view origin = header(request, "Origin");
  if (!origin.starts_with(kOriginScheme)) base::fail("Origin");
  std::string_view extension_id = origin.substr(kOriginScheme.size());
  if (!valid_id(extension_id)) base::fail("Origin");

  std::string_view token = header(request, "X-Bridge-Token");
  if (token.size() != kTokenLength || !is_hex(token)) base::fail("Token encoding");

  std::string hash = token_hash(token);
  std::string at = base::now();
  auto paired = db->reuse("SELECT count(*) FROM bridge_pairings WHERE extension_id=? AND bridge_token_hash=?");
  paired.bind_all(extension_id, hash).one();
  if (paired.integer(0) != 1) base::fail("Pairing");
  return LastUse(std::string(extension_id), std::move(hash), std::move(at));
}

base::Json rules_route(app::App& app, Request&) {
  auto db = app.db();
  return trust::rules(*db);
}

base::Json pending_draft_route(app::App& app, Request& request) {
  bool manual = single_header(request, "X-Draft-Manual") == std::optional<std::string_view>("1");
  auto db = app.db();
  std::string platform(header(request, "X-Platform"));
  return creator::claim(*db, platform, manual);
}

base::Json creator_bind_route(app::App& app, Request& request) {
  std::string body = read_body(request, kProfileLimit, "Profile too large");
  auto db = app.db();
  return creator::bind(*db, base::parse_json(body));
}

struct Route {
  std::string_view method;
  std::string_view path;
  base::Json (*handle)(app::App&, Request&);
  // The capture route records the use in its own commit.
  base::Json (*handle_recording)(app::App&, Request&, LastUse*) = nullptr;
};

constexpr Route kRoutes[] = {
    {"GET", "/bridge/v1/rules", rules_route},
    {"GET", "/bridge/v1/draft/pending", pending_draft_route},
    {"POST", "/bridge/v1/capture", nullptr, capture_route},
    {"POST", "/bridge/v1/creator/bind", creator_bind_route},
    {"POST", "/bridge/v1/media/stream", stream_route},
    {"POST", "/bridge/v1/capture/receipt", receipt_route},
};

void record(app::App& app, LastUse& last_use) {
  auto db = app.db();
  last_use.write(*db);
}

}  // namespace

base::Json serve(app::App& app, Request& request) {
  LastUse last_use = authenticate(app, request);
  // The whole target is compared, so a query string makes the path unknown.
  for (const Route& route : kRoutes) {
    if (route.method != request.method || route.path != request.target) continue;
    if (!route.handle_recording) {
      record(app, last_use);
      return route.handle(app, request);
    }
    try {
      return route.handle_recording(app, request, &last_use);
    } catch (const base::Failure&) {
      // Failed before or in its commit, which took the use back with it.
      record(app, last_use);
      throw;
    }
  }
  record(app, last_use);
  if (request.method == "POST") base::fail("Unknown bridge route");
  base::fail("Method");
}

}  // namespace bridge
