/*
 * Asks a releases endpoint for its newest release and reports whether that beats the running
 * version. Control runs from check() to check_url(), which makes one GET and returns the raw body,
 * then to update_info(), which parses the body, compares versions and puts the page link through
 * valid_download_url(). Failures travel up as base::Failure; just the one for a refused page link
 * is caught here, and it becomes a null downloadUrl.
 */
#include "update/check.h"

#include "base/config.h"
#include "base/curl_easy.h"
#include "base/error.h"
#include "base/semver.h"
#include "base/text.h"

namespace update {
namespace {

// Counted inside the total below: a connection that takes 5 s leaves 5 s for the rest.
constexpr long kConnectTimeoutMs = 6000;
constexpr long kTotalTimeoutMs = 10000;
constexpr const char* kAccept = "Accept: application/vnd.github+json";
constexpr const char* kManifestTooLarge = "更新清单过大";

std::string host_of(const std::string& origin) {
  auto url = base::parse_url(origin);
  return url && url->host ? *url->host : std::string();
}

std::string repository() { return config::text("/packager/releaseRepository"); }

struct Exchange {
  explicit Exchange(const base::CurlEasy& handle) : curl(handle) {}

  // Headers come before the body, so the status is already known at the first piece. Keeping it in
  // refused_status lets check_url() report that number rather than the client's text for a
  // broken-off transfer.
  bool body(std::string_view piece) {
    const long status = curl.status();
    if (status < 200 || status > 299) {
      refused_status = status;
      return false;  // the body of a refused answer is of no use
    }
    return manifest.body(piece);
  }

