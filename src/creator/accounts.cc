// Creator-centre addresses and the public creator profiles the browser
// extension reads there.
#include "creator/accounts.h"

#include <array>

#include "base/config.h"
#include "base/error.h"
#include "base/text.h"
#include "base/time.h"
#include "base/uuid.h"
#include "creator/drafts.h"
#include "app/app.h"

namespace creator {
namespace {

constexpr const char* kUnsupportedPlatform = "不支持的创作者平台";
constexpr const char* kInvalidProfile = "Invalid profile";
constexpr const char* kInvalidAvatar = "Invalid public avatar URL";
constexpr std::size_t kMaxNameChars = 80;
constexpr std::size_t kMaxAvatarBytes = 1024;

struct PublishPages {
  const char* platform;
  const char* video;
  const char* image;
};

// Each path is appended directly to the origin from urls(), so it has to begin with a slash.
constexpr std::array kPublishPages{
    PublishPages{"douyin", "/creator-micro/content/upload", "/creator-micro/content/post/image"},
    PublishPages{"xiaohongshu", "/publish/publish?target=video", "/publish/publish?target=image"},
    PublishPages{"wechat_channels", "/platform/post/create", "/platform/post/create"},
};

// bind refuses a profile holding any other key, so a new profile field has to be added here too.
constexpr std::array kProfileKeys{"pageUrl", "platform", "nickname", "avatarUrl", "handle"};

// The values are positional and must follow the table's column order. On a conflict the stored row
// keeps its id and RETURNING gives that one, so the new id bound for the insert is dropped. A null
// avatar replaces a stored one.
constexpr const char* kUpsertAccount =
    "INSERT INTO creator_accounts VALUES(?,?,?,?,?,?)\n"
    "        ON CONFLICT(platform,nickname) DO UPDATE SET handle=excluded.handle,\n"
    "        avatar_url=excluded.avatar_url,updated_at=excluded.updated_at RETURNING id";

// The Unicode White_Space characters.
bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Goes by code point because several of these spaces, such as U+3000, take more than one byte in
// UTF-8.
bool has_white_space(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();)
    if (white_space(base::next_code_point(text, pos))) return true;
  return false;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// A mainland mobile number anywhere: "1", a digit 3 to 9, nine more digits.
bool has_mobile_number(std::string_view text) {
  // Every start position is tried, so a number inside longer text is found too: in a twelve-digit
  // run beginning "013" the match starts at i = 1.
  constexpr std::size_t kLength = 11;
  for (std::size_t i = 0; i + kLength <= text.size(); ++i) {
    if (text[i] != '1' || text[i + 1] < '3' || text[i + 1] > '9') continue;
    bool all_digits = true;
    for (std::size_t j = i + 2; j < i + kLength && all_digits; ++j) all_digits = digit(text[j]);
    if (all_digits) return true;
  }
  return false;
}

// The checks a public nickname and a handle share.
void check_public_name(std::string_view name) {
  // Tested first, so a phone number gets its own message rather than the general one.
  if (has_mobile_number(name)) base::fail("请使用公开昵称或展示号，不要填写手机号");
  // The limit applies to the trimmed name, the form bind stores, and counts code points: 80
  // Chinese characters pass although they take 240 bytes.
  if (base::count_code_points(base::trim(name)) > kMaxNameChars) base::fail(kInvalidProfile);
  if (base::has_control(name)) base::fail(kInvalidProfile);
}

const PublishPages& pages_of(std::string_view platform) {
  for (const auto& pages : kPublishPages)
    if (platform == pages.platform) return pages;
  base::fail(kUnsupportedPlatform);
}

// An explicit null counts as an absent key, so optional fields may be sent either way.
bool present(const base::Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && !it->is_null();
}

}  // namespace

std::string urls(std::string_view platform) {
  if (!creator_platform(platform)) base::fail(kUnsupportedPlatform);
  const auto& centres = config::shared().at("creatorCentres");
  // A known platform whose centre is missing from the configuration, or is not a string, fails
  // like an unknown one.
  auto it = centres.find(std::string(platform));
  if (it == centres.end() || !it->is_string()) base::fail(kUnsupportedPlatform);
  return it->get<std::string>();
}

std::string publish_url(std::string_view platform, std::optional<std::string_view> publish_type) {
  std::string_view type = publish_type.value_or("video");
  if (type != "video" && type != "image") base::fail("不支持的发布形态");
  const auto& pages = pages_of(platform);
  return urls(platform) + (type == "video" ? pages.video : pages.image);
}

base::Url https(std::string_view text) {
  constexpr std::string_view kScheme = "https://";
  // The comparison is case-sensitive, so an upper-case scheme is refused.
  if (!text.starts_with(kScheme)) base::fail("HTTPS required");
  std::string_view rest = text.substr(kScheme.size());
  // The authority ends at the first "/", "?" or "#". For "host:443/x" after the scheme it is
  // "host:443", and the colon gets it refused; "@" does the same for credentials. A colon later in
  // the path is allowed.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find_first_of(":@") != std::string_view::npos) base::fail("Invalid URL");
  // Some URL parsers read a backslash as a slash, which would end the host at another place than
  // the cut above. Both searches cover the whole text, path and query included.
  if (text.find('\\') != std::string_view::npos || has_white_space(text)) base::fail("Invalid URL");
  return base::parse_url_or_fail(text);
}

// All checks come before the single statement, so a refused profile leaves the table as it was.
base::Json bind(db::Conn& conn, const base::Json& profile) {
  if (!profile.is_object()) base::fail("profile");
  for (const auto& [key, value] : profile.items()) {
    bool known = false;
    for (const char* allowed : kProfileKeys) known = known || key == allowed;
    if (!known) base::fail("Unknown profile field");
  }

  std::string platform = app::val(profile, "platform");
  if (!creator_platform(platform)) base::fail(kUnsupportedPlatform);
  std::string origin = urls(platform);

  base::Url page = https(app::val(profile, "pageUrl"));
  // Only the origin has to match the platform's centre; the path and query of the page are free.
  if (page.origin() != origin) base::fail("Invalid creator page");

  std::string nickname = app::val(profile, "nickname");
  // A missing handle becomes empty text, which passes the shared checks and is stored as such.
  std::string handle = present(profile, "handle") ? app::val(profile, "handle") : std::string();
  check_public_name(nickname);
  check_public_name(handle);
  // The trimmed form is what the conflict on platform and nickname compares, so " A " and "A"
  // update the same account.
  std::string_view trimmed_nickname = base::trim(nickname);
  if (trimmed_nickname.empty()) base::fail("Missing nickname");

  std::optional<std::string> avatar;
  if (present(profile, "avatarUrl")) {
    std::string url = app::val(profile, "avatarUrl");
    // Empty text is treated like no avatar.
    if (!url.empty()) {
      // Counted in bytes, unlike the name limit.
      if (url.size() > kMaxAvatarBytes) base::fail(kInvalidAvatar);
      base::Url parsed = https(url);
      if (parsed.query || url.find('#') != std::string::npos) base::fail(kInvalidAvatar);
      avatar = std::move(url);
    }
  }

  auto row = conn.one(kUpsertAccount, base::uid(), platform, trimmed_nickname, base::trim(handle), avatar,
                      base::now());
  std::string id = row.text(0);
  return {{"bound", true}, {"id", id}};
}

}  // namespace creator
