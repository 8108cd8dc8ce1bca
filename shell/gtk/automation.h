// Remote control of the window through WebKitGTK's WebDriver, compiled only
// into the test program `marrowlake-automated`; the program `marrowlake`
// contains none of it and never lets a driver take over its web view.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <vector>

#include "context.h"
#include "http_plugin.h"

namespace shell {

// True when the arguments ask for automation ("--automation").
bool automation_requested(int argc, char** argv);

// Lets a WebDriver session attach to the context. Each session is named after
// the program; a browsing context it asks for is the program's own main view,
// which `main_view` opens when it is not open yet. When the session closes
// that view, the window closes with it (and the program ends).
void allow_automation(WebKitWebContext* context, const Identity& identity,
                      std::function<WebKitWebView*()> main_view);

// A cloud double for the window roads: "--test-cloud=ADDRESS:PORT" sends the
// HTTP plug-in's requests for the cloud service's `hosts` (port 443) to that
// address instead, and "--test-cloud-ca=FILE" makes the authority in FILE the
// only one it trusts. The page's origins, its URL scopes and the token's
// origin stay the built-in ones.
void use_cloud_double(int argc, char** argv, const std::vector<std::string>& hosts, HttpPluginOptions& http);

}  // namespace shell
