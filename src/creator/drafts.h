// Publish drafts: the draft box, and the short-lived copy staged for the
// browser extension under the settings key "pending_draft:" + platform.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "db/sqlite.h"

namespace creator {

// Whether the text names a platform that takes drafts and creator accounts:
// "douyin", "xiaohongshu", "wechat_channels".
bool creator_platform(std::string_view platform);

// The settings key of a platform's staged draft.
std::string pending_key(std::string_view platform);

struct ValidDraft {
  std::string platform;
  std::string publish_type;  // "video" or "image"
  std::string title;         // as passed in, not trimmed
  std::string body;
  std::vector<std::string> tags;  // cleaned, empty ones dropped
  bool ai_declared = false;
};

// Checks draft arguments {platform, publishType?, title, body, tags,
// aiDeclared}; fails with the first failing rule's message.
ValidDraft validate_draft(const base::Json& args);

// Operation savePublishDraft: creates or replaces a draft and returns its
// PublishDraft form.
base::Json save_draft(db::Conn& conn, const base::Json& args);

// Operation deletePublishDraft; withdraws the draft from the extension when
// it is the staged one.
void delete_draft(db::Conn& conn, std::string_view id);

// Operation markPublishDraftStatus ("ready" or "published"); marking the
// staged draft published withdraws it.
void mark_draft_status(db::Conn& conn, std::string_view id, std::string_view status);

// Removes the platform's staged draft when it is the draft `id`. Never fails.
void clear_matching_pending(db::Conn& conn, std::string_view platform, std::string_view id) noexcept;

// Saves the draft and stages it for the extension for five minutes, in one
// transaction of its own: either both are stored or neither. Call with the
// lock held and no transaction open. Returns the saved PublishDraft.
base::Json stage(db::Conn& conn, const base::Json& args);

// The bridge's claim of a platform's staged draft (GET draft/pending): every
// claim consumes the staged value; an expired one counts as none. With
// `manual`, no staged draft falls back to the newest ready draft of the
// platform. Returns {"draft": object or null}; the draft has the keys
// aiDeclared, body, createdAt, id, tags, title. Runs its own transaction:
// call with the lock held and no transaction open. Fails for a platform
// outside the three.
base::Json claim(db::Conn& conn, std::string_view platform, bool manual, std::int64_t now_ms = base::epoch_ms());

}  // namespace creator
