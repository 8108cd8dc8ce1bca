// What the bridge does with one request: authenticate it, then run its route.
#pragma once

#include "base/json.h"
#include "bridge/http.h"

namespace app {
struct App;
}

namespace bridge {

// Authenticates the request (Host, Origin, X-Bridge-Token and the pairing, under
// the database lock) and runs its route. Returns the reply; any failure is a
// refusal. Only the workers call it.
base::Json serve(app::App& app, Request& request);

}  // namespace bridge
