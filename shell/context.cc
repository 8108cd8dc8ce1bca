/*
 * Fills a ShellContext from built-in values, takes over the given assets and derives the package
 * numbers and the resolved permissions from what it has filled in. The order matters, since later
 * steps read fields set by earlier ones.
 */
#include "context.h"

#include <stdexcept>

#include "base/config.h"
#include "base/semver.h"

namespace shell {

ShellContext context(EmbeddedAssetTable assets) {
  ShellContext ctx;
  ShellConfig& c = ctx.config;
  c.identity = {"Marrowlake", config::kAppVersion, config::kBundleIdentifier, std::nullopt};

  WindowConfig w;
  w.label = "main";
  w.url = "index.html";
  w.title = "Marrowlake";
  w.width = 1280;
  w.height = 820;
  w.min_width = 900;
  w.min_height = 620;
  c.windows.push_back(w);

  c.security.csp = kContentSecurityPolicy;
  c.security.capabilities.push_back(bound_control(config::text("/packager/cloudApiOrigin"),
                                                  config::text("/packager/uploadBucketOrigin")));
  c.build = {"http://127.0.0.1:1420/", "../dist"};
  c.bundle.icons = {"icons/icon.icns", "icons/icon.ico", "icons/icon.png"};
  c.bundle.external_bin = {"binaries/ffmpeg"};
  c.bundle.minimum_system_version = "11.0";

  ctx.assets = std::move(assets);
  ctx.window_icon_png = window_icon_png();

  // A version such as "1.4.2" gives the package major 1, minor 4 and patch 2; one that does not
  // parse throws before a half-filled context can be returned.
  auto version = base::SemVer::parse(c.identity.version);
  if (!version) throw std::logic_error("built-in version does not parse");
  ctx.package = {"Marrowlake", static_cast<int>(version->major), static_cast<int>(version->minor),
                 static_cast<int>(version->patch), "", "", "marrowlake"};
  if (c.build.dev_url.rfind("http://", 0) != 0) throw std::logic_error("development address does not parse");
  // Needs the capability pushed above, as front() of an empty list is undefined.
  ctx.permissions = resolve(c.security.capabilities.front());
  return ctx;
}

}  // namespace shell
