// What the page may call: the one capability "bound-control", resolved
// against the shell's default permission sets into ResolvedPermissions, and
// the decision for one command call.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace shell {

// One entry of a capability's permission list, with an optional URL scope.
struct PermissionEntry {
  std::string identifier;          // "core:default", "http:default"
  std::vector<base::Json> allow;   // scope values, e.g. {"url": "https://host/**"}
  std::vector<base::Json> deny;
};

struct Capability {
  std::string identifier;
  std::string description;
  bool local = true;                     // the application's own pages
  std::vector<std::string> remote_urls;  // none
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::vector<PermissionEntry> permissions;
};

struct ScopeRecord {
  std::vector<base::Json> allow;
  std::vector<base::Json> deny;
};

struct CommandGrant {
  bool local = true;               // else remote, matched by remote_pattern
  std::string remote_pattern;
  std::vector<std::string> windows;   // glob patterns on the window label
  std::vector<std::string> webviews;  // glob patterns on the web view label
  std::optional<std::uint64_t> scope_id;
};

struct ResolvedPermissions {
  std::map<std::string, std::vector<CommandGrant>> allowed_commands;  // key "plugin:<p>|<c>"
  std::map<std::string, std::vector<CommandGrant>> denied_commands;
  std::map<std::uint64_t, ScopeRecord> command_scopes;
  std::map<std::string, ScopeRecord> global_scopes;
  bool check_program_commands = false;
};

// The host of an "https://host" origin (a trailing "/" allowed).
std::string origin_host(std::string_view origin);

// "bound-control" for the two cloud origins.
Capability bound_control(std::string_view cloud_api_origin, std::string_view upload_bucket_origin);

// Expands the capability's permission sets ("core:default" = the nine core
// plug-ins' default sets, "http:default" = the five fetch commands) into the
// command table. An unknown permission identifier is a defect of the program.
ResolvedPermissions resolve(const Capability& capability);

// Who is calling: the page's context and the labels of its window and view.
struct Caller {
  bool local = false;   // the page is served by the application protocol
  std::string url;      // the page's URL
  std::string window;   // window label
  std::string webview;  // web view label
};

struct Decision {
  bool allowed = false;
  std::string error;                // when refused
  bool plugin = false;              // "plugin:<name>|<command>"
  std::string plugin_name;
  std::string command;              // the command name (after "|" for plug-ins)
  std::vector<ScopeRecord> scopes;  // of the matching grants, then the plug-in's global scope
};

// Step by step: a "plugin:" name is refused when a denied grant matches or
// no allowed grant matches ("Command <c> not allowed by ACL"); any other name
// is a command of the program, which answers only the application's own
// pages in the window "main".
Decision authorize(const ResolvedPermissions& permissions, std::string_view name, const Caller& caller);

// The fetch command's URL test: refused when a deny value matches or no allow
// value matches. Values are {"url": "https://<host>/<path glob>"}; a URL
// matches when its scheme and host are the pattern's exactly (host without
// letter case), it has the scheme's default port, no user information, and
// its path (with query) fits the glob.
struct UrlParts {
  std::string scheme;
  std::string host;
  bool has_port = false;
  bool has_userinfo = false;
  std::string path_and_query;
};
bool url_in_scopes(const UrlParts& url, const std::vector<ScopeRecord>& scopes);

}  // namespace shell
