// The checks every media URL passes before anything is sent.
#include <string>
#include <string_view>
#include <vector>

#include "base/config.h"
#include "base/error.h"
#include "base/text.h"
#include "cdn/fetch.h"

namespace cdn {

namespace {

// Unicode White_Space above the controls (which are refused anyway).
bool white_space(char32_t c) {
  return c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

const std::vector<std::string>& builtin_media_hosts() {
  static const std::vector<std::string> hosts = [] {
    std::vector<std::string> all = config::strings("/platforms/douyin/mediaHostSuffixes");
    for (auto& h : config::strings("/platforms/xiaohongshu/mediaHostSuffixes")) all.push_back(h);
    return all;
  }();
  return hosts;
}

bool host_allowed(std::string_view host, const std::vector<std::string>& extra_hosts) {
  auto matches = [host](std::string_view entry) {
    if (host == entry) return true;
    return host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.';
  };
  for (const auto& entry : builtin_media_hosts()) {
    if (matches(entry)) return true;
  }
  for (const auto& entry : extra_hosts) {
    if (matches(entry)) return true;
  }
  return false;
}

base::Url checked_with(std::string_view url, const base::Url* base_url, const std::vector<std::string>& extra_hosts) {
  if (url.empty()) base::fail("无效媒体地址");
  for (std::size_t pos = 0; pos < url.size();) {
    const char32_t c = base::next_code_point(url, pos);
    if (base::is_control(c) || white_space(c) || c == '\\') base::fail("无效媒体地址");
  }

  // The authority is looked at before parsing, so a user part or a port is
  // refused however the parser would read it.
  std::string_view rest;
  bool absolute = false;
  if (url.starts_with("https://")) {
    rest = url.substr(8);
    absolute = true;
  } else if (url.starts_with("//")) {
    rest = url.substr(2);
    absolute = true;
  }
  if (absolute) {
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty() || authority.find_first_of("@:") != std::string_view::npos) base::fail("无效媒体域名");
  } else {
    if (!base_url) base::fail("无效跳转");
    // A relative reference may not name a scheme of its own.
    if (url.substr(0, url.find_first_of("/?#")).find(':') != std::string_view::npos) base::fail("无效跳转");
  }

  base::Url parsed = base::parse_url_or_fail(url, base_url);
  if (!parsed.host) base::fail("缺少媒体域名");
  if (parsed.scheme != "https" || parsed.port || !parsed.username.empty() || !parsed.password.empty()) {
    base::fail("未授权媒体域名");
  }
  if (!host_allowed(*parsed.host, extra_hosts)) base::fail("未授权媒体域名");
  return parsed;
}

}  // namespace cdn
