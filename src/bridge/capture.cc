/*
 * Stores checked captures under fresh ids and looks up the work ids recorded for a capture. Body
 * reading, parsing and id checks come before the database handle is taken for the insert or the
 * lookup.
 */
#include "bridge/capture.h"

#include <string>

#include "base/error.h"
#include "base/uuid.h"
#include "app/app.h"
#include "bridge/pairing.h"
#include "trust/rules.h"

namespace bridge {

base::Json capture_route(app::App& app, Request& request, LastUse* last_use) {
  // Read and parsed without the lock: a slow client holds nobody up.
  std::string body = read_body(request, kCaptureLimit, "Capture too large");
  base::Json envelope = base::parse_json(body);
  check_capture(envelope, [&app] {
    auto db = app.db();
    return trust::rules_in_force(*db);
  });
  std::string id = base::uid();
  {
    auto db = app.db();
    db::Tx tx(*db);
    if (last_use) last_use->write(*db);
    // Stored as its own compact, key-sorted JSON text.
    db->reuse("INSERT INTO captures VALUES(?,?)").bind_all(id, envelope).step();
    tx.commit();
  }
  return {{"id", id}};
}

base::Json receipt_route(app::App& app, Request& request) {
  // Brought to the spelling uid() gives, so upper case or braces in the header do not defeat the
  // text comparison in the query.
  auto id = base::read_uuid(header(request, "X-Capture-Id"));
  if (!id) base::fail("Invalid UUID");
  // Stays null when no row matches: an unknown id is answered, not refused.
  base::Json work_ids;
  {
    auto db = app.db();
    auto stmt = db->prepare("SELECT work_ids FROM capture_receipts WHERE id=?");
    stmt.bind(1, *id);
    if (stmt.step()) work_ids = stmt.json(0);
  }
  return {{"workIds", work_ids}};
}

}  // namespace bridge
