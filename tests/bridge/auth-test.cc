// Authentication: every request must name this port on the loopback address,
// come from a paired extension and carry its current token, each header
// exactly once. Every refusal looks the same and stores nothing.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>

#include "bridge_fixture.h"

namespace {

using bridgetest::Bridge;
using bridgetest::envelope;
using bridgetest::Headers;
using bridgetest::Json;
using bridgetest::kExtension;
using bridgetest::kOtherExtension;

using Edit = std::function<void(Headers&, const std::string& port, const std::string& token)>;

// Overwrites the value of each header with exactly this name, case included. A name that is not in
// the list changes nothing, so this works on the spellings auth() uses and cannot add a header.
void set(Headers& h, const std::string& name, const std::string& value) {
  for (auto& [k, v] : h) {
    if (k == name) v = value;
  }
}
void drop(Headers& h, const std::string& name) {
  std::erase_if(h, [&](const auto& kv) { return kv.first == name; });
}
// Appends a second copy of the first match at the end of the list. It must return right after the
// append, because growing the vector can invalidate the loop's iterators and the references k and
// v.
void twice(Headers& h, const std::string& name) {
  for (const auto& [k, v] : h) {
    if (k == name) {
      h.emplace_back(k, v);
      return;
    }
  }
}
// The cast to unsigned char matters because std::toupper is undefined for negative values, which a
// plain char may hold.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// One way to spoil a valid set of headers. The edit receives port and token as arguments because
// both are known only once the fixture is running, while the table below is built before that.
struct Case {
  const char* name;
  Edit edit;
};

// Each entry spoils one header and leaves the other two valid, so a refusal can be pinned on that
// header. Values stay as close to valid as possible: the id outside a-p is 31 times 'a' plus 'q',
// which has the right length of 32 but one letter past 'p'. The last entry combines the origin of
// one paired extension with the token of another.
const Case kRefused[] = {
    {"no Host", [](Headers& h, auto&, auto&) { drop(h, "Host"); }},
    {"Host twice", [](Headers& h, auto&, auto&) { twice(h, "Host"); }},
    {"Host localhost", [](Headers& h, auto& port, auto&) { set(h, "Host", "localhost:" + port); }},
    {"Host without port", [](Headers& h, auto&, auto&) { set(h, "Host", "127.0.0.1"); }},
    {"Host other port", [](Headers& h, auto&, auto&) { set(h, "Host", "127.0.0.1:1"); }},
    {"Host with trailing dot", [](Headers& h, auto& port, auto&) { set(h, "Host", "127.0.0.1.:" + port); }},
    {"no Origin", [](Headers& h, auto&, auto&) { drop(h, "Origin"); }},
    {"Origin twice", [](Headers& h, auto&, auto&) { twice(h, "Origin"); }},
    {"Origin with slash",
     [](Headers& h, auto&, auto&) { set(h, "Origin", std::string("chrome-extension://") + kExtension + "/"); }},
    {"Origin upper case",
     [](Headers& h, auto&, auto&) { set(h, "Origin", "chrome-extension://" + upper(kExtension)); }},
    {"Origin of a web page", [](Headers& h, auto&, auto&) { set(h, "Origin", "https://www.douyin.com"); }},
    {"Origin short id", [](Headers& h, auto&, auto&) {
       set(h, "Origin", std::string("chrome-extension://") + std::string(kExtension).substr(1));
     }},
    {"Origin id outside a-p", [](Headers& h, auto&, auto&) {
       set(h, "Origin", "chrome-extension://" + std::string(31, 'a') + "q");
     }},
    {"Origin scheme upper case",
     [](Headers& h, auto&, auto&) { set(h, "Origin", std::string("CHROME-EXTENSION://") + kExtension); }},
    {"no token", [](Headers& h, auto&, auto&) { drop(h, "X-Bridge-Token"); }},
    {"token twice, same value", [](Headers& h, auto&, auto&) { twice(h, "X-Bridge-Token"); }},
    {"token upper case", [](Headers& h, auto&, auto& token) { set(h, "X-Bridge-Token", upper(token)); }},
    {"token short", [](Headers& h, auto&, auto& token) { set(h, "X-Bridge-Token", token.substr(1)); }},
    {"token not hex", [](Headers& h, auto&, auto& token) { set(h, "X-Bridge-Token", "g" + token.substr(1)); }},
    {"token of nobody", [](Headers& h, auto&, auto&) { set(h, "X-Bridge-Token", std::string(64, '0')); }},
    {"paired extension, other's origin",
     [](Headers& h, auto&, auto&) { set(h, "Origin", std::string("chrome-extension://") + kOtherExtension); }},
};

TEST_F(Bridge, EveryAuthenticationFaultIsTheSameRefusalAndStoresNothing) {
  pair(kOtherExtension);  // a second pairing exists, with its own token
  // Read after pairing and before the first request, so the comparison after the loop shows that
  // refused requests left the stored time alone.
  std::string before = text("SELECT last_used_at FROM bridge_pairings WHERE extension_id='" + std::string(kExtension) +
                            "'");
  // The rules accept this body, so a refusal of the capture below can only come from the headers.
  std::string body = base::dump_json(envelope());
  for (const auto& c : kRefused) {
    // A fresh copy for each case, so edits do not add up from one case to the next.
    Headers headers = auth();
    c.edit(headers, std::to_string(port()), token_);
    auto capture = send_raw(bridgetest::request_text("POST", "/bridge/v1/capture", headers, body));
    EXPECT_TRUE(capture.refused()) << c.name << ": " << capture.status << " " << capture.body;
    auto rules = send_raw(bridgetest::request_text("GET", "/bridge/v1/rules", headers, ""));
    EXPECT_TRUE(rules.refused()) << c.name;
  }
  EXPECT_EQ(count("SELECT count(*) FROM captures"), 0);
  EXPECT_EQ(text("SELECT last_used_at FROM bridge_pairings WHERE extension_id='" + std::string(kExtension) + "'"),
            before);

  // The unedited headers pass, and the header names may be in any case.
  auto ok = call("POST", "/bridge/v1/capture", {}, body);
  EXPECT_EQ(ok.status, 200);
  // Only the spelling of the names differs from what auth() builds; the values are the same.
  Headers lower = {{"host", "127.0.0.1:" + std::to_string(port())},
                   {"origin", std::string("chrome-extension://") + kExtension},
                   {"x-bridge-token", token_}};
  EXPECT_EQ(send_raw(bridgetest::request_text("GET", "/bridge/v1/rules", lower, "")).status, 200);
  EXPECT_EQ(count("SELECT count(*) FROM captures"), 1);
}

TEST_F(Bridge, OnlyTheNewestTokenOfAnExtensionWorks) {
  std::string first = token_;
  // auth() reads token_ for each request, so assigning it here switches the following calls to the
  // new token.
  token_ = pair(kExtension);
  EXPECT_NE(first, token_);
  EXPECT_EQ(call("GET", "/bridge/v1/rules").status, 200);
  std::string second = token_;
  // Puts the replaced token back into use. The extension is still paired, so only the age of the
  // token can cause the refusal.
  token_ = first;
  EXPECT_TRUE(call("GET", "/bridge/v1/rules").refused());
  token_ = second;
  // Pairing the same extension again replaced its row instead of adding one.
  EXPECT_EQ(count("SELECT count(*) FROM bridge_pairings"), 1);
}

TEST_F(Bridge, UnknownRoutesAndMethodsAreRefusedAfterAuthentication) {
  // Sets the time far back so that any later use shows. The stamps are compared as text, which
  // works because year, month and day come first at fixed width: \"2026...\" sorts after
  // \"2000...\" at the third character.
  with_db([](db::Conn& c) { c.run("UPDATE bridge_pairings SET last_used_at='2000-01-01T00:00:00+00:00'"); });
  // These mix known paths with the wrong method, an unknown path, and near misses of a known one:
  // a query string and a trailing slash.
  for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/bridge/v1/rules?x=1"},
           {"OPTIONS", "/bridge/v1/rules"},
           {"HEAD", "/bridge/v1/rules"},
           {"GET", "/bridge/v1/capture"},
           {"POST", "/bridge/v1/rules"},
           {"POST", "/bridge/v1/unknown"},
           {"PUT", "/bridge/v1/capture"},
           {"GET", "/bridge/v1/rules/"},
       }) {
    auto answer = call(method, target);
    // An answer to HEAD carries no body, so refused(), which compares the body with the refusal
    // text, cannot hold here.
    if (method == "HEAD") {
      EXPECT_EQ(answer.status, 403) << method << " " << target;
    } else {
      EXPECT_TRUE(answer.refused()) << method << " " << target;
    }
  }
  // Authentication ran, so the pairing counts as used.
  EXPECT_GT(text("SELECT last_used_at FROM bridge_pairings"), "2000-01-01T00:00:00+00:00");
}

