/*
 * Checks URL parsing, resolution and text coding against conformance data, against answers from
 * Node, and against cases written here. Except for the domain-to-ASCII data, a JSON case goes
 * through `parse_case`, and `mismatch` compares the result with the expected fields, using
 * `fields` to read them off the parsed URL. Node's answers come either from a fixture or live from
 * a child process; both run through `compare_with_node`, which needs them in the same order as the
 * corpus.
 */
#include "base/url.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <set>

#include "base/error.h"
#include "base/json.h"
#include "support/files.h"

namespace {

using base::Json;
using base::Url;

const std::string kFixtures = std::string(MARROWLAKE_SOURCE_DIR) + "/tests/fixtures/url/";

Json load(const std::string& path) {
  return Json::parse(testsupport::read_file(path));
}

// The fields of the browser's URL object, as the fixtures name them.
Json fields(const Url& url) {
  Json out = Json::object();
  out["href"] = url.href();
  out["origin"] = url.origin();
  out["protocol"] = url.protocol();
  out["username"] = url.username;
  out["password"] = url.password;
  out["host"] = url.host_and_port();
  out["hostname"] = url.hostname();
  out["port"] = url.port_text();
  out["pathname"] = url.pathname();
  out["search"] = url.search();
  out["hash"] = url.hash();
  Json pairs = Json::array();
  // An absent query and an empty one both give an empty list here; only `href` tells them apart.
  for (const auto& [name, value] : base::form_pairs(url.query.value_or(""))) pairs.push_back({name, value});
  out["searchParams"] = pairs;
  return out;
}

// Empty when `got` agrees with every field `expected` names; else a line
// naming the first differing field.
std::string mismatch(const Json& expected, const std::optional<Url>& got) {
  const bool should_fail = expected.value("failure", false);
  if (should_fail) return got ? "parsed as " + got->href() + ", expected a failure" : "";
  if (!got) return "failed, expected " + expected.value("href", std::string("a URL"));
  const Json ours = fields(*got);
  for (const auto& [key, value] : ours.items()) {
    // The loop runs over our fields, so keys such as "input" or "failure" are never compared, and
    // a field the case leaves out is not checked.
    if (!expected.contains(key)) continue;
    Json want = expected[key];
    Json have = value;
    if (key == "searchParams" && want.is_string()) {  // the conformance data gives the serialised form
      have = base::form_serialize(base::form_pairs(got->query.value_or("")));
    }
    if (want != have) return key + ": got " + have.dump() + ", expected " + want.dump();
  }
  return "";
}

std::string describe(const Json& c) {
  return "input " + c["input"].dump() + " base " + c.value("base", Json()).dump();
}

// Returns an empty result both when the input fails and when the base does; `base_ok` is false
// only for the latter, so callers can tell the two apart. A missing base and a null one both mean
// that the input must stand alone.
std::optional<Url> parse_case(const Json& c, bool& base_ok) {
  base_ok = true;
  if (!c.contains("base") || c["base"].is_null()) return base::parse_url(c["input"].get<std::string>());
  auto base = base::parse_url(c["base"].get<std::string>());
  if (!base) {
    base_ok = false;
    return std::nullopt;
  }
  return base::parse_url(c["input"].get<std::string>(), &*base);
}

// ---- conformance data ------------------------------------------------------

TEST(UrlConformance, AgreesWithEveryCase) {
  const Json data = load(kFixtures + "urltestdata.json");
  int checked = 0;
  std::vector<std::string> faults;
  for (const Json& c : data) {
    // Entries that are not objects are not cases and stay out of `checked`.
    if (!c.is_object()) continue;
    ++checked;
    bool base_ok = true;
    auto got = parse_case(c, base_ok);
    if (!base_ok) {
      // A base that does not parse is a valid outcome for a case that expects failure. It still
      // counts as checked.
      if (!c.value("failure", false)) faults.push_back(describe(c) + ": base did not parse");
      continue;
    }
    if (auto m = mismatch(c, got); !m.empty()) faults.push_back(describe(c) + ": " + m);
  }
  std::printf("url conformance: %d cases checked, 0 skipped (every scheme is handled)\n", checked);
  // Without a minimum, a data file that was cut short or empty would pass with nothing compared.
  EXPECT_GE(checked, 891);
  for (const auto& f : faults) ADD_FAILURE() << f;
}

// Domain to ASCII, through the host of an https URL as the data's own harness
// does it.
TEST(UrlConformance, DomainToAscii) {
  // The installed ICU carries Unicode 15.0 mapping data; the data expects the
  // 15.1 changes for these few characters (U+1E9E now kept as ß, U+180E and
  // U+206B now ignored, three characters no longer disallowed).
  const std::set<std::string> newer_unicode = {
      "look\u180Eout.net", "look\u206Bout.net", "\u04C0.com", "\U0002F868.com",
      "\u2183.com",        "\u1E9E.com",        "\u1E9E.foo.com"};
  const Json data = load(kFixtures + "url-toascii.json");
  int checked = 0, skipped = 0;
  for (const Json& c : data) {
    if (!c.is_object()) continue;
    const std::string input = c["input"];
    if (newer_unicode.count(input) != 0) {
      ++skipped;
      continue;
    }
    ++checked;
    // The fixed "/x" shows whether the input stayed inside the host: "a/b" would give the host "a"
    // and the path "/b/x", which the pathname check below catches.
    auto url = base::parse_url("https://" + input + "/x");
    if (c["output"].is_null()) {
      // The streamed text is evaluated only when the check fails, that is when `url` holds a
      // value, so the dereference never meets an empty optional.
      EXPECT_FALSE(url) << input << " gave " << url->href();
    } else if (!url) {
      ADD_FAILURE() << input << " failed, expected " << c["output"];
    } else {
      EXPECT_EQ(url->hostname(), c["output"].get<std::string>()) << input;
      EXPECT_EQ(url->pathname(), "/x") << input;
    }
  }
  std::printf("domain to ASCII: %d cases checked, %d skipped (newer Unicode data)\n", checked, skipped);
  // Seven inputs are listed, so seven must be skipped. A listed input that vanished from the data,
  // or appeared twice, would change the count.
  EXPECT_EQ(skipped, static_cast<int>(newer_unicode.size()));
}

// ---- the differential corpus against Node's URL ------------------------------

struct Corpus {
  std::vector<std::pair<std::string, Json>> inputs;  // input, base (string or null)
  Json known_differences;
};

Corpus load_corpus() {
  const Json corpus = load(kFixtures + "corpus.json");
  Corpus out;
  for (const Json& group : corpus["groups"]) {
    // Each input is paired with its group's base, and the groups are flattened in file order.
    // `compare_with_node` matches answers by that index, so the order matters.
    for (const Json& input : group["inputs"]) out.inputs.emplace_back(input.get<std::string>(), group["base"]);
  }
  out.known_differences = corpus["knownDifferences"];
  return out;
}

void compare_with_node(const Json& answers) {
  const Corpus corpus = load_corpus();
  // Equal sizes keep the index below in range for both lists. A failed ASSERT returns from this
  // function at once, which is why it returns void; the field mismatches below use ADD_FAILURE so
  // that one run reports them all.
  ASSERT_EQ(answers.size(), corpus.inputs.size()) << "regenerate node-corpus.json from corpus.json";
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const Json& c = answers[i];
    ASSERT_EQ(c["input"], corpus.inputs[i].first) << "answers out of step with the corpus at " << i;
    bool base_ok = true;
    auto got = parse_case(c, base_ok);
    ASSERT_TRUE(base_ok) << describe(c);
    if (auto m = mismatch(c, got); !m.empty()) ADD_FAILURE() << describe(c) << ": " << m;
  }
}

