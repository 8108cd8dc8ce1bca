// Signed rules: verifying envelopes, installing them inside the operation's
// transaction, the manifest in force, and health reports.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/crypto.h"
#include "base/error.h"
#include "db/library.h"
#include "signer.h"
#include "support/failure.h"
#include "trust/rules.h"

namespace {

using base::Json;
using testtrust::kBuiltinPublished;
using testtrust::kBuiltinVersion;
using testtrust::manifest;
using testtrust::Signer;

using testsupport::failure_of;
using testsupport::kNoFailure;

// Follows signed rules from envelope to use: trust::verify checks the signature, trust::install
// stores the manifest in rule_cache, trust::rules picks the manifest in force, and trust::health
// can reject a version. The fixture's install() and health() each commit a transaction of their
// own, so later steps in a test build on earlier ones. active() reads the flags in the table while
// effective() asks trust::rules, and the two can differ, as when a flagged row no longer verifies.
// The tests without the fixture need no database.
class Rules : public testlib::Library {
 protected:
  // Runs install the way acceptRules does: one transaction, rolled back on
  // failure.
  Json install(const Json& envelope) {
    db::Tx tx(conn);
    Json result = trust::install(conn, envelope, signer.anchor());
    // Skipped when install throws, so a refused envelope leaves both the stored rows and the
    // active flag as they were.
    tx.commit();
    return result;
  }
  Json install(const std::string& version, const std::string& published) {
    return install(signer.envelope(manifest(version, published)));
  }
  std::string install_failure(const Json& envelope) {
    return failure_of([&] { install(envelope); });
  }
  void health(const std::string& version, double rate) {
    db::Tx tx(conn);
    trust::health(conn, version, rate);
    tx.commit();
  }
  // Passes the fixture's anchor, because rows signed by the test key do not verify under the
  // program's own key, which trust::rules uses when no anchor is given.
  std::string effective() { return trust::rules(conn, signer.anchor())["ruleVersion"]; }
  std::string active() {
    // Two active rows would read "v1,v2", so comparing with a single name also proves that just
    // one is active. The aggregate gives one row even when nothing matches, and active() is then
    // "".
    auto s = conn.prepare("SELECT group_concat(rule_version) FROM rule_cache WHERE is_active=1");
    s.step();
    return s.text(0);
  }

