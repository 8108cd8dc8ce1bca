// Pairing a browser extension with the bridge: the extension id rule, and the
// token handed out once by the operation `pair`.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "db/sqlite.h"
#include "app/op_context.h"

namespace bridge {

// A Chromium extension id: exactly 32 letters from "a" to "p".
bool valid_id(std::string_view text);

// The SHA-256 of the token's characters as sent, in lower-case hex.
std::string token_hash(std::string_view token);

// Pairs the extension, replacing an earlier pairing of it, and returns the new
// token (64 lower-case hex digits) as a JSON string; only its hash is stored.
// Fails with "Invalid Chromium extension ID". Runs in the caller's transaction.
base::Json pair(db::Conn& conn, std::string_view extension_id);

// The pairing a request proved and the time it was used. The time is
// recorded for every request: in the same commit as the route's own write
// where the route has one (a capture then costs one commit, not two), else on
// its own after the route, whether the route succeeded or not. A route that
// fails has not committed (its commit is the last thing it does), so its use
// is then written on its own.
class LastUse {
 public:
  LastUse(std::string extension_id, std::string token_hash, std::string at)
      : extension_id_(std::move(extension_id)), token_hash_(std::move(token_hash)), at_(std::move(at)) {}
  // Writes last_used_at; the caller holds the lock. Writing it again writes
  // the same time.
  void write(db::Conn& conn);

 private:
  std::string extension_id_;
  std::string token_hash_;
  std::string at_;
};

// Operation `pair` {extensionId} (class T).
base::Json op_pair(app::OpContext& ctx);

}  // namespace bridge