TEST(UrlCorpus, HasEnoughCases) {
  EXPECT_GE(load_corpus().inputs.size(), 150u);
}

TEST(UrlCorpus, AgreesWithRecordedNodeAnswers) {
  // The loaded document is a temporary that lives to the end of this statement, so `answers` stays
  // valid throughout the call.
  compare_with_node(load(kFixtures + "node-corpus.json")["cases"]);
}

TEST(UrlCorpus, AgreesWithLiveNode) {
  // The quotes keep a source path with spaces in one shell word. Error output is discarded, so a
  // missing `node` shows up only as empty output.
  const std::string command = "node '" + std::string(MARROWLAKE_SOURCE_DIR) +
                              "/tests/base/url-node-corpus.mjs' 2>/dev/null";
  // The deleter runs `pclose` on every way out, including the skip below, and is not called when
  // `popen` returned null.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), &pclose);
  std::string output;
  if (pipe) {
    std::array<char, 65536> chunk{};
    std::size_t n;
    while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe.get())) > 0) output.append(chunk.data(), n);
  }
  if (output.empty()) GTEST_SKIP() << "node is not on PATH; the recorded answers were compared instead";
  compare_with_node(Json::parse(output)["cases"]);
}

// Where Node 20 follows older rules, the conformance data's answer holds.
TEST(UrlCorpus, KnownDifferencesFollowTheConformanceData) {
  // Looping over a member of the returned temporary keeps the whole `Corpus` alive until the loop
  // ends. A reference returned by an accessor function would not do that.
  for (const Json& c : load_corpus().known_differences) {
    bool base_ok = true;
    auto got = parse_case(c, base_ok);
    // Here the expected fields sit under "expect", while the input and base are read from `c`
    // itself.
    EXPECT_EQ(mismatch(c["expect"], got), "") << describe(c);
  }
}