  Signer signer;
};

TEST(Verify, RefusesBadEnvelopesWithTheirOwnMessage) {
  Signer signer;
  Json good = signer.envelope_of_text(R"({"a":1})");
  std::string pk = signer.anchor().public_key;
  // Copies the good envelope and changes one field, so each case differs from a verifying envelope
  // in that field alone.
  auto with = [&](const char* key, Json value) {
    Json e = good;
    // A discarded value means "remove the field". Null could not serve as the marker, as it is
    // itself a possible field value.
    if (value.is_discarded()) e.erase(key);
    else e[key] = value;
    return e;
  };
  // Decoded to its 64 raw bytes so the cases can cut, extend or alter it before encoding it again.
  std::string sig = base::base64_decode(good["signatureEd25519"].get<std::string>()).value();
  std::string flipped_sig = sig;
  // Flips one bit in the first half of the signature and keeps the length, so the length check
  // passes and the signature check has to refuse it.
  flipped_sig[10] ^= 1;
  const Json gone = Json(Json::value_t::discarded);

  struct Case {
    const char* name;
    Json envelope;
    std::string public_key;
    std::string message;
  };
  // Several cases fix the order of checks: a wrong key id is reported even though the public key
  // is not base64. The base64 cases are near misses of eyJhIjoxfQ==, the encoding of {"a":1}. Its
  // Q is 010000 and R is 010001; two padding signs leave the last four bits unused, so a lenient
  // decoder would get the same payload from fR== and the signature would match. Strict decoding
  // has to stop it first.
  const Case cases[] = {
      {"not an object", Json::array(), pk, "Missing keyId"},
      {"null", nullptr, pk, "Missing keyId"},
      {"key id missing", with("keyId", gone), pk, "Missing keyId"},
      {"key id a number", with("keyId", 1), pk, "Missing keyId"},
      // Checked before anything is decoded.
      {"key id one character off", with("keyId", "test-key-2"), "not base64", "Unknown signing key"},
      {"key of 31 bytes", good, base::base64_encode(std::string(31, 'k')), "Invalid public key"},
      {"key not base64", good, "????", "Invalid public key"},
      {"payload missing", with("payloadBase64", gone), pk, "Missing payloadBase64"},
      {"payload padding missing", with("payloadBase64", "eyJhIjoxfQ"), pk, "Invalid base64"},
      {"payload url alphabet", with("payloadBase64", "-_-_"), pk, "Invalid base64"},
      {"payload non-zero spare bits", with("payloadBase64", "eyJhIjoxfR=="), pk, "Invalid base64"},
      {"signature missing", with("signatureEd25519", gone), pk, "Missing signatureEd25519"},
      {"signature 63 bytes", with("signatureEd25519", base::base64_encode(sig.substr(0, 63))), pk,
       "Invalid signature length"},
      {"signature 65 bytes", with("signatureEd25519", base::base64_encode(sig + "x")), pk, "Invalid signature length"},
      {"signature altered", with("signatureEd25519", base::base64_encode(flipped_sig)), pk, "Invalid signature"},
      {"payload altered", with("payloadBase64", base::base64_encode(R"({"a":2})")), pk, "Invalid signature"},
      {"another key", good, Signer().anchor().public_key, "Invalid signature"},
  };
  for (const auto& c : cases) {
    // This overload takes the key and key id separately, which lets a case pair the right id with
    // a malformed key.
    EXPECT_EQ(failure_of([&] { trust::verify(c.envelope, c.public_key, "test-key-1"); }), c.message) << c.name;
  }
  EXPECT_EQ(trust::verify(good, signer.anchor()), Json({{"a", 1}}));
  // Any JSON is returned; the shape is the caller's business.
  EXPECT_EQ(trust::verify(signer.envelope_of_text("[1, 2]"), signer.anchor()), Json({1, 2}));
  // The text is properly signed, so the failure comes from reading the payload after the signature
  // has passed.
  EXPECT_TRUE(failure_of([&] { trust::verify(signer.envelope_of_text("{not json"), signer.anchor()); })
                  .starts_with("Invalid JSON"));
}

TEST(Verify, RefusesMalleatedSignatureAndSmallOrderKey) {
  Signer signer;
  std::string payload = R"({"ruleVersion":"x"})";
  std::string sig = signer.sign(payload);
  // S + L, the group order: the same point equation, a non-canonical S.
  static const unsigned char order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                          0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  std::string malleated = sig;
  // S is the second half of the signature, least significant byte first like the order above, so
  // the addition runs upwards from byte 32. For 0xff + 0xed the sum is 0x1ec: 0xec is stored and 1
  // carried. A valid S is below L, so S + L fits in 32 bytes and no carry is left at the end.
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    // The cast matters where char is signed: a byte of 0xff would otherwise enter the sum as -1
    // and spoil the carry.
    unsigned sum = static_cast<unsigned char>(malleated[32 + i]) + order[i] + carry;
    malleated[32 + i] = static_cast<char>(sum & 0xff);
    carry = sum >> 8;
  }
  Json envelope = {{"keyId", "test-key-1"},
                   {"payloadBase64", base::base64_encode(payload)},
                   {"signatureEd25519", base::base64_encode(malleated)}};
  EXPECT_EQ(failure_of([&] { trust::verify(envelope, signer.anchor()); }), "Invalid signature");

  // The identity point as key with the signature (R = identity, S = 0) that
  // a lax verifier accepts for every message.
  std::string identity(32, '\0');
  // A point is encoded as its y coordinate, least significant byte first. The identity has y = 1
  // and x = 0, hence a 1 followed by zeros.
  identity[0] = 1;
  // The verification equation compares S·B with R + h·A. With S = 0 and both R and A the identity,
  // the two sides are equal whatever the message hash h is.
  std::string forged = identity + std::string(32, '\0');
  Json small = {{"keyId", "k"},
                {"payloadBase64", base::base64_encode(payload)},
                {"signatureEd25519", base::base64_encode(forged)}};
  // The key has the right length and the key id matches, so the refusal comes from the signature
  // check itself.
  EXPECT_EQ(failure_of([&] { trust::verify(small, base::base64_encode(identity), "k"); }), "Invalid signature");
}

