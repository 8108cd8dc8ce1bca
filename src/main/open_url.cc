/*
 * Decides whether a link may be opened and hands it to the desktop. external_link checks the raw
 * text first, then parses it, checks the parsed parts and finally asks LinkHosts whether the host
 * is listed. The order decides which message the caller sees, since the first failing check
 * throws.
 */
#include "main/open_url.h"

#include "base/config.h"
#include "base/error.h"
#include "base/text.h"
#include "update/check.h"

namespace app {
namespace {

constexpr std::string_view kScheme = "https://";
constexpr std::string_view kForbidden = "\"'<>\\`";

bool white_space(char32_t c) {
  std::string one;
  base::append_utf8(one, c);
  return base::blank(one);
}

bool clean_characters(std::string_view url) {
  for (std::size_t pos = 0; pos < url.size();) {
    char32_t c = base::next_code_point(url, pos);
    if (white_space(c) || base::is_control(c)) return false;
    // Only ASCII is compared, because the cast to char drops higher bits: U+0122 would become
    // 0x22, the double quote, and be refused wrongly.
    if (c < 0x80 && kForbidden.find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

bool LinkHosts::admits(const base::Url& url) const {
  if (!url.host) return false;
  std::string host = base::ascii_lower(*url.host);
  for (const auto& entry : exact)
    if (host == entry) return true;
  // The host must be longer than the suffix: for ".example.com", "a.example.com" passes, but the
  // bare suffix does not.
  for (const auto& suffix : suffixes)
    if (host.size() > suffix.size() && host.ends_with(suffix)) return true;
  return !repository_host.empty() && host == repository_host && url.path.starts_with(repository_prefix);
}

const LinkHosts& LinkHosts::builtin() {
  static const LinkHosts hosts = [] {
    LinkHosts h;
    h.exact = config::strings("/externalLinks/hosts");
    h.suffixes = config::strings("/externalLinks/domainSuffixes");
    const auto& release = update::DownloadHosts::builtin();
    h.exact.insert(h.exact.end(), release.exact.begin(), release.exact.end());
    h.repository_host = release.repository_host;
    h.repository_prefix = release.repository_prefix;
    return h;
  }();
  return hosts;
}

base::Url external_link(std::string_view url, const LinkHosts& hosts) {
  if (url.empty() || url.size() > kMaxLinkBytes || !clean_characters(url)) base::fail("无效外部链接");
  if (!url.starts_with(kScheme)) base::fail("仅允许标准 HTTPS 链接");
  std::string_view rest = url.substr(kScheme.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find_first_of("@:") != std::string_view::npos)
    base::fail("仅允许无端口和凭据的 HTTPS 链接");

  base::Url parsed = base::parse_url_or_fail(url);
  if (parsed.scheme != "https" || parsed.port || !parsed.username.empty() || !parsed.password.empty())
    base::fail("仅允许标准 HTTPS 链接");
  if (!parsed.host || parsed.host->empty()) base::fail("无效链接域名");
  const std::string& host = *parsed.host;
  if (host.starts_with('[') || host.starts_with('.') || host.find("..") != std::string::npos ||
      parsed.host_kind == base::Url::HostKind::IPv4 || parsed.host_kind == base::Url::HostKind::IPv6)
    base::fail("禁止打开非官方或 IP 链接");
  if (!hosts.admits(parsed)) base::fail("未授权的外部域名");
  return parsed;
}

// Opens the href of the checked link, not the caller's text, so what was checked is what gets
// opened.
void open_url(platform::Opener& opener, std::string_view url) { opener.open(external_link(url).href()); }

}  // namespace app