// ---- our own behaviour ----------------------------------------------------------

TEST(Url, HostKindsAndSerialisedHosts) {
  struct Case {
    const char* input;
    Url::HostKind kind;
    const char* host;
  };
  // In 0x7f.1 the hex part is 127 and the last part fills the remaining three bytes, giving
  // 127.0.0.1. An opaque host keeps its case and its %41, while the domain is lowercased.
  for (const Case& c : std::initializer_list<Case>{
           {"https://Example.COM/", Url::HostKind::Domain, "example.com"},
           {"https://0x7f.1/", Url::HostKind::IPv4, "127.0.0.1"},
           {"https://[0:0::1]/", Url::HostKind::IPv6, "[::1]"},
           {"foo://Opaque%41/", Url::HostKind::Opaque, "Opaque%41"},
           {"file:///tmp", Url::HostKind::Empty, ""},
           {"foo:///x", Url::HostKind::Empty, ""},
       }) {
    auto url = base::parse_url(c.input);
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->host_kind, c.kind) << c.input;
    // The "-" stands for an absent host, so an empty host that is present cannot be confused with
    // none.
    EXPECT_EQ(url->host.value_or("-"), c.host) << c.input;
  }
  // Without "//" there is no host at all, and what follows the scheme is one opaque path rather
  // than segments.
  auto mail = base::parse_url("mailto:a@b");
  ASSERT_TRUE(mail);
  EXPECT_EQ(mail->host_kind, Url::HostKind::None);
  EXPECT_FALSE(mail->host);
  EXPECT_TRUE(mail->opaque_path());
}

TEST(Url, FieldsAfterParsing) {
  auto url = base::parse_url("HTTPS://u%20x:p@Example.com:443/a/../b?q=1#f");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "u%20x");
  EXPECT_EQ(url->password, "p");
  EXPECT_FALSE(url->port);  // the default port is dropped
  // The ".." removes the "a" segment while parsing, so the stored path is already normal. The
  // username above, in contrast, keeps its percent-encoding.
  EXPECT_EQ(url->path, "/b");
  EXPECT_EQ(url->query, "q=1");
  EXPECT_EQ(url->fragment, "f");
  EXPECT_TRUE(url->special());
  EXPECT_EQ(url->origin(), "https://example.com");

  auto bare = base::parse_url("https://h/p?#");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->query, "");  // present but empty, unlike an absent query
  // `search` gives the same text for an empty query as for an absent one, yet `href` must still
  // write both the "?" and the "#".
  EXPECT_EQ(bare->search(), "");
  EXPECT_EQ(bare->href(), "https://h/p?#");
  EXPECT_EQ(base::parse_url("https://h:8443")->port, 8443);
}

