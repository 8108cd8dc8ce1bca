// The compiled-in description the shell starts from: identity, the one
// window, the page's content security policy, the asset protocol, the
// capability, the embedded web interface and the packaging facts.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "asset_table.h"
#include "permissions.h"

namespace shell {

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::optional<std::string> main_binary_name;
};

struct WindowConfig {
  std::string label;
  std::string url;  // the embedded page
  std::string title;
  int width = 0, height = 0;
  int min_width = 0, min_height = 0;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true, visible = true, focus = true, center = false;
  bool zoom_hotkeys = false;
  bool drag_drop = true;
};

struct SecurityConfig {
  std::string csp;
  bool freeze_prototype = false;
  bool asset_protocol = true;
  std::vector<std::string> asset_scope;  // empty at start; grows at run time
  std::vector<Capability> capabilities;
};

struct BuildConfig {
  std::string dev_url;
  std::string frontend_dist;
};

struct BundleConfig {
  bool active = true;
  std::vector<std::string> icons;
  std::vector<std::string> external_bin;
  std::string minimum_system_version;
};

struct ShellConfig {
  Identity identity;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  BuildConfig build;
  BundleConfig bundle;
};

struct PackageInfo {
  std::string name;
  int major = 0, minor = 0, patch = 0;
  std::string authors, description, crate_name;
};

struct ShellContext {
  ShellConfig config;
  EmbeddedAssetTable assets;
  std::string window_icon_png;  // 128 x 128 RGBA
  PackageInfo package;
  bool isolation = false;  // plain page pattern
  ResolvedPermissions permissions;
};

inline constexpr char kContentSecurityPolicy[] =
    "default-src 'self'; script-src 'self'; connect-src 'self' ipc: http://ipc.localhost asset: "
    "http://asset.localhost https://asset.localhost; img-src 'self' https: asset: http://asset.localhost "
    "https://asset.localhost blob: data:; media-src 'self' https: asset: http://asset.localhost "
    "https://asset.localhost blob:; style-src 'self' 'unsafe-inline'";

// Builds the context around the embedded assets. Reads nothing from disk or
// the environment; a built-in value that fails to parse is a defect and
// throws.
ShellContext context(EmbeddedAssetTable assets);

// The window icon, compiled in from resources/icons/icon.png.
std::string window_icon_png();

}  // namespace shell
