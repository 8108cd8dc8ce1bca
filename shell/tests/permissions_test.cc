// The capability "bound-control", its resolved command table, the decision
// for one call with its exact refusal texts, and the HTTP URL scopes.
#include <gtest/gtest.h>

#include "command_router.h"
#include "context.h"
#include "permissions.h"

namespace {

using shell::Caller;

shell::ResolvedPermissions table() {
  // The bucket origin ends in a slash here and the API origin does not, yet both must come out as
  // scopes with a single slash before the two stars, as the first test checks.
  return shell::resolve(shell::bound_control("https://api.cloud.test", "https://bucket.cloud.test/"));
}

Caller app_page() { return {true, "marrowlake://localhost/index.html", "main", "main"}; }

TEST(Permissions, ResolveGrantsExactly102CommandsToLocalPagesInMain) {
  auto p = table();
  EXPECT_EQ(p.allowed_commands.size(), 102u);
  EXPECT_TRUE(p.denied_commands.empty());
  EXPECT_TRUE(p.global_scopes.empty());
  EXPECT_FALSE(p.check_program_commands);
  std::map<std::string, int> per_plugin;
  // Each key has the form plugin:NAME|COMMAND and must hold exactly one grant. The assertion stops
  // the test before grants[0] could be read from an empty list.
  for (const auto& [key, grants] : p.allowed_commands) {
    ASSERT_EQ(grants.size(), 1u) << key;
    EXPECT_TRUE(grants[0].local);
    EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(grants[0].webviews.empty());
    // The prefix "plugin:" is 7 characters long, so for plugin:http|fetch the bar is at index 11
    // and substr(7, 4) gives "http". The counts expected below add up to 102, so a command moved
    // between plugins fails here even when the total stays the same.
    per_plugin[key.substr(7, key.find('|') - 7)]++;
  }
  EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 8}, {"event", 4}, {"http", 5}, {"image", 5}, {"menu", 22},
                                                    {"path", 9}, {"resources", 1}, {"tray", 16}, {"webview", 4},
                                                    {"window", 28}}));
  // The five HTTP commands carry scopes 1 to 5 in the order of the set; nothing else has one.
  const std::pair<const char*, std::uint64_t> scoped[] = {{"fetch", 1}, {"fetch_cancel", 2}, {"fetch_send", 3},
                                                          {"fetch_read_body", 4}, {"fetch_cancel_body", 5}};
  // at() throws when a command is missing from the table, which fails the test instead of adding
  // an empty entry as operator[] would.
  for (auto [command, id] : scoped) EXPECT_EQ(p.allowed_commands.at(std::string("plugin:http|") + command)[0].scope_id, id);
  EXPECT_FALSE(p.allowed_commands.at("plugin:window|title")[0].scope_id);
  ASSERT_EQ(p.command_scopes.size(), 5u);
  // All five records must hold the same two URL patterns, API first and bucket second, because the
  // vectors are compared in order. Granting another origin therefore means changing this list too.
  for (const auto& [id, record] : p.command_scopes) {
    EXPECT_EQ(record.allow, (std::vector<base::Json>{{{"url", "https://api.cloud.test/**"}},
                                                     {{"url", "https://bucket.cloud.test/**"}}}));
    EXPECT_TRUE(record.deny.empty());
  }
}

TEST(Permissions, TheProgramContextUsesTheConfiguredCloudOrigins) {
  auto ctx = shell::context({});
  const auto& capability = ctx.config.security.capabilities.at(0);
  EXPECT_EQ(capability.identifier, "bound-control");
  EXPECT_EQ(capability.description, "Control plane and media bucket for this build");
  // The same total as for table(), though the context is built from its own configuration.
  EXPECT_EQ(ctx.permissions.allowed_commands.size(), 102u);
  const auto& window = ctx.config.windows.at(0);
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.title, "Marrowlake");
  EXPECT_EQ(std::make_pair(window.width, window.height), std::make_pair(1280, 820));
  EXPECT_EQ(std::make_pair(window.min_width, window.min_height), std::make_pair(900, 620));
  EXPECT_EQ(ctx.config.identity.identifier, "com.marrowlake.desktop");
  EXPECT_TRUE(ctx.config.security.asset_scope.empty());
  EXPECT_EQ(ctx.config.security.csp, shell::kContentSecurityPolicy);
  EXPECT_EQ(ctx.package.crate_name, "marrowlake");
  EXPECT_EQ(std::make_tuple(ctx.package.major, ctx.package.minor, ctx.package.patch), std::make_tuple(1, 5, 3));
}

