/*
 * Connects the user's hot-folder actions to the hotfolder functions; pick and scan finish their
 * pass before they answer, and clear works on the connection the context supplies.
 */
#include "hotfolder/ops.h"

#include "base/error.h"
#include "hotfolder/hotfolder.h"

namespace app {

base::Json op_hot_folder_pick(OpContext& ctx) {
  auto picked = ctx.shell.dialogs().pick_folder();
  if (!picked) return nullptr;
  std::string stored;
  {
    // The guard must be gone before scan_once, which takes the lock itself.
    auto guard = ctx.app.db();
    stored = hotfolder::set(*guard, *picked);
  }
  // The folder stays chosen even when its first pass fails.
  std::uint64_t imported = 0;
  try {
    imported = hotfolder::scan_once(ctx.app, 0);
  } catch (const base::Failure&) {
  }
  return {{"hotFolder", stored}, {"imported", imported}};
}

base::Json op_hot_folder_scan(OpContext& ctx) { return {{"imported", hotfolder::scan_once(ctx.app, 0)}}; }

base::Json op_hot_folder_clear(OpContext& ctx) {
  hotfolder::clear(*ctx.conn);
  return nullptr;
}

}  // namespace app