  // A reference: the handle must outlive the Exchange, so check_url() declares it first.
  const base::CurlEasy& curl;
  base::BodyBuffer manifest{kMaxManifestBytes};
  long refused_status = 0;  // a status outside 200-299, seen before its body
};

[[noreturn]] void fail_status(long status) {
  base::fail("检查更新失败（状态 " + std::to_string(status) + "）");
}

// Trimmed, every leading "v" or "V" removed, then strict.
base::SemVer parse_version(std::string_view text) {
  std::string_view v = base::trim(text);
  while (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
  auto parsed = base::SemVer::parse(v);
  if (!parsed) base::fail("Invalid version: " + std::string(text));
  return *parsed;
}

// Major 1, minor 2, patch 3 with pre {"rc", "1"} and build {"7"} gives "1.2.3-rc.1+7".
std::string canonical(const base::SemVer& v) {
  auto join = [](const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : ".") + p;
    return out;
  };
  std::string out = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  if (!v.pre.empty()) out += "-" + join(v.pre);
  if (!v.build.empty()) out += "+" + join(v.build);
  return out;
}

// The first of two keys that holds a JSON text.
const base::Json* text_of(const base::Json& manifest, const char* first, const char* fallback) {
  if (!manifest.is_object()) return nullptr;
  for (const char* key : {first, fallback}) {
    auto it = manifest.find(key);
    // A value of another type counts as absent: {"tag_name":5,"version":"1.2.0"} yields "1.2.0".
    // The pointer leads into `manifest`, which must outlive it.
    if (it != manifest.end() && it->is_string()) return &*it;
  }
  return nullptr;
}

}  // namespace

bool DownloadHosts::admits(const base::Url& url) const {
  if (!url.host) return false;
  std::string host = base::ascii_lower(*url.host);
  for (const auto& entry : exact)
    if (host == entry) return true;
  // The prefix ends in a slash, so "/owner/name/" admits "/owner/name/releases" but not
  // "/owner/name2/releases". Without a configured host this branch admits nothing.
  return !repository_host.empty() && host == repository_host && url.path.starts_with(repository_prefix);
}

const DownloadHosts& DownloadHosts::builtin() {
  // Built on the first call and kept, so later configuration changes do not reach it.
  static const DownloadHosts hosts = [] {
    DownloadHosts h;
    for (const char* key : {"/packager/webSite", "/packager/cloudApiOrigin"}) {
      std::string host = host_of(config::text(key));
      if (!host.empty()) h.exact.push_back(host);
    }
    h.repository_host = config::text("/packager/releaseSiteHost");
    h.repository_prefix = "/" + repository() + "/";
    return h;
  }();
  return hosts;
}

std::string endpoint() {
  return config::text("/packager/releasesApiOrigin") + "/repos/" + repository() + "/releases/latest";
}

std::string check_url(std::string_view url, std::string_view version, const Trust& trust) {
  // libcurl keeps a pointer to the header list instead of copying it, so the list must last until
  // perform() is done.
  base::CurlList headers;
  headers.append(kAccept);
  base::CurlEasy curl;
  // A string_view need not end in NUL, which c_str() needs.
  const std::string target(url);
  const std::string agent = "Marrowlake/" + std::string(version);

  curl.set(CURLOPT_URL, target.c_str());
  curl.set(CURLOPT_HTTPGET, 1L);
  if (trust.ca_pem) curl.trust_only(*trust.ca_pem);
  curl.set(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl.set(CURLOPT_TIMEOUT_MS, kTotalTimeoutMs);
  curl.set(CURLOPT_USERAGENT, agent.c_str());
  curl.set(CURLOPT_HTTPHEADER, headers.get());

  Exchange ex(curl);
  curl.on_body(ex);

  const CURLcode rc = curl.perform();
  // The specific causes go before `rc`, since stopping the body early can also make perform()
  // fail, with a less useful text.
  if (ex.refused_status) fail_status(ex.refused_status);
  if (ex.manifest.too_large) base::fail(kManifestTooLarge);
  if (rc != CURLE_OK) base::fail(curl.describe(rc));
  const long status = curl.status();
  // Catches a refused answer without a body, such as an empty 304: body() never ran, so
  // refused_status is still 0.
  if (status < 200 || status > 299) fail_status(status);
  // A member is not moved implicitly on return; without std::move the bytes would be copied.
  return std::move(ex.manifest.bytes);
}

base::Json update_info(std::string_view body, std::string_view current_version, const DownloadHosts& hosts) {
  base::Json manifest = base::parse_json(body);
  const base::Json* latest_text = text_of(manifest, "tag_name", "version");
  if (!latest_text) base::fail("更新清单缺少版本号");
  base::SemVer current = parse_version(current_version);
  base::SemVer latest = parse_version(latest_text->get_ref<const std::string&>());

  base::Json download = nullptr;
  if (const base::Json* page = text_of(manifest, "html_url", "downloadUrl")) {
    try {
      // Offers the parsed URL written out again, so the link handed on is the one that was
      // checked.
      download = valid_download_url(page->get_ref<const std::string&>(), hosts).href();
    } catch (const base::Failure&) {
      // A page the program would not open is simply not offered.
    }
  }
  const base::Json* notes = text_of(manifest, "body", "notes");
  // Missing notes become an empty text, not null. The view points into `manifest` and is copied
  // before that goes.
  std::string_view notes_text = notes ? std::string_view(notes->get_ref<const std::string&>()) : std::string_view();

  // An equal or older release gives hasUpdate false: latest 1.2.0 against current 1.3.0, for
  // example.
  return {{"currentVersion", canonical(current)},
          {"latestVersion", canonical(latest)},
          {"hasUpdate", base::compare(latest, current) > 0},
          {"notes", std::string(base::cut_code_points(notes_text, kMaxNotes))},
          {"downloadUrl", download}};
}

base::Json check() { return check(endpoint(), Trust{}, DownloadHosts::builtin()); }

base::Json check(std::string_view endpoint_url, const Trust& trust, const DownloadHosts& hosts) {
  return update_info(check_url(endpoint_url, config::kAppVersion, trust), config::kAppVersion, hosts);
}

base::Url valid_download_url(std::string_view url, const DownloadHosts& hosts) {
  base::Url parsed = base::parse_url_or_fail(base::trim(url));
  if (!parsed.host || parsed.host->empty()) base::fail("无效下载域名");
  if (parsed.scheme != "https" || !parsed.username.empty() || !parsed.password.empty() || parsed.port)
    base::fail("下载链接必须为标准 HTTPS");
  if (!hosts.admits(parsed)) base::fail("未授权的更新下载域名");
  return parsed;
}

}  // namespace update
