// Strict Ed25519 against the public Wycheproof vectors: "valid" verifies,
// "invalid" (malleable and non-canonical S, small-order keys and R, cut or
// padded signatures) is refused, both by the primitive and by the rules
// verifier built on it.
#include <gtest/gtest.h>

#include <string>

#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"
#include "support/files.h"
#include "trust/rules.h"

namespace {

std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

base::Json vectors() {
  return base::parse_json(
      testsupport::read_file(std::string(MARROWLAKE_SOURCE_DIR) + "/tests/fixtures/trust/ed25519_test.json"));
}

// The verifier's outcome: "ok" with a JSON payload, the message otherwise.
std::string verify_outcome(const base::Json& envelope, const trust::Anchor& anchor) {
  try {
    trust::verify(envelope, anchor);
    return "ok";
  } catch (const base::Failure& f) {
    return f.what();
  }
}

TEST(Ed25519Vectors, EveryVectorAgrees) {
  base::Json data = vectors();
  int valid = 0, invalid = 0;
  for (const auto& group : data["testGroups"]) {
    std::string pk = unhex(group["publicKey"]["pk"].get<std::string>());
    trust::Anchor anchor{"vector-key", base::base64_encode(pk)};
    for (const auto& test : group["tests"]) {
      SCOPED_TRACE("tcId " + std::to_string(test["tcId"].get<int>()) + ": " + test["comment"].get<std::string>());
      std::string msg = unhex(test["msg"].get<std::string>());
      std::string sig = unhex(test["sig"].get<std::string>());
      bool expected = test["result"] == "valid";
      (expected ? valid : invalid)++;
      EXPECT_EQ(base::ed25519_verify(pk, msg, sig), expected);

      // Through the envelope: a good signature gets as far as reading the
      // payload as JSON (these messages are not JSON), a bad one stops at
      // the signature.
      base::Json envelope = {{"keyId", "vector-key"},
                             {"payloadBase64", base::base64_encode(msg)},
                             {"signatureEd25519", base::base64_encode(sig)}};
      std::string outcome = verify_outcome(envelope, anchor);
      if (expected) {
        EXPECT_TRUE(outcome == "ok" || outcome.starts_with("Invalid JSON")) << outcome;
      } else {
        EXPECT_TRUE(outcome == "Invalid signature" || outcome == "Invalid signature length") << outcome;
      }
    }
  }
  EXPECT_EQ(valid + invalid, data["numberOfTests"].get<int>());
  EXPECT_GT(valid, 0);
  EXPECT_GT(invalid, 0);
}

}  // namespace
