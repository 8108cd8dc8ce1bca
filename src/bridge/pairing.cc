/*
 * Makes pairing tokens and keeps the time of their last use. A new token is random bytes written
 * as hex; its hash goes into the extension's row and the plain text goes back to the caller. A
 * later use is written to the row only if both id and hash still match.
 */
#include "bridge/pairing.h"

#include <array>
#include <string>

#include "base/crypto.h"
#include "base/error.h"
#include "base/time.h"
#include "base/uuid.h"
#include "app/app.h"

namespace bridge {
namespace {

constexpr std::size_t kExtensionIdLength = 32;
constexpr std::size_t kTokenBytes = 32;

}  // namespace

bool valid_id(std::string_view text) {
  if (text.size() != kExtensionIdLength) return false;
  for (char c : text) {
    if (c < 'a' || c > 'p') return false;
  }
  return true;
}

// Pairing and request authentication both hash through here, so a change to it would make every
// stored pairing fail.
std::string token_hash(std::string_view token) { return base::sha256_hex(token); }

base::Json pair(db::Conn& conn, std::string_view extension_id) {
  if (!valid_id(extension_id)) base::fail("Invalid Chromium extension ID");
  std::array<char, kTokenBytes> bytes{};
  base::random_bytes(bytes.data(), bytes.size());
  std::string token = base::hex(std::string_view(bytes.data(), bytes.size()));
  // Two readings of the clock, in column order.
  std::string paired_at = base::now();
  std::string last_used_at = base::now();
  conn.run("INSERT OR REPLACE INTO bridge_pairings VALUES(?,?,?, ?,?)", extension_id, token_hash(token), extension_id,
           paired_at, last_used_at);
  return token;
}

// If the extension was paired anew after this request was authenticated, the old hash matches no
// row and the new pairing keeps its own time.
void LastUse::write(db::Conn& conn) {
  conn.reuse("UPDATE bridge_pairings SET last_used_at=? WHERE extension_id=? AND bridge_token_hash=?")
      .bind_all(at_, extension_id_, token_hash_)
      .step();
}

base::Json op_pair(app::OpContext& ctx) { return pair(*ctx.conn, app::val(ctx.args, "extensionId")); }

}  // namespace bridge