TEST(Url, ResolvesAgainstAParsedBase) {
  auto base_url = base::parse_url("https://cdn.example.com/v/1/index.m3u8?sig=abc");
  ASSERT_TRUE(base_url);
  struct Case {
    const char* input;
    const char* href;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"seg-1.ts", "https://cdn.example.com/v/1/seg-1.ts"},
           {"../2/x", "https://cdn.example.com/v/2/x"},
           {"/root", "https://cdn.example.com/root"},
           {"//other.example.com/y", "https://other.example.com/y"},
           {"?sig=def", "https://cdn.example.com/v/1/index.m3u8?sig=def"},
           {"http://plain.example/", "http://plain.example/"},
       }) {
    // A relative path replaces the base's last segment and drops its query, so "seg-1.ts" loses
    // "sig=abc". "?sig=def" keeps the whole path and replaces only the query, and
    // "//other.example.com/y" keeps only the scheme.
    auto url = base::parse_url(c.input, &*base_url);
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->href(), c.href) << c.input;
  }
  // A base built from a parse result of a relative reference resolves the
  // same way as the original base.
  auto step = base::parse_url("a/b/", &*base_url);
  ASSERT_TRUE(step);
  // `step` has the path /v/1/a/b/, so ".." removes "b" and leaves /v/1/a/ for "c".
  EXPECT_EQ(base::parse_url("../c", &*step)->href(), "https://cdn.example.com/v/1/a/c");
  // A non-special base with a hostless path keeps its "/." guard.
  auto guarded = base::parse_url("web+demo:/.//not-a-host/x");
  ASSERT_TRUE(guarded);
  // The path itself starts with "//". Written straight after the scheme it would read back as the
  // host "not-a-host", so `href` puts "/." in front, while `path` holds the text without it.
  EXPECT_EQ(guarded->href(), "web+demo:/.//not-a-host/x");
  EXPECT_EQ(guarded->path, "//not-a-host/x");
  EXPECT_EQ(base::parse_url("y", &*guarded)->href(), "web+demo:/.//not-a-host/y");
}

TEST(Url, FailuresCarryTheParsersDescription) {
  struct Case {
    const char* input;
    const char* message;
  };
  // Several cases sit just past a limit: port 65536 is one above the highest, 256 does not fit an
  // IPv4 byte, and 0x100000000 is 2^32. "a%25b" fails because its decoded form holds a "%", and EF
  // B7 90 is the noncharacter U+FDD0.
  for (const Case& c : std::initializer_list<Case>{
           {"/relative/path", "relative URL without a base"},
           {"", "relative URL without a base"},
           {"https://", "empty host"},
           {"https://user@/", "empty host"},
           {"https://h:65536/", "invalid port number"},
           {"https://h:12a/", "invalid port number"},
           {"https://1.2.3.256/", "invalid IPv4 address"},
           {"https://0x100000000/", "invalid IPv4 address"},
           {"https://[::1/", "invalid IPv6 address"},
           {"https://[1::2::3]/", "invalid IPv6 address"},
           {"https://exa mple.com/", "invalid domain character"},
           {"https://a%25b/", "invalid domain character"},
           {"foo://a<b/", "invalid domain character"},
           {"https://\xEF\xB7\x90zyx.com/", "invalid international domain name"},
       }) {
    EXPECT_FALSE(base::parse_url(c.input)) << c.input;
    // `parse_url` reports failure by an empty result, `parse_url_or_fail` by throwing. The
    // messages are compared exactly, so rewording one in the parser breaks this test.
    try {
      base::parse_url_or_fail(c.input);
      ADD_FAILURE() << c.input << " parsed";
    } catch (const base::Failure& e) {
      EXPECT_STREQ(e.what(), c.message) << c.input;
    }
  }
  // The base parses, but its opaque path has no segments for "relative" to resolve against.
  auto mail = base::parse_url("mailto:x@y");
  try {
    base::parse_url_or_fail("relative", &*mail);
    ADD_FAILURE() << "resolved against an opaque base";
  } catch (const base::Failure& e) {
    EXPECT_STREQ(e.what(), "relative URL with a cannot-be-a-base base");
  }
  // Spaces around the input are stripped, whereas the space inside a host above is an error.
  EXPECT_EQ(base::parse_url_or_fail(" https://H/ ").href(), "https://h/");
}

TEST(Url, InvalidUtf8CountsAsReplacementCharacters) {
  auto url = base::parse_url("https://h/\xFF?\xE4\xB8#\xC0");
  ASSERT_TRUE(url);
  // Each broken sequence becomes one U+FFFD, encoded as %EF%BF%BD: the two bytes E4 B8 give one,
  // not two.
  EXPECT_EQ(url->href(), "https://h/%EF%BF%BD?%EF%BF%BD#%EF%BF%BD");
  // In a host the same kind of byte is an error. The literal is split because "a" is a hex digit
  // and would otherwise become part of the \xFF escape.
  EXPECT_FALSE(base::parse_url("https://ex\xFF" "ample.com/"));
}

