// The one gate through which the program opens a web page: plain HTTPS links
// to a fixed list of hosts, handed to the desktop's opener in their
// normalised form.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/url.h"
#include "platform/opener.h"

namespace app {

inline constexpr std::size_t kMaxLinkBytes = 4096;

struct LinkHosts {
  std::vector<std::string> exact;     // lower-case host names
  std::vector<std::string> suffixes;  // ".domain": admits every subdomain
  std::string repository_host;        // admitted only under repository_prefix
  std::string repository_prefix;      // "/owner/name/"

  bool admits(const base::Url& url) const;
  // The platforms' pages, short links and creator centres, Feishu and Lark,
  // the packager's web site and cloud API host, and the release repository.
  static const LinkHosts& builtin();
};

// Checks a link and returns it parsed; fails with the first check's message.
base::Url external_link(std::string_view url, const LinkHosts& hosts = LinkHosts::builtin());

// Checks a link and starts the opener with its normalised form; returns
// without waiting for the browser. Touches no database.
void open_url(platform::Opener& opener, std::string_view url);

}  // namespace app