// A stored capture costs one commit: its pairing's use is recorded in the
// same transaction. A capture refused after authentication still records it.
TEST_F(Bridge, ACaptureRecordsItsUseInItsOwnCommit) {
  // Static, because the hook must convert to a plain C function pointer and so cannot capture
  // anything. Atomic, because requests are served on another thread than the one reading the
  // count.
  static std::atomic<int> commits{0};
  with_db([](db::Conn& c) {
    // The hook must return 0: SQLite turns the commit into a rollback on any other value.
    sqlite3_commit_hook(c.handle(), [](void*) { return ++commits, 0; }, nullptr);
  });
  const std::string old = "2000-01-01T00:00:00+00:00";
  // SetUp pairs a single extension, so the table has one row and the query needs no WHERE.
  auto last_used = [&] { return text("SELECT last_used_at FROM bridge_pairings"); };

  with_db([&](db::Conn& c) { c.run("UPDATE bridge_pairings SET last_used_at=?", old); });
  // Reset after the UPDATE above, which runs on the same connection and is counted by the hook
  // too.
  commits = 0;
  EXPECT_EQ(call("POST", "/bridge/v1/capture", {}, base::dump_json(envelope())).status, 200);
  EXPECT_EQ(commits.load(), 1);
  EXPECT_GT(last_used(), old);
  EXPECT_EQ(count("SELECT count(*) FROM captures"), 1);

  // Refused before its transaction (unreadable, against the rules) or inside
  // it (parses, but nested too deep to store).
  Json deep = Json::array();
  // Each round wraps one more array around an empty one, which gives kMaxStoredJsonDepth + 1
  // levels even before rawPayload and the envelope add theirs.
  for (int i = 0; i < db::kMaxStoredJsonDepth; ++i) deep = Json::array({deep});
  for (std::string body : {std::string("{not json"), base::dump_json(envelope({{"protocolVersion", "1"}})),
                           base::dump_json(envelope({{"rawPayload", {{"aweme_list", deep}}}}))}) {
    // Set back for each body, so every refusal has to record its own use.
    with_db([&](db::Conn& c) { c.run("UPDATE bridge_pairings SET last_used_at=?", old); });
    EXPECT_TRUE(call("POST", "/bridge/v1/capture", {}, body).refused()) << body.substr(0, 80);
    EXPECT_GT(last_used(), old) << body.substr(0, 80);
  }
  // Still the one capture accepted above.
  EXPECT_EQ(count("SELECT count(*) FROM captures"), 1);
  with_db([](db::Conn& c) { sqlite3_commit_hook(c.handle(), nullptr, nullptr); });
}

TEST_F(Bridge, APoisonedLibraryRefusesEverything) {
  try {
    auto guard = app().db();
    // The exception unwinds through guard, whose destructor therefore runs while an exception is
    // in flight. The request afterwards carries valid headers, so the refusal comes from the state
    // this leaves behind.
    throw std::logic_error("bug while holding the lock");
  } catch (const std::logic_error&) {
  }
  EXPECT_TRUE(call("GET", "/bridge/v1/rules").refused());
}

}  // namespace
