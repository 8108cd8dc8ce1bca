// Handlers of the capture road's operations: applying a parsed capture and
// installing signed rules.
#pragma once

#include "base/json.h"
#include "db/sqlite.h"
#include "main/execute.h"
#include "trust/rules.h"

namespace app {

// applyCapture: stores a capture parsed by the web interface {id,
// ruleVersion, emptyRate, total?, assets, comments?}, records the rules'
// health, writes the capture's receipt and deletes it, inside the caller's
// transaction. {"retry": true} when the rules changed under it (nothing of
// the capture is stored then and it stays pending).
base::Json apply_capture(db::Conn& conn, const base::Json& args,
                         const trust::Anchor& anchor = trust::builtin_anchor());

// Class T.
base::Json op_apply_capture(OpContext& ctx);
base::Json op_accept_rules(OpContext& ctx);

}  // namespace app