// A refusal names only the part after the bar, or the whole name when there is no plugin prefix.
// The text is the same for an unlisted command, a remote page and a wrong window, so it does not
// tell which condition failed. Plugin names are case-sensitive: plugin:HTTP|fetch is refused while
// plugin:http|fetch passes.
TEST(Permissions, DecisionsAndTheirExactTexts) {
  auto p = table();
  Caller remote{false, "https://evil.test/", "main", "main"};
  Caller other_window{true, "marrowlake://localhost/index.html", "second", "second"};
  struct Case {
    std::string name;
    Caller caller;
    bool allowed;
    std::string error;
  } cases[] = {
      {"plugin:window|title", app_page(), true, ""},
      {"plugin:window|set_title", app_page(), false, "Command set_title not allowed by ACL"},
      {"plugin:window|close", app_page(), false, "Command close not allowed by ACL"},
      {"plugin:http|fetch", app_page(), true, ""},
      {"plugin:HTTP|fetch", app_page(), false, "Command fetch not allowed by ACL"},
      {"plugin:shell|open", app_page(), false, "Command open not allowed by ACL"},
      {"plugin:window|title", remote, false, "Command title not allowed by ACL"},
      {"plugin:window|title", other_window, false, "Command title not allowed by ACL"},
      {"marrowlake", app_page(), true, ""},
      {"snapshot", app_page(), true, ""},  // refused later by the handler as not found
      {"marrowlake", remote, false, "Command marrowlake not allowed by ACL"},
      {"read_media", other_window, false, "Command read_media not allowed by ACL"},
  };
  for (const auto& c : cases) {
    auto d = shell::authorize(p, c.name, c.caller);
    EXPECT_EQ(d.allowed, c.allowed) << c.name;
    EXPECT_EQ(d.error, c.error) << c.name;
  }
  auto fetch = shell::authorize(p, "plugin:http|fetch", app_page());
  EXPECT_EQ(fetch.plugin_name, "http");
  EXPECT_EQ(fetch.command, "fetch");
  // The one scope is the record attached to the fetch grant; the URL check in the next test works
  // on this list.
  EXPECT_EQ(fetch.scopes.size(), 1u);
}

// The scheme and the whole host must match, so neither a subdomain nor a longer name that merely
// begins with the granted host gets in. Host letters are compared without regard to case, and a
// bare "/" already satisfies the pattern's ending.
TEST(UrlScope, AdmitsExactlyHttpsOnTheTwoHosts) {
  auto p = table();
  const auto& scopes = shell::authorize(p, "plugin:http|fetch", app_page()).scopes;
  struct Case {
    shell::UrlParts url;
    bool in;
  } cases[] = {
      {{"https", "api.cloud.test", false, false, "/v1/rules/latest"}, true},
      {{"https", "API.Cloud.Test", false, false, "/v1/x?y=1"}, true},
      {{"https", "bucket.cloud.test", false, false, "/audio/1.m4a?X-Sig=abc"}, true},
      {{"https", "api.cloud.test", false, false, "/"}, true},
      {{"http", "api.cloud.test", false, false, "/v1/x"}, false},
      {{"https", "sub.api.cloud.test", false, false, "/v1/x"}, false},
      {{"https", "api.cloud.test.evil", false, false, "/v1/x"}, false},
      {{"https", "127.0.0.1", false, false, "/v1/x"}, false},
      {{"https", "api.cloud.test", true, false, "/v1/x"}, false},   // another port
      {{"https", "api.cloud.test", false, true, "/v1/x"}, false},   // user information
  };
  for (const auto& c : cases) EXPECT_EQ(shell::url_in_scopes(c.url, scopes), c.in) << c.url.scheme << "://" << c.url.host;
  // One record that allows the whole host and denies a folder below it. /v1/private/x matches both
  // patterns and is refused, so deny wins over allow, while /v1/x matches only the allow pattern
  // and passes.
  shell::ScopeRecord deny{{{{"url", "https://api.cloud.test/**"}}}, {{{"url", "https://api.cloud.test/v1/private/*"}}}};
  EXPECT_TRUE(shell::url_in_scopes({"https", "api.cloud.test", false, false, "/v1/x"}, {deny}));
  EXPECT_FALSE(shell::url_in_scopes({"https", "api.cloud.test", false, false, "/v1/private/x"}, {deny}));
  // An empty scope list admits nothing; it does not mean unrestricted.
  EXPECT_FALSE(shell::url_in_scopes({"https", "api.cloud.test", false, false, "/"}, {}));
}

TEST(CommandRouter, AnswersThroughThePermissionTable) {
  auto p = table();
  shell::HttpPlugin http;
  std::vector<std::string> program_calls;
  // The handler echoes its arguments and records the name of each call that reaches it, so the
  // last check can tell answers given by the router itself from those given by the program.
  shell::CommandRouter router(p, http, [&](const std::string& name, const base::Json& args) {
    program_calls.push_back(name);
    return shell::Answer::of_json(args);
  });
  auto echo = router.handle("marrowlake", R"({"op":"snapshot","args":{}})", app_page());
  EXPECT_EQ(echo.kind, shell::Answer::Kind::Json);
  EXPECT_EQ(echo.json["op"], "snapshot");
  // The permission check lets this name through, as the decisions test shows, so the refusal reads
  // "not found" instead of "not allowed by ACL". The handler is not called for it.
  EXPECT_EQ(router.handle("snapshot", "{}", app_page()).error, "Command snapshot not found");
  EXPECT_EQ(router.handle("plugin:window|set_title", "{}", app_page()).error, "Command set_title not allowed by ACL");
  // Granted, but nothing behind it in this shell.
  EXPECT_EQ(router.handle("plugin:tray|new", "{}", app_page()).error, "Command new not found");
  // The fetch command itself is granted; it is the URL inside clientConfig that lies outside both
  // scopes, and the error repeats it in full.
  EXPECT_EQ(router.handle("plugin:http|fetch",
                          R"({"clientConfig":{"method":"GET","url":"https://elsewhere.test/v1/x","headers":[]}})",
                          app_page())
                .error,
            "url not allowed on the configured scope: https://elsewhere.test/v1/x");
  // The body is cut-off JSON, so the answer is an error although the command is allowed.
  EXPECT_EQ(router.handle("marrowlake", "{", app_page()).kind, shell::Answer::Kind::Error);
  // Only the first request got as far as the handler; the malformed one with the same name would
  // have added a second entry.
  EXPECT_EQ(program_calls, std::vector<std::string>{"marrowlake"});
}

}  // namespace
