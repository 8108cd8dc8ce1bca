// Capture intake and receipts: what the extension posts about a page, checked
// against the rules in force and stored whole until the interface applies it.
#pragma once

#include <functional>
#include <memory>

#include "base/json.h"
#include "bridge/http.h"

namespace app {
struct App;
}

namespace bridge {

// Largest capture body.
inline constexpr std::size_t kCaptureLimit = 4'194'304;

// Checks a parsed CaptureEnvelope: protocol version, platform, scene and
// layer, the page address against the platform's entry in the rules (asked
// for only once the address has been read), rule version and capture time.
// Fails with the first rule broken. Pure apart from `rules`.
void check_capture(const base::Json& envelope, const std::function<std::shared_ptr<const base::Json>()>& rules);

class LastUse;

// POST /bridge/v1/capture: stores the envelope; replies {"id"}. The pairing's
// last-use time, when given, is written in the same commit.
base::Json capture_route(app::App& app, Request& request, LastUse* last_use = nullptr);

// POST /bridge/v1/capture/receipt: the work ids of an applied capture named
// by "X-Capture-Id"; replies {"workIds": array or null}.
base::Json receipt_route(app::App& app, Request& request);

}  // namespace bridge
