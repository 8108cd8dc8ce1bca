/*
 * Hands the assetId argument to cdn::ensure; the cover operation passes true and opens the
 * returned path to the asset scope.
 */
#include "cdn/ops.h"

#include "base/error.h"
#include "cdn/ensure.h"

namespace app {

base::Json op_ensure_original(OpContext& ctx) { return cdn::ensure(ctx.app, val(ctx.args, "assetId"), false); }

base::Json op_cache_cover(OpContext& ctx) {
  base::Json path = cdn::ensure(ctx.app, val(ctx.args, "assetId"), true);
  if (!path.is_string()) base::fail("封面缓存失败");
  ctx.shell.asset_scope().allow_file(path.get<std::string>());
  return path;
}

}  // namespace app
