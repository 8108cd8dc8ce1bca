// Capture intake: the envelope checks against the rules in force, the stored
// form, the body limit and receipts.
#include <gtest/gtest.h>

#include "base/error.h"
#include "bridge/capture.h"
#include "bridge_fixture.h"
#include "trust/rules.h"

namespace {

using bridgetest::Bridge;
using bridgetest::envelope;
using bridgetest::Json;

// The message check_capture fails with, or "" when it passes.
std::string verdict(const Json& env, const Json& rules = trust::builtin_manifest()) {
  // Only base::Failure becomes a message; any other exception leaves this function and fails the
  // test.
  try {
    auto shared = std::make_shared<const Json>(rules);
    // check_capture gets the rules through a callback, so the test can hand it any manifest
    // without a running bridge.
    bridge::check_capture(env, [&] { return shared; });
    return "";
  } catch (const base::Failure& f) {
    return f.what();
  }
}

// Works on its own copy and removes the key altogether. Unlike a null override in envelope(), this
// can also take away rawPayload.
Json without(Json env, const char* key) {
  env.erase(key);
  return env;
}

// Calls the check directly, since over HTTP all refusals look the same; the message tells which
// rule failed.
TEST(CaptureCheck, EnvelopeFields) {
  struct Case {
    Json env;
    std::string message;
  };
  // Some neighbouring rows mark a boundary. The protocol version must be the integer 1, so \"1\",
  // 1.0 and 2 all fail. A page URL may name port 443, the default of https, and its host may be in
  // any case, but another port, a user name, a password, plain http or a host such as
  // live.douyin.com is refused. A null rawPayload passes while a missing one does not. ruleVersion
  // may be any text except the empty one.
  const Case cases[] = {
      {envelope(), ""},
      {envelope({{"platform", "xiaohongshu"}, {"pageUrl", "https://www.xiaohongshu.com/explore"}}), ""},
      {envelope({{"protocolVersion", "1"}}), "Invalid capture"},
      {envelope({{"protocolVersion", 1.0}}), "Invalid capture"},
      {envelope({{"protocolVersion", 2}}), "Invalid capture"},
      {without(envelope(), "protocolVersion"), "Invalid capture"},
      {envelope({{"platform", "wechat_channels"}}), "Invalid capture"},
      {envelope({{"platform", "Douyin"}}), "Invalid capture"},
      {envelope({{"rawPayload", nullptr}}), ""},
      {without(envelope(), "rawPayload"), "Invalid capture"},
      {Json::array({envelope()}), "Invalid capture"},
      {Json("text"), "Invalid capture"},
      {envelope({{"scene", "hot_folder"}}), "Invalid capture scene"},
      {envelope({{"scene", 1}}), "Invalid capture scene"},
      {envelope({{"captureLayer", "L3_LOCAL_IMPORT"}}), "Invalid capture scene"},
      {without(envelope(), "captureLayer"), "Invalid capture scene"},
      {without(envelope(), "pageUrl"), "Missing pageUrl"},
      {envelope({{"pageUrl", 5}}), "Missing pageUrl"},
      {envelope({{"pageUrl", "/relative"}}), "relative URL without a base"},
      {envelope({{"pageUrl", "https://www.douyin.com:443/x"}}), ""},
      {envelope({{"pageUrl", "https://WWW.DOUYIN.COM/x"}}), ""},
      {envelope({{"pageUrl", "https://www.douyin.com:8443/x"}}), "Invalid capture origin"},
      {envelope({{"pageUrl", "https://me@www.douyin.com/x"}}), "Invalid capture origin"},
      {envelope({{"pageUrl", "https://:pw@www.douyin.com/x"}}), "Invalid capture origin"},
      {envelope({{"pageUrl", "http://www.douyin.com/x"}}), "Invalid capture origin"},
      {envelope({{"pageUrl", "https://live.douyin.com/x"}}), "Invalid capture origin"},
      {envelope({{"pageUrl", "https://douyin.com.evil.example/x"}}), "Invalid capture origin"},
      {envelope({{"pageUrl", "https://www.xiaohongshu.com/x"}}), "Invalid capture origin"},
      {envelope({{"ruleVersion", ""}}), "Missing capture version"},
      {envelope({{"ruleVersion", "any other version"}}), ""},
      {without(envelope(), "ruleVersion"), "Missing ruleVersion"},
      {envelope({{"capturedAt", "2026-12-16T11:04:39+08:00"}}), ""},
      {envelope({{"capturedAt", "2026-12-16T11:04"}}), "Invalid RFC 3339 time stamp"},
      {envelope({{"capturedAt", 1}}), "Missing capturedAt"},
      // Beyond what the time reader's nanoseconds hold: refused, not wrapped.
      {envelope({{"capturedAt", "1101-12-16T03:04:39+08:00"}}), "Invalid RFC 3339 time stamp"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.env), c.message) << c.env.dump();
}

TEST(CaptureCheck, PlatformEntryOfTheRules) {
  // Each variant is a copy of the built-in rules with only the douyin entry changed, so the
  // envelope itself stays valid throughout.
  Json rules = trust::builtin_manifest();
  Json disabled = rules;
  disabled["platforms"]["douyin"]["enabled"] = false;
  Json enabled_text = rules;
  enabled_text["platforms"]["douyin"]["enabled"] = "true";
  Json no_hosts = rules;
  no_hosts["platforms"]["douyin"].erase("hosts");
  Json hosts_text = rules;
  hosts_text["platforms"]["douyin"]["hosts"] = "www.douyin.com";
  Json odd_hosts = rules;
  odd_hosts["platforms"]["douyin"]["hosts"] = Json::array({1, nullptr, "www.douyin.com"});
  Json no_platform = rules;
  no_platform["platforms"].erase("douyin");

  EXPECT_EQ(verdict(envelope(), disabled), "Invalid capture origin");
  // Only the boolean true enables a platform; the text \"true\" counts as disabled.
  EXPECT_EQ(verdict(envelope(), enabled_text), "Invalid capture origin");
  EXPECT_EQ(verdict(envelope(), no_hosts), "Missing allowlist");
  // Hosts given as a single string are treated like a missing list, even though the string names
  // the right host.
  EXPECT_EQ(verdict(envelope(), hosts_text), "Missing allowlist");
  // Entries that are not text are passed over, and the valid host after them still matches.
  EXPECT_EQ(verdict(envelope(), odd_hosts), "");
  EXPECT_EQ(verdict(envelope(), no_platform), "Invalid capture origin");
  // Json() is null, so there are no platforms at all, which ends in the same message as a missing
  // entry.
  EXPECT_EQ(verdict(envelope(), Json()), "Invalid capture origin");
  // Xiaohongshu is judged by its own entry only.
  EXPECT_EQ(verdict(envelope({{"platform", "xiaohongshu"}, {"pageUrl", "https://www.xiaohongshu.com/"}}), disabled),
            "");
}

TEST_F(Bridge, CapturesAreStoredAsCompactSortedJson) {
  // Written with loose spacing, unsorted keys at two levels, an unknown field and that field
  // repeated, so each step of the normalising shows in the stored text.
  std::string body = R"({ "scene" : "like", "rawPayload": {"b": 1, "a": [1, 2]}, "platform": "douyin",
    "protocolVersion": 1, "captureLayer": "L2_DOM_FALLBACK", "pageUrl": "https://www.douyin.com/",
    "ruleVersion": "r", "capturedAt": "2026-12-16T03:04:39Z", "extra": "kept", "extra": "last" })";
  auto answer = call("POST", "/bridge/v1/capture", {}, body);
  ASSERT_EQ(answer.status, 200);
  std::string id = answer.json()["id"];
  // read_uuid returns the canonical form, so equality means the id was already sent in that form.
  EXPECT_EQ(base::read_uuid(id), id);
  EXPECT_EQ(answer.body, R"({"id":")" + id + R"("})");
  // Keys are sorted inside rawPayload as well, the unknown field is kept, and of its two values
  // the last one wins.
  EXPECT_EQ(text("SELECT envelope FROM captures WHERE id='" + id + "'"),
            R"({"captureLayer":"L2_DOM_FALLBACK","capturedAt":"2026-12-16T03:04:39Z","extra":"last",)"
            R"("pageUrl":"https://www.douyin.com/","platform":"douyin","protocolVersion":1,)"
            R"("rawPayload":{"a":[1,2],"b":1},"ruleVersion":"r","scene":"like"})");
}

