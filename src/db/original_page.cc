/*
 * Builds the page address of a stored work from its platform, kind and id, checking the id's
 * characters before it enters the path. For Xiaohongshu it then reads the stored link, but takes
 * only two checked query values from it and writes them out afresh.
 */
#include "db/original_page.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "base/url.h"
#include "db/schema.h"

namespace db {
namespace {

constexpr std::size_t kMaxWorkId = 256;
constexpr std::size_t kMinToken = 8, kMaxToken = 256;
constexpr std::size_t kMaxSource = 64;
constexpr const char* kNoSafePage = "无可打开的安全作品链接";

bool alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// True for an empty text, so callers rule out emptiness themselves, by a length check.
template <typename Pred>
bool all_of(std::string_view text, Pred pred) {
  for (char c : text)
    if (!pred(c)) return false;
  return true;
}

bool id_char(char c) { return alnum(c) || c == '_' || c == '-'; }
bool token_char(char c) { return alnum(c) || c == '+' || c == '-' || c == '/' || c == '=' || c == '_'; }

// The query a Xiaohongshu page keeps from the stored link: a valid token,
// then a valid source only beside a token.
std::optional<std::string> xsec_query(std::string_view stored) {
  auto url = base::parse_url(base::trim(stored));
  if (!url || !url->query) return std::nullopt;
  std::optional<std::string> token, source;
  // The first valid value of each name wins. An invalid one is skipped without using up the name,
  // so a token of 5 characters followed by one of 20 gives the second.
  for (auto& [name, value] : base::form_pairs(*url->query)) {
    if (!token && name == "xsec_token" && value.size() >= kMinToken && value.size() <= kMaxToken &&
        all_of(value, token_char))
      token = std::move(value);
    else if (!source && name == "xsec_source" && !value.empty() && value.size() <= kMaxSource &&
             all_of(value, id_char))
      source = std::move(value);
  }
  if (!token) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> pairs{{"xsec_token", *token}};
  if (source) pairs.emplace_back("xsec_source", *source);
  return base::form_serialize(pairs);
}

}  // namespace

std::string original_page(Conn& conn, std::string_view asset_id) {
  auto row = conn.one("SELECT platform,work_id,content_type,coalesce(url,'') FROM assets WHERE id=?", asset_id);
  std::string platform = row.text(0), work_id = row.text(1), content_type = row.text(2), stored = row.text(3);
  // The length is counted in bytes. An empty id must stop here, since all_of would accept it and
  // the result would be a page address without a work.
  if (work_id.empty() || work_id.size() > kMaxWorkId) base::fail("无有效作品 ID");

  std::string page;
  bool xiaohongshu = platform == "xiaohongshu";
  if (platform == "douyin" && all_of(work_id, [](char c) { return c >= '0' && c <= '9'; })) {
    page = (content_type == "image_note" ? douyin_note_base() : douyin_video_base()) + work_id;
  } else if (xiaohongshu && all_of(work_id, id_char)) {
    page = xiaohongshu_work_base() + work_id;
  } else {
    base::fail(kNoSafePage);
  }

  base::Url url = base::parse_url_or_fail(page);
  if (xiaohongshu) {
    // A stored link that cannot be parsed or has no valid token is no error: the page is then
    // returned without a query.
    if (auto query = xsec_query(stored)) url.query = std::move(*query);
  }
  return url.href();
}

}  // namespace db
