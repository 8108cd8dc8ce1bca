// The application protocol's look-up, the policy it sends, and the table the
// build embeds from the real web interface.
#include <gtest/gtest.h>

#include "asset_table.h"
#include "base/crypto.h"
#include "context.h"

namespace shell {
EmbeddedAssetTable selftest_assets();
}

namespace {

using shell::EmbeddedAssetTable;

// A path is percent-decoded, loses one slash at each end and gets one leading slash back. The keys
// tried are then the path itself, with ".html", with "/index.html", and finally the start page.
TEST(AppProtocol, CandidateKeysFollowTheLookupOrder) {
  // For "//a//" one slash goes from each end, leaving "/a/", and the slash put in front gives
  // "//a/". "%69" decodes to "i". A list is not cleared of duplicates: for "/index.html" the same
  // key stands first and last.
  struct Case {
    std::string path;
    std::vector<std::string> keys;
  } cases[] = {
      {"", {"/index.html", "/index.html.html", "/index.html/index.html", "/index.html"}},
      {"/", {"/index.html", "/index.html.html", "/index.html/index.html", "/index.html"}},
      {"/index.html", {"/index.html", "/index.html.html", "/index.html/index.html", "/index.html"}},
      {"/assets/index.js/", {"/assets/index.js", "/assets/index.js.html", "/assets/index.js/index.html", "/index.html"}},
      {"/assets/%69ndex.js", {"/assets/index.js", "/assets/index.js.html", "/assets/index.js/index.html", "/index.html"}},
      {"/board", {"/board", "/board.html", "/board/index.html", "/index.html"}},
      // Only one trailing and one leading "/" go.
      {"//a//", {"//a/", "//a/.html", "//a//index.html", "/index.html"}},
      // Invalid UTF-8 after decoding becomes U+FFFD.
      {"/%FFx", {"/\xEF\xBF\xBDx", "/\xEF\xBF\xBDx.html", "/\xEF\xBF\xBDx/index.html", "/index.html"}},
      // A "%" without two hex digits stays.
      {"/100%", {"/100%", "/100%.html", "/100%/index.html", "/index.html"}},
  };
  // Compares whole lists, so the order counts as well as the content: the first key found in the
  // table wins.
  for (const auto& c : cases) EXPECT_EQ(shell::candidate_keys(c.path), c.keys) << c.path;
}

class EmbeddedTable : public ::testing::Test {
 protected:
  // The table that the program embeds, built from the web interface.
  EmbeddedAssetTable table = shell::selftest_assets();
};

TEST(AppProtocol, PolicyGainsTheDigestsInScriptSrcOnly) {
  // The digest lands behind 'self' in script-src, while the other directives must come out
  // unchanged.
  std::string policy = shell::compose_policy(shell::kContentSecurityPolicy, {"'sha256-AAA='"});
  EXPECT_EQ(policy,
            "default-src 'self'; script-src 'self' 'sha256-AAA='; connect-src 'self' ipc: http://ipc.localhost asset: "
            "http://asset.localhost https://asset.localhost; img-src 'self' https: asset: http://asset.localhost "
            "https://asset.localhost blob: data:; media-src 'self' https: asset: http://asset.localhost "
            "https://asset.localhost blob:; style-src 'self' 'unsafe-inline'");
  // 'self' is added where script-src lacks it; a digest already present is not repeated.
  EXPECT_EQ(shell::compose_policy("script-src 'sha256-X='; img-src data:", {"'sha256-X='", "'sha256-Y='"}),
            "script-src 'sha256-X=' 'self' 'sha256-Y='; img-src data:");
  // Without a script-src one is appended, with 'self' ahead of the digest; otherwise scripts would
  // fall under default-src 'none'.
  EXPECT_EQ(shell::compose_policy("default-src 'none'", {"'sha256-Z='"}), "default-src 'none'; script-src 'self' 'sha256-Z='");
  // Pins the length of the built-in policy, so an edit that changes it has to be repeated here and
  // in the text expected above.
  EXPECT_EQ(std::string(shell::kContentSecurityPolicy).size(), 345u);
}

TEST_F(EmbeddedTable, ResolvesPagesWithThePolicyAndFilesWithout) {
  const std::string policy = shell::kContentSecurityPolicy;
  ASSERT_EQ(table.global_digests.size(), 1u);
  const std::string digest = table.global_digests.front();
  // One quote, seven characters of "sha256-", 44 of base64 and a closing quote make 53. A digest
  // has 32 bytes, which base64 turns into 44 characters ending in a single "=".
  EXPECT_EQ(digest.size(), 53u);
  EXPECT_EQ(digest.substr(0, 8), "'sha256-");
  EXPECT_EQ(digest.substr(51), "='");
  // The page has an entry of its own but no digests in it, so what digests_for() returns below
  // comes from the global list alone.
  EXPECT_TRUE(table.page_digests.at("/index.html").empty());
  EXPECT_EQ(table.digests_for("/index.html"), std::vector<std::string>{digest});

  // The last two paths match no entry and fall back to the start page, even the one that looks
  // like a script file.
  for (std::string path : {"", "/", "/index.html", "/no-such-view", "/no/such/file.js"}) {
    auto answer = shell::resolve_app_request(table, policy, path);
    EXPECT_EQ(answer.key, "/index.html") << path;
    EXPECT_EQ(answer.content_type, "text/html");
    ASSERT_TRUE(answer.policy) << path;
    // The semicolon right after the digest shows that nothing else was added to the directive.
    EXPECT_NE(answer.policy->find("script-src 'self' " + digest + ";"), std::string::npos) << *answer.policy;
    EXPECT_EQ(answer.bytes, *table.get("/index.html"));
  }
  // "%73" decodes to "s" and the trailing slash is dropped, so three paths reach the script.
  // "selftest" has no extension, and none of its candidate keys adds ".js", so it ends at the
  // start page.
  for (std::string path : {"/selftest.js", "/selftest.js/", "/%73elftest.js", "selftest"}) {
    auto answer = shell::resolve_app_request(table, policy, path);
    EXPECT_EQ(answer.key, path == "selftest" ? "/index.html" : "/selftest.js") << path;
  }
  auto script = shell::resolve_app_request(table, policy, "/selftest.js");
  EXPECT_FALSE(script.policy);
  EXPECT_EQ(script.content_type, "text/javascript");
  EXPECT_NE(script.bytes.find("securitypolicyviolation"), std::string::npos);
  // The table's own look-up has no fallback; that belongs to resolve_app_request().
  EXPECT_FALSE(table.get("/missing"));
}

}  // namespace

