// The update check: asks the releases API for the latest release of the
// release repository and compares it with the program's own version. Nothing
// is downloaded or installed; a download page is only offered, and only on
// the hosts the program ships with.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/url.h"

namespace update {

inline constexpr std::size_t kMaxManifestBytes = 65536;
inline constexpr std::size_t kMaxNotes = 800;  // code points

// Where release pages may be opened from: exact hosts, and the code-hosting
// site only under the release repository's path.
struct DownloadHosts {
  std::vector<std::string> exact;  // lower-case host names
  std::string repository_host;     // the code-hosting site
  std::string repository_prefix;   // "/owner/name/"

  bool admits(const base::Url& url) const;
  // The packager's web site and cloud API host, and the release repository.
  static const DownloadHosts& builtin();
};

// The releases endpoint of the built-in release repository.
std::string endpoint();

// Certificates the client trusts. The program always uses the system's;
// tests pass the certificate authority of their loopback double.
struct Trust {
  std::optional<std::string> ca_pem;
};

// One HTTPS GET of `url` without proxy or redirects (6 s to connect, 10 s in
// all) with the User-Agent "Marrowlake/" + version; the body, at most
// kMaxManifestBytes. Fails with the client's error text, with
// "检查更新失败（状态 N）" for a status outside 200-299 and with "更新清单过大"
// for a larger body.
std::string check_url(std::string_view url, std::string_view version, const Trust& trust = {});

// The UpdateInfo for a release manifest body, against the current version.
base::Json update_info(std::string_view body, std::string_view current_version,
                       const DownloadHosts& hosts = DownloadHosts::builtin());

// The operation checkUpdate: the built-in endpoint and the program's version.
base::Json check();
// The same against another endpoint and trust (tests).
base::Json check(std::string_view endpoint_url, const Trust& trust, const DownloadHosts& hosts);

// A download page the program may open: an https URL with a host on the
// list, no credentials and no port. Returns the parsed URL.
base::Url valid_download_url(std::string_view url, const DownloadHosts& hosts = DownloadHosts::builtin());

}  // namespace update