TEST(Url, LongInputsStayLinear) {
  // Quadratic work on any of these would take minutes, not milliseconds.
  std::string up = "https://h/";
  // Each round adds a segment and removes it again, so the path ends as "/".
  for (int i = 0; i < 200000; ++i) up += "a/../";
  EXPECT_EQ(base::parse_url(up)->path, "/");
  std::string deep = "https://h/";
  for (int i = 0; i < 200000; ++i) deep += "x/";
  // One leading slash plus 200000 times the two bytes of "x/" makes 400001.
  EXPECT_EQ(base::parse_url(deep)->path.size(), 400001u);
  std::string userinfo = "https://";
  // Only the last "@" ends the user information; the ones before it belong to it, and the host is
  // "h".
  for (int i = 0; i < 100000; ++i) userinfo += "u@";
  userinfo += "h/";
  EXPECT_EQ(base::parse_url(userinfo)->host, "h");
  EXPECT_FALSE(base::parse_url("https://h:" + std::string(100000, '1') + "/"));
  // A host made only of digits is read as an IPv4 number, and this one is far too large. The same
  // length in letters is accepted below, although DNS limits a label to 63 bytes.
  EXPECT_FALSE(base::parse_url("https://" + std::string(100000, '1') + "/"));
  EXPECT_TRUE(base::parse_url("https://" + std::string(100000, 'a') + "/"));
}

// ---- percent-decoding and form pairs ----------------------------------------------

TEST(UrlText, PercentDecode) {
  EXPECT_EQ(base::percent_decode("a%20b%2Fc%e4%b8%ad"), "a b/c\xE4\xB8\xAD");
  EXPECT_EQ(base::percent_decode("%zz%4%"), "%zz%4%");  // invalid sequences kept
  // The length is passed because the text starts with a zero byte, where a plain C string would
  // end.
  EXPECT_EQ(base::percent_decode("%00+%ff"), std::string("\0+\xFF", 3));  // bytes, '+' untouched
}

TEST(UrlText, FormPairs) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // A piece without "=" gets an empty value, "=f" an empty name, and "g=h=i" splits at the first
  // "=" only. Empty pieces, as between "&&", are dropped.
  EXPECT_EQ(base::form_pairs("a=1&b=2+3&c=%20&d=%E4%B8%AD&e&=f&&g=h=i"),
            (Pairs{{"a", "1"}, {"b", "2 3"}, {"c", " "}, {"d", "中"}, {"e", ""}, {"", "f"}, {"g", "h=i"}}));
  EXPECT_EQ(base::form_pairs(""), Pairs{});
  EXPECT_EQ(base::form_pairs("&&"), Pairs{});
  EXPECT_EQ(base::form_pairs("k=%E4%B8&v=%ff%fe"),
            (Pairs{{"k", "\uFFFD"}, {"v", "\uFFFD\uFFFD"}}));  // one U+FFFD per broken sequence
  // "+" turns into a space before percent-decoding, so %2B comes out as a real plus. Repeated
  // names are kept in order.
  EXPECT_EQ(base::form_pairs("x=a%2Bb%2F%3D&x=second"), (Pairs{{"x", "a+b/="}, {"x", "second"}}));
}

TEST(UrlText, Encoding) {
  // Here a space becomes %20, and "~", "!" and "*" stay as they are. Form encoding below differs:
  // a space becomes "+", and "~" and "!" are escaped.
  EXPECT_EQ(base::percent_encode_component("a b+c/d?e=f&g#中~*'()!-_."),
            "a%20b%2Bc%2Fd%3Fe%3Df%26g%23%E4%B8%AD~*'()!-_.");
  EXPECT_EQ(base::form_serialize({{"xsec_token", "AB+cd/="}, {"xsec_source", "pc_feed"}}),
            "xsec_token=AB%2Bcd%2F%3D&xsec_source=pc_feed");
  EXPECT_EQ(base::form_serialize({{"a b", "~*!"}}), "a+b=%7E*%21");
  const std::vector<std::pair<std::string, std::string>> pairs = {{"q", "猫 & 狗=?"}, {"", ""}, {"+", "%"}};
  // The pair of empty strings is written as "=", which is not an empty piece and so survives the
  // round trip.
  EXPECT_EQ(base::form_pairs(base::form_serialize(pairs)), pairs);
}

}  // namespace