namespace shell {
EmbeddedAssetTable embedded_assets();
}

namespace {

TEST(EmbeddedInterface, HoldsThePageItsScriptAndStyleWithTheScriptDigest) {
  EmbeddedAssetTable table = shell::embedded_assets();
  std::vector<std::string> keys;
  for (const auto& [key, bytes] : table.entries) keys.push_back(key);
  ASSERT_EQ(keys.size(), 3u);
  auto html = table.get("/index.html");
  ASSERT_TRUE(html);
  std::string script_key, style_key;
  // Finds the script and the style by their endings, so the test does not depend on their full
  // names. The size checks keep the subtraction from wrapping below zero.
  for (const auto& key : keys) {
    if (key.size() > 3 && key.substr(key.size() - 3) == ".js") script_key = key;
    if (key.size() > 4 && key.substr(key.size() - 4) == ".css") style_key = key;
  }
  ASSERT_FALSE(script_key.empty());
  ASSERT_FALSE(style_key.empty());
  // The page must refer to the script by exactly its key in the table, or the look-up would answer
  // with the start page instead.
  EXPECT_NE(html->find("src=\"" + script_key + "\""), std::string::npos) << *html;
  EXPECT_NE(html->find("href=\"" + style_key + "\""), std::string::npos) << *html;
  EXPECT_NE(html->find("<div id=\"root\"></div>"), std::string::npos);
  auto script = table.get(script_key);
  ASSERT_TRUE(script);
  // The digest is taken over the unpacked script, because the browser hashes what it is served.
  // One made from the stored bytes would not match.
  EXPECT_EQ(table.global_digests,
            std::vector<std::string>{"'sha256-" + base::base64_encode(base::sha256(*script)) + "'"});
  // Stored compressed: what is kept is smaller than what is served.
  EXPECT_LT(table.entries.at(script_key).size(), script->size());
}

}  // namespace