TEST(BuiltinManifest, HasTheShippedShape) {
  Json m = trust::builtin_manifest();
  EXPECT_EQ(m["schemaVersion"], 1);
  EXPECT_EQ(m["ruleVersion"], kBuiltinVersion);
  EXPECT_EQ(m["publishedAt"], kBuiltinPublished);
  const Json& douyin = m["platforms"]["douyin"];
  const Json& xhs = m["platforms"]["xiaohongshu"];
  // Pointers, because an initializer list of Json values would copy both platforms.
  for (const Json* p : {&douyin, &xhs}) {
    EXPECT_EQ((*p)["enabled"], true);
    EXPECT_EQ((*p)["minDesktopVersion"], "1.0.0");
  }
  // The sizes below are pinned exactly: adding or removing a host, pattern or path in the built-in
  // manifest means changing the number here too.
  EXPECT_EQ(douyin["hosts"].size(), 4u);
  EXPECT_EQ(xhs["hosts"].size(), 4u);
  EXPECT_EQ(douyin["mediaHosts"].size(), 13u);
  EXPECT_EQ(xhs["mediaHosts"].size(), 3u);
  EXPECT_EQ(douyin["l1InterceptUrlPatterns"].size(), 31u);
  EXPECT_EQ(xhs["l1InterceptUrlPatterns"].size(), 15u);
  EXPECT_EQ(douyin["listPaths"].size(), 10u);
  EXPECT_EQ(douyin["fieldPaths"]["videoCandidates"].size(), 15u);
  EXPECT_EQ(xhs["fieldPaths"]["videoCandidates"].size(), 9u);
  // These three field paths exist for xiaohongshu only, so their absence on the douyin side is
  // checked as well.
  for (const char* key : {"tags", "contentType", "xsecToken"}) {
    EXPECT_FALSE(douyin["fieldPaths"].contains(key)) << key;
    EXPECT_TRUE(xhs["fieldPaths"].contains(key)) << key;
  }
  // The key that verifies installed manifests is a 32-byte Ed25519 key.
  EXPECT_EQ(trust::builtin_anchor().key_id, "ggfoi-1155-53");
  // A key that is not base64 becomes an empty string, so it fails the size comparison instead of
  // throwing.
  EXPECT_EQ(base::base64_decode(trust::builtin_anchor().public_key).value_or("").size(), 32u);
}

TEST_F(Rules, WithoutStoredRowsTheBuiltinManifestIsInForce) {
  // Without an anchor argument the program's own key is used; the next check repeats the lookup
  // with the test key.
  EXPECT_EQ(trust::rules(conn), trust::builtin_manifest());
  EXPECT_EQ(effective(), kBuiltinVersion);
}

TEST_F(Rules, InstallMakesTheNewManifestEffective) {
  Json result = install("2026.12.20.1", "2026-12-20T00:00:00Z");
  EXPECT_EQ(result["ruleVersion"], "2026.12.20.1");
  EXPECT_EQ(effective(), "2026.12.20.1");
  // Joins the two columns into one text: a new install starts with an empty rate of zero and is
  // active at once.
  EXPECT_EQ(text("SELECT empty_rate || '/' || is_active FROM rule_cache"), "0.0/1");
  // Stored re-serialised: compact with sorted keys.
  Json stored = base::parse_json(text("SELECT envelope_json FROM rule_cache"));
  EXPECT_EQ(text("SELECT envelope_json FROM rule_cache"), base::dump_json(stored));
}

