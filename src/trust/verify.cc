// Checking a SignedEnvelope against the key that signs rules manifests.
#include <string>

#include "base/config.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/json.h"
#include "builtin_rules.h"
#include "app/app.h"
#include "trust/rules.h"

namespace trust {
namespace {

constexpr std::size_t kPublicKeyBytes = 32;
constexpr std::size_t kSignatureBytes = 64;

std::string decode(std::string_view text) {
  auto bytes = base::base64_decode(text);
  if (!bytes) base::fail("Invalid base64");
  return *std::move(bytes);
}

}  // namespace

const Anchor& builtin_anchor() {
  static const Anchor anchor{config::text("/rules/keyId"), config::text("/rules/publicKey")};
  return anchor;
}

base::Json builtin_manifest() {
  static const base::Json manifest = base::parse_json(config::kBuiltinRulesJson);
  return manifest;
}

base::Json verify(const base::Json& envelope, std::string_view public_key, std::string_view key_id) {
  // The key id comes first, so an envelope for another key costs no decoding.
  if (app::val(envelope, "keyId") != key_id) base::fail("Unknown signing key");

  auto key = base::base64_decode(public_key);
  if (!key || key->size() != kPublicKeyBytes) base::fail("Invalid public key");

  std::string payload = decode(app::val(envelope, "payloadBase64"));
  std::string signature = decode(app::val(envelope, "signatureEd25519"));
  if (signature.size() != kSignatureBytes) base::fail("Invalid signature length");

  // Strict verification: small-order keys and R, and non-canonical S, fail.
  if (!base::ed25519_verify(*key, payload, signature)) base::fail("Invalid signature");

  return base::parse_json(payload);
}

}  // namespace trust
