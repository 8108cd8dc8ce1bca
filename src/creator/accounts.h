// Creator accounts and creator-centre pages: where each platform's creator
// centre and publish page live, and the public profiles the browser
// extension reads there.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/url.h"
#include "db/sqlite.h"

namespace creator {

// The platform's creator-centre origin ("https://host"); fails with
// "不支持的创作者平台" for a platform outside the three.
std::string urls(std::string_view platform);

// The publish page for a publish type ("video" or "image"; none means
// "video"). The type is checked before the platform.
std::string publish_url(std::string_view platform, std::optional<std::string_view> publish_type);

// A plain HTTPS address without port or credentials, parsed; fails
// otherwise.
base::Url https(std::string_view text);

// The bridge's creator/bind route: checks a CreatorProfile {platform,
// pageUrl, nickname, handle?, avatarUrl?} and records the account. Returns
// {"bound": true, "id": id}. One statement; call with the lock held. Nothing
// is written when it fails.
base::Json bind(db::Conn& conn, const base::Json& profile);

}  // namespace creator