// 12:30 at +08:00 is 04:30 UTC, so 04:29:59Z is one second too early. A date without a time is
// refused as unreadable rather than taken as midnight.
TEST_F(Rules, PublicationTimesAreComparedAsInstants) {
  // Equal to the built-in's instant, written with another offset: a tie,
  // which goes to the stored manifest.
  EXPECT_EQ(install("tie", "2026-12-11T12:30:00+08:00")["ruleVersion"], "tie");
  EXPECT_EQ(effective(), "tie");
  // One second before the manifest in force.
  EXPECT_EQ(install_failure(signer.envelope(manifest("older", "2026-12-11T04:29:59Z"))), "Older manifest");
  EXPECT_EQ(active(), "tie");
  // The refused manifest left no row behind, not even an inactive one.
  EXPECT_EQ(count("SELECT count(*) FROM rule_cache"), 1);
  EXPECT_EQ(install_failure(signer.envelope(manifest("bad-time", "2026-12-31"))), "Invalid RFC 3339 time stamp");
}

TEST_F(Rules, ReinstallingTheSameEnvelopeOnlyReactivatesIt) {
  const char* when = "2026-12-20T00:00:00Z";
  // Kept in a variable because the very same envelope goes in twice; different content under a
  // stored version would be a conflict.
  Json v1 = signer.envelope(manifest("v1", when));
  install(v1);
  std::string installed_at = text("SELECT installed_at FROM rule_cache WHERE rule_version='v1'");
  // Puts a non-zero rate on the row, low enough not to reject it, so that a reinstall which reset
  // the row would be noticed.
  health("v1", 0.25);
  install("v2", when);  // an equal time passes
  EXPECT_EQ(active(), "v2");

  // v2 is in force here, but both manifests carry the same time, so v1 is not older and may take
  // over again.
  EXPECT_EQ(install(v1)["ruleVersion"], "v1");
  EXPECT_EQ(active(), "v1");
  EXPECT_EQ(count("SELECT count(*) FROM rule_cache"), 2);
  EXPECT_EQ(text("SELECT installed_at FROM rule_cache WHERE rule_version='v1'"), installed_at);
  EXPECT_EQ(text("SELECT empty_rate FROM rule_cache WHERE rule_version='v1'"), "0.25");
}

TEST_F(Rules, AnotherEnvelopeUnderAStoredVersionConflicts) {
  install("v1", "2026-12-20T00:00:00Z");
  install("v2", "2026-12-21T00:00:00Z");
  // Dated after v2, so the age check has no objection and only the reused version number can stop
  // it.
  Json other = manifest("v1", "2026-12-22T00:00:00Z");
  EXPECT_EQ(install_failure(signer.envelope(other)), "Conflicting rule version");
  EXPECT_EQ(active(), "v2");  // the rollback restored it
}

