// Pairing a browser extension with the bridge: the extension id rule, and the
// token handed out once by the operation `pair`.
#pragma once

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

// Operation `pair` {extensionId} (class T).
base::Json op_pair(app::OpContext& ctx);

}  // namespace bridge
