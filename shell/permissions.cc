/*
 * Turns one capability into a table of callable commands, then decides call by call whether a page
 * may use one. `resolve` expands permission entries into grants keyed "plugin:<name>|<command>"
 * and numbers a scope record for each command whose entry carries URL values. `authorize` looks a
 * name up in that table, weighs the grants against the caller's context and labels, and hands back
 * the matching scope records. `url_in_scopes` then tests one URL against those records. Nothing is
 * kept between calls but constant sets, so `resolve` has to come first and its result is only read
 * afterwards.
 */
#include "permissions.h"

#include <fnmatch.h>

#include <stdexcept>

#include "base/text.h"

namespace shell {

namespace {

// Holds views, not copies. The sets below are built from string literals, which last as long as
// the program; a set built from temporary strings would dangle.
struct DefaultSet {
  std::string_view plugin;
  std::vector<std::string_view> commands;
};

// The shell's default sets, one "allow-<command>" permission per command.
const std::vector<DefaultSet>& core_default_sets() {
  // Built on the first call and kept, so the returned reference stays valid. A name listed here
  // becomes callable wherever "core:default" is granted; "set_title" is not under "window", so
  // that call finds no grant and is refused.
  static const std::vector<DefaultSet> sets = {
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                "resolve_directory", "resolve_external_bin"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"window", {"activity_name", "available_monitors", "current_monitor", "cursor_position",
                  "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
                  "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
                  "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
                  "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
                  "primary_monitor", "scale_factor", "scene_identifier", "theme", "title"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
      {"app", {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
               "supports_multiple_windows", "shell_version", "version"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"resources", {"close"}},
      {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
                "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
                "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
                "set_checked", "set_enabled", "set_icon", "set_text", "text"}},
      {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_templated",
                "set_icon_with_as_template", "set_menu", "set_native_icon", "set_show_menu_on_left_click",
                "set_show_menu_on_right_click", "set_temp_dir_path", "set_title", "set_tooltip",
                "set_visible", "show_menu"}},
  };
  return sets;
}

// These commands stand outside the core sets, so only an "http:default" entry grants them.
const DefaultSet& http_default_set() {
  static const DefaultSet set{"http", {"fetch", "fetch_cancel", "fetch_send", "fetch_read_body", "fetch_cancel_body"}};
  return set;
}

// One fitting pattern is enough, and an empty list matches no label.
bool glob_matches(const std::vector<std::string>& patterns, const std::string& label) {
  for (const auto& p : patterns)
    if (fnmatch(p.c_str(), label.c_str(), 0) == 0) return true;
  return false;
}

// The context must fit first: a local grant takes only local callers and ignores `remote_pattern`,
// a remote one takes only non-local callers whose URL fits it.
bool grant_matches(const CommandGrant& grant, const Caller& caller) {
  bool context = grant.local ? caller.local
                             : (!caller.local && fnmatch(grant.remote_pattern.c_str(), caller.url.c_str(), 0) == 0);
  if (!context) return false;
  // Either label is enough. With windows {"main"} and no web view patterns, as in "bound-control",
  // the window label alone decides.
  return glob_matches(grant.windows, caller.window) || glob_matches(grant.webviews, caller.webview);
}

// Returns the earliest matching grant, or null when the key is absent or no grant fits. With `all`
// given, the scan goes on past the first match and collects every one. The pointers lead into
// `table`, so they hold only while it is unchanged.
const CommandGrant* first_match(const std::map<std::string, std::vector<CommandGrant>>& table,
                                const std::string& key, const Caller& caller, std::vector<const CommandGrant*>* all) {
  auto it = table.find(key);
  if (it == table.end()) return nullptr;
  const CommandGrant* first = nullptr;
  for (const auto& grant : it->second) {
    if (!grant_matches(grant, caller)) continue;
    if (!first) first = &grant;
    if (all) all->push_back(&grant);
  }
  return first;
}

// "https://host/**" -> scheme, host, path glob.
struct UrlPattern {
  std::string scheme, host, path;
};

std::optional<UrlPattern> parse_pattern(const base::Json& value) {
  if (!value.is_object() || !value.contains("url") || !value["url"].is_string()) return std::nullopt;
  std::string text = value["url"].get<std::string>();
  auto sep = text.find("://");
  if (sep == std::string::npos) return std::nullopt;
  UrlPattern p;
  p.scheme = base::ascii_lower(text.substr(0, sep));
  std::string rest = text.substr(sep + 3);
  auto slash = rest.find('/');
  p.host = base::ascii_lower(rest.substr(0, slash));
  p.path = slash == std::string::npos ? "/" : rest.substr(slash);
  return p;
}

bool value_matches(const base::Json& value, const UrlParts& url) {
  auto pattern = parse_pattern(value);
  if (!pattern) return false;
  if (url.has_port || url.has_userinfo) return false;
  // Scheme and host are compared whole, not as globs, so a "*" in a pattern's host is an ordinary
  // character.
  if (base::ascii_lower(url.scheme) != pattern->scheme || base::ascii_lower(url.host) != pattern->host) return false;
  // "**" and "*" both cross "/" here: the pattern fixes scheme and host only.
  return fnmatch(pattern->path.c_str(), url.path_and_query.c_str(), 0) == 0;
}

}  // namespace

std::string origin_host(std::string_view origin) {
  std::string_view rest = origin;
  if (auto sep = rest.find("://"); sep != std::string_view::npos) rest = rest.substr(sep + 3);
  if (auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  return base::ascii_lower(rest);
}

Capability bound_control(std::string_view cloud_api_origin, std::string_view upload_bucket_origin) {
  Capability c;
  c.identifier = "bound-control";
  c.description = "Control plane and media bucket for this build";
  c.local = true;
  c.windows = {"main"};
  // No allow or deny values, so `resolve` gives these commands no scope id.
  c.permissions.push_back({"core:default", {}, {}});
  c.permissions.push_back({"http:default",
                           {base::Json{{"url", "https://" + origin_host(cloud_api_origin) + "/**"}},
                            base::Json{{"url", "https://" + origin_host(upload_bucket_origin) + "/**"}}},
                           {}});
  return c;
}

ResolvedPermissions resolve(const Capability& capability) {
  ResolvedPermissions out;
  std::uint64_t next_scope = 1;
  // Windows, web views and context come from the capability as a whole; grants made here differ
  // only in their scope id.
  auto grant_for = [&](std::optional<std::uint64_t> scope) {
    CommandGrant g;
    g.local = capability.local;
    g.windows = capability.windows;
    g.webviews = capability.webviews;
    g.scope_id = scope;
    return g;
  };
  auto add_set = [&](const DefaultSet& set, const PermissionEntry& entry) {
    bool scoped = !entry.allow.empty() || !entry.deny.empty();
    for (auto command : set.commands) {
      std::optional<std::uint64_t> scope;
      if (scoped) {
        // Each command gets its own id and its own copy of the values. For "bound-control" the
        // five fetch commands take ids 1 to 5, all with the same two allow values.
        scope = next_scope++;
        out.command_scopes[*scope] = ScopeRecord{entry.allow, entry.deny};
      }
      std::string key = "plugin:" + std::string(set.plugin) + "|" + std::string(command);
      // Grants are appended, so a set named by two entries leaves two grants under one key, and
      // `authorize` collects the scopes of both.
      out.allowed_commands[key].push_back(grant_for(scope));
    }
  };
  for (const auto& entry : capability.permissions) {
    if (entry.identifier == "core:default") {
      for (const auto& set : core_default_sets()) add_set(set, entry);
    } else if (entry.identifier == "http:default") {
      add_set(http_default_set(), entry);
    } else {
      // Throwing drops the whole table, so a misspelt identifier cannot pass as a capability with
      // fewer commands.
      throw std::logic_error("unknown permission " + entry.identifier);
    }
  }
  return out;
}

Decision authorize(const ResolvedPermissions& permissions, std::string_view name, const Caller& caller) {
  Decision d;
  constexpr std::string_view prefix = "plugin:";
  // `substr` cuts at the end of a short name, so a name shorter than the prefix simply compares
  // unequal.
  if (name.substr(0, prefix.size()) != prefix) {
    d.command = std::string(name);
    // The program's own commands answer only its own pages in "main".
    if (!caller.local || caller.window != "main") {
      d.error = "Command " + d.command + " not allowed by ACL";
      return d;
    }
    d.allowed = true;
    return d;
  }
  d.plugin = true;
  std::string_view rest = name.substr(prefix.size());
  auto bar = rest.find('|');
  // "plugin:window|title" gives "window" and "title". Without a "|" all the rest is the plug-in
  // name and the command is empty; the table from `resolve` has no such key, so the call is
  // refused.
  d.plugin_name = std::string(rest.substr(0, bar));
  d.command = bar == std::string_view::npos ? std::string() : std::string(rest.substr(bar + 1));
  const std::string key(name);
  // The denied table is asked first, so a matching denied grant wins over any allowed one.
  if (first_match(permissions.denied_commands, key, caller, nullptr) ||
      !first_match(permissions.allowed_commands, key, caller, nullptr)) {
    d.error = "Command " + d.command + " not allowed by ACL";
    return d;
  }
  std::vector<const CommandGrant*> grants;
  first_match(permissions.allowed_commands, key, caller, &grants);
  for (const auto* grant : grants) {
    // An unscoped grant allows the command but adds no URL values.
    if (!grant->scope_id) continue;
    if (auto it = permissions.command_scopes.find(*grant->scope_id); it != permissions.command_scopes.end())
      d.scopes.push_back(it->second);
  }
  if (auto it = permissions.global_scopes.find(d.plugin_name); it != permissions.global_scopes.end())
    d.scopes.push_back(it->second);
  // This settles the command only; a fetch's URL is a separate question for `url_in_scopes`, with
  // `d.scopes` as its input.
  d.allowed = true;
  return d;
}

// All deny values of all records are tried before the first allow value, so a deny in a later
// record beats an allow in an earlier one. With no records nothing is allowed.
bool url_in_scopes(const UrlParts& url, const std::vector<ScopeRecord>& scopes) {
  for (const auto& scope : scopes)
    for (const auto& value : scope.deny)
      if (value_matches(value, url)) return false;
  for (const auto& scope : scopes)
    for (const auto& value : scope.allow)
      if (value_matches(value, url)) return true;
  return false;
}

}  // namespace shell