TEST_F(Bridge, CaptureBodiesUpToFourMebibytes) {
  std::string body = base::dump_json(envelope());
  // JSON allows blanks after the value, so padding brings the body to exactly the limit without
  // changing the envelope. One more blank, as in the next request, is then the smallest body over
  // it.
  std::string exact = body + std::string(bridge::kCaptureLimit - body.size(), ' ');
  EXPECT_EQ(call("POST", "/bridge/v1/capture", {}, exact).status, 200);
  EXPECT_TRUE(call("POST", "/bridge/v1/capture", {}, exact + " ").refused());
  // Chunked, without a stated length, the limit holds the same way.
  auto chunked = [&](const std::string& data) {
    // Built by hand, because call() would add a Content-Length.
    std::string out = "POST /bridge/v1/capture HTTP/1.1\r\n";
    for (const auto& [k, v] : auth()) out += k + ": " + v + "\r\n";
    out += "Transfer-Encoding: chunked\r\n\r\n";
    // A body of 4 MiB, 4194304 bytes, goes out as 41 pieces of 100000 bytes and a last one of
    // 94304.
    for (std::size_t at = 0; at < data.size(); at += 100000) {
      auto piece = data.substr(at, 100000);
      char size[16];
      // The size is sent in hexadecimal without a prefix: 100000 becomes 186a0.
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      out += size + piece + "\r\n";
    }
    // The chunk of size 0 marks the end of the body.
    return send_raw(out + "0\r\n\r\n");
  };
  EXPECT_EQ(chunked(exact).status, 200);
  EXPECT_TRUE(chunked(exact + " ").refused());
  // One from the plain request and one from the chunked request at the limit; the two that were a
  // byte over stored nothing.
  EXPECT_EQ(count("SELECT count(*) FROM captures"), 2);
}