TEST_F(Rules, InstallChecksTheManifestShape) {
  auto edited = [](auto&& edit) {
    Json m = manifest("v9", "2026-12-20T00:00:00Z");
    edit(m);
    return m;
  };
  struct Case {
    const char* name;
    Json manifest;
    std::string message;
  };
  // The schema version must be the integer 1; neither 1.0 nor "1" passes. The array payload lacks
  // every field, yet the message is about ruleVersion, so that field is read before the schema is
  // judged.
  const Case cases[] = {
      {"schema 1.0", edited([](Json& m) { m["schemaVersion"] = 1.0; }), "Unsupported manifest"},
      {"schema 2", edited([](Json& m) { m["schemaVersion"] = 2; }), "Unsupported manifest"},
      {"schema text", edited([](Json& m) { m["schemaVersion"] = "1"; }), "Unsupported manifest"},
      {"no xiaohongshu", edited([](Json& m) { m["platforms"].erase("xiaohongshu"); }), "Unsupported manifest"},
      {"douyin not an object", edited([](Json& m) { m["platforms"]["douyin"] = Json::array(); }),
       "Unsupported manifest"},
      {"ruleVersion a number", edited([](Json& m) { m["ruleVersion"] = 7; }), "Missing ruleVersion"},
      {"publishedAt missing", edited([](Json& m) { m.erase("publishedAt"); }), "Missing publishedAt"},
      {"payload an array", Json::array({1}), "Missing ruleVersion"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(install_failure(signer.envelope(c.manifest)), c.message) << c.name;
  }
  EXPECT_EQ(count("SELECT count(*) FROM rule_cache"), 0);
}

TEST_F(Rules, EnabledPlatformsNeedThisDesktopVersion) {
  struct Case {
    Json enabled;
    const char* min;
    const char* message;  // empty: installs
  };
  // The minimum is compared only for platforms that are enabled: 9.0.0 does no harm on a disabled
  // one. 1.5.3 installs and 1.5.4 does not. 1.5.3-rc.1 passes because a pre-release sorts below
  // its release, and 1.5 is refused since a semantic version needs three numbers.
  const Case cases[] = {
      {false, "9.0.0", ""},
      {"true", "9.0.0", ""},  // only the JSON value true counts
      {true, "9.0.0", "Update desktop before installing these rules"},
      {true, "1.5.3", ""},
      {true, "1.5.3-rc.1", ""},
      {true, "1.5.4", "Update desktop before installing these rules"},
      {true, "1.5", "Invalid semantic version"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Cases that succeed stay installed, so each needs its own version name; different content
    // under one name would conflict. The shared date is fine, as equal times pass.
    Json m = manifest("min-" + std::to_string(n++), "2026-12-20T00:00:00Z");
    m["platforms"]["xiaohongshu"]["enabled"] = c.enabled;
    m["platforms"]["xiaohongshu"]["minDesktopVersion"] = c.min;
    std::string outcome = failure_of([&] { install(signer.envelope(m)); });
    // An empty expected message stands for success, which failure_of reports as kNoFailure.
    EXPECT_EQ(outcome, *c.message ? c.message : kNoFailure) << c.enabled << " " << c.min;
  }
  // A further platform is checked the same way.
  Json m = manifest("extra", "2026-12-20T00:00:00Z");
  // Enabled but without a minimum version, so the missing field is reported even for a platform
  // beyond the two required ones.
  m["platforms"]["wechat_channels"] = {{"enabled", true}};
  EXPECT_EQ(install_failure(signer.envelope(m)), "Missing minDesktopVersion");
}

TEST_F(Rules, OnlyTheProgramsKeyInstallsThroughTheOperation) {
  // Signed by a test key under the program's key id: the signature fails.
  Signer impostor("ggfoi-1155-53");
  // One transaction serves all three refused calls and is never committed.
  db::Tx tx(conn);
  EXPECT_EQ(failure_of([&] { trust::install(conn, impostor.envelope(manifest("v1", "2026-12-20T00:00:00Z"))); }),
            "Invalid signature");
  EXPECT_EQ(failure_of([&] { trust::install(conn, signer.envelope(manifest("v1", "2026-12-20T00:00:00Z"))); }),
            "Unknown signing key");
  EXPECT_EQ(failure_of([&] { trust::install(conn, nullptr); }), "Missing keyId");
}

TEST_F(Rules, StoredRowsThatNoLongerVerifyAreIgnored) {
  install("v1", "2026-12-20T00:00:00Z");
  Json stored = base::parse_json(text("SELECT envelope_json FROM rule_cache"));

  // Edited by hand: the signature no longer matches.
  Json edited = stored;
  // Only the payload is swapped and the old signature kept. Its 2027 date would beat the built-in
  // manifest, so falling back to the built-in shows that the row was dropped for its signature and
  // not for its age.
  edited["payloadBase64"] = base::base64_encode(manifest("v1", "2027-01-01T00:00:00Z").dump());
  conn.run("UPDATE rule_cache SET envelope_json=?", base::dump_json(edited));
  EXPECT_EQ(effective(), kBuiltinVersion);

  // Not JSON at all: the same, and installing still works afterwards.
  conn.run("UPDATE rule_cache SET envelope_json='{broken'");
  EXPECT_EQ(effective(), kBuiltinVersion);
  // The broken row does not get in the way of a new install, which also takes over the active
  // flag.
  EXPECT_EQ(install("v2", "2026-12-21T00:00:00Z")["ruleVersion"], "v2");
  EXPECT_EQ(active(), "v2");

  // Verified by a key the program does not hold: the built-in manifest.
  EXPECT_EQ(trust::rules(conn)["ruleVersion"], kBuiltinVersion);
}

TEST_F(Rules, AStoredManifestWithoutAReadableTimeNeverWins) {
  // An unparsable text, a number and null: three ways for the time to be unreadable.
  for (Json published : {Json("yesterday"), Json(20261220), Json(nullptr)}) {
    Json m = manifest("odd", "x");
    m["publishedAt"] = published;
    conn.run("DELETE FROM rule_cache");
    // Written straight into the table because install would refuse such a manifest. The envelope
    // is properly signed, so the publication time is the only reason left for it to lose.
    conn.run("INSERT INTO rule_cache VALUES('odd',?,1,0,'2026-12-20T00:00:00+00:00')",
             base::dump_json(signer.envelope(m)));
    EXPECT_EQ(effective(), kBuiltinVersion) << published;
  }
  // A stored manifest published before the built-in one loses too.
  conn.run("DELETE FROM rule_cache");
  // Signed and readable, but ten days before the built-in manifest.
  conn.run("INSERT INTO rule_cache VALUES('early',?,1,0,'2026-12-20T00:00:00+00:00')",
           base::dump_json(signer.envelope(manifest("early", "2026-12-01T00:00:00Z"))));
  EXPECT_EQ(effective(), kBuiltinVersion);
}

TEST_F(Rules, HealthReportsRejectAnEmptyVersion) {
  install("v1", "2026-12-20T00:00:00Z");
  install("v2", "2026-12-21T00:00:00Z");
  install("v3", "2026-12-22T00:00:00Z");

  // 0.4 is the highest rate that still counts as healthy; 0.41 further down is enough to reject
  // the version.
  health("v3", 0.4);  // healthy: only the rate is recorded
  EXPECT_EQ(active(), "v3");
  EXPECT_EQ(text("SELECT empty_rate FROM rule_cache WHERE rule_version='v3'"), "0.4");

  health("v2", 0.9);  // not the active version: nothing is rejected
  EXPECT_EQ(active(), "v3");
  // Even 0.9 leaves no trace in rule_state when the report concerns a version that is not active.
  EXPECT_EQ(count("SELECT count(*) FROM rule_state"), 0);

  health("v3", 0.41);
  EXPECT_EQ(count("SELECT rejected FROM rule_state WHERE version='v3'"), 1);
  EXPECT_EQ(active(), "v2");  // the newest installed version not rejected
  EXPECT_EQ(effective(), "v2");

  // A rejected version is never installed again, and saying so is no error.
  EXPECT_EQ(install("v3", "2026-12-22T00:00:00Z")["ruleVersion"], "v2");
  EXPECT_EQ(active(), "v2");

  // Rejecting v2 makes v1 active, and only then can the report on v1 below reject it. In the
  // reverse order the report on v1 would reject nothing.
  health("v2", 1.0);
  health("v1", 0.5);
  // With all three versions rejected no row is active, and the built-in manifest takes over.
  EXPECT_EQ(active(), "");
  EXPECT_EQ(effective(), kBuiltinVersion);

  health(kBuiltinVersion, 1.0);  // the built-in version is never rejected
  EXPECT_EQ(count("SELECT count(*) FROM rule_state WHERE version='2026.12.11.1'"), 0);
  EXPECT_EQ(effective(), kBuiltinVersion);
}

TEST_F(Rules, HealthRefusesRatesOutsideZeroToOne) {
  install("v1", "2026-12-20T00:00:00Z");
  // NaN is neither below 0 nor above 1, so a range check made of those two comparisons would let
  // it through. It has to be refused like the others.
  for (double rate : {-0.01, 1.01, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(failure_of([&] { trust::health(conn, "v1", rate); }), "Invalid empty rate") << rate;
  }
  health("v1", 0.0);
  // Both ends of the range are accepted as rates, but 1.0 is also unhealthy, so v1 is rejected and
  // no stored version remains active.
  health("v1", 1.0);
  EXPECT_EQ(active(), "");
}

}  // namespace
