// Test helpers: a signing key of the test's own, envelopes signed with it,
// and manifests derived from the built-in one.
#pragma once

#include <sodium.h>

#include <string>

#include "base/crypto.h"
#include "base/json.h"
#include "trust/rules.h"

namespace testtrust {

// Makes a fresh Ed25519 key pair on construction and wraps payloads in signed envelopes that can
// be checked against anchor(). envelope() dumps a manifest to text and hands it to
// envelope_of_text(), which signs exactly those bytes and Base64-encodes payload and signature.
// The free function manifest() supplies payloads by changing two fields of the built-in manifest.
class Signer {
 public:
  explicit Signer(std::string key_id = "test-key-1") : key_id_(std::move(key_id)) {
    // sodium_init() returns 1 when the library is already initialised, so only a negative result
    // is a failure and several signers can share a process.
    if (sodium_init() < 0) throw std::runtime_error("sodium_init");
    crypto_sign_keypair(pk_, sk_);
  }

  trust::Anchor anchor() const {
    return {key_id_, base::base64_encode(std::string_view(reinterpret_cast<const char*>(pk_), sizeof pk_))};
  }

  std::string sign(std::string_view payload) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), sk_);
    return std::string(reinterpret_cast<const char*>(sig), sizeof sig);
  }

  // Takes the text unparsed, so a test can also sign a payload that is not valid JSON.
  base::Json envelope_of_text(std::string_view payload) const {
    return {{"keyId", key_id_},
            {"payloadBase64", base::base64_encode(payload)},
            {"signatureEd25519", base::base64_encode(sign(payload))}};
  }
  base::Json envelope(const base::Json& manifest) const { return envelope_of_text(manifest.dump()); }

 private:
  std::string key_id_;
  unsigned char pk_[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk_[crypto_sign_SECRETKEYBYTES];
};

// The built-in manifest under another version and publication time.
inline base::Json manifest(const std::string& version, const std::string& published_at) {
  base::Json m = trust::builtin_manifest();
  m["ruleVersion"] = version;
  m["publishedAt"] = published_at;
  return m;
}

inline constexpr const char* kBuiltinVersion = "2026.12.11.1";
inline constexpr const char* kBuiltinPublished = "2026-12-11T04:30:00Z";

}  // namespace testtrust