TEST_F(Bridge, RefusedCapturesStoreNothing) {
  // The bodies fail for different reasons: \"{\" does not parse, \"[]\" parses but is no object,
  // then come an unknown scene, a foreign host and an empty body. The last is well-formed, 600
  // arrays inside each other.
  for (std::string body : {std::string("{"), std::string("[]"), base::dump_json(envelope({{"scene", "x"}})),
                           base::dump_json(envelope({{"pageUrl", "https://evil.example/"}})), std::string(""),
                           std::string(600, '[') + std::string(600, ']')}) {
    EXPECT_TRUE(call("POST", "/bridge/v1/capture", {}, body).refused()) << body.substr(0, 40);
  }
  EXPECT_EQ(count("SELECT count(*) FROM captures"), 0);
}

TEST_F(Bridge, ReceiptsAreFoundByAnyWrittenFormOfTheId) {
  std::string id = "0b9d1e2a-3c4f-4a5b-8c6d-7e8f9a0b1c2d";
  // The receipt is written straight into the table under the canonical id, so each spelling below
  // has to be brought to that form before the lookup.
  with_db([&](db::Conn& c) { c.run("INSERT INTO capture_receipts VALUES(?,?)", id, R"(["w1","w2"])"); });
  for (std::string written : {id, std::string("0B9D1E2A-3C4F-4A5B-8C6D-7E8F9A0B1C2D"),
                              std::string("0b9d1e2a3c4f4a5b8c6d7e8f9a0b1c2d"), "{" + id + "}", "urn:uuid:" + id}) {
    auto answer = call("POST", "/bridge/v1/capture/receipt", {{"X-Capture-Id", written}});
    EXPECT_EQ(answer.body, R"({"workIds":["w1","w2"]})") << written;
  }
  // A well-formed id without a receipt is answered with null, not refused.
  auto unknown = call("POST", "/bridge/v1/capture/receipt", {{"X-Capture-Id", base::uid()}});
  EXPECT_EQ(unknown.body, R"({"workIds":null})");
  EXPECT_TRUE(call("POST", "/bridge/v1/capture/receipt", {{"X-Capture-Id", "not-a-uuid"}}).refused());
  EXPECT_TRUE(call("POST", "/bridge/v1/capture/receipt", {}).refused());
  // Sending the header twice is refused even though both values are the same and a receipt exists
  // for them.
  EXPECT_TRUE(call("POST", "/bridge/v1/capture/receipt", {{"X-Capture-Id", id}, {"X-Capture-Id", id}}).refused());
}

}  // namespace
