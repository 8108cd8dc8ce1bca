/*
 * Reads assetId and kind from the arguments and returns media::extract's result under its default
 * limit.
 */
#include "media/ops.h"

#include "media/extract.h"

namespace app {

base::Json op_media(OpContext& ctx) {
  const std::string asset_id = val(ctx.args, "assetId");
  const std::string kind = val(ctx.args, "kind");
  return media::extract(ctx.app, asset_id, kind);
}

}  // namespace app
