// Signed platform rules: verifying envelopes, installing them, choosing the
// manifest in force, and dropping a version whose captures come out empty.
//
// Every function that takes a trust anchor uses the program's own key unless
// given another one; only tests pass their own.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "db/sqlite.h"

namespace trust {

// The key that signs rules manifests: its id and its Ed25519 public key as
// 44 characters of standard base64.
struct Anchor {
  std::string key_id;
  std::string public_key;
};

// The anchor compiled into the program.
const Anchor& builtin_anchor();

// The built-in RulesManifest, parsed from the compiled-in text.
base::Json builtin_manifest();

// Checks a SignedEnvelope {keyId, payloadBase64, signatureEd25519} with strict
// Ed25519 and returns its payload parsed as JSON (any JSON value; the caller
// checks the shape). Pure.
base::Json verify(const base::Json& envelope, std::string_view public_key, std::string_view key_id);
inline base::Json verify(const base::Json& envelope, const Anchor& anchor = builtin_anchor()) {
  return verify(envelope, anchor.public_key, anchor.key_id);
}

// The RulesManifest in force, chosen anew at each call with the database
// lock held. Writes nothing. A stored active envelope that is not JSON or
// does not verify leaves the built-in manifest in force.
base::Json rules(db::Conn& conn, const Anchor& anchor = builtin_anchor());

// The same manifest, shared rather than copied: every capture asks for it,
// and it changes only when rules are installed or rejected.
std::shared_ptr<const base::Json> rules_in_force(db::Conn& conn, const Anchor& anchor = builtin_anchor());

// Verifies and installs an envelope (JSON null when missing) and returns the
// manifest in force afterwards. Runs inside the caller's transaction; on
// failure the caller rolls back.
base::Json install(db::Conn& conn, const base::Json& envelope, const Anchor& anchor = builtin_anchor());

// Records the share of a capture's works that came out empty under a rules
// version; above 0.4 the active version is rejected for good and the newest
// other installed version takes its place. Inside the caller's transaction.
void health(db::Conn& conn, std::string_view rule_version, double empty_rate);

}  // namespace trust
