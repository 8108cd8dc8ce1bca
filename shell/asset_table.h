// The built web interface, compiled into the program: each file of the
// built folder brotli-compressed under its path key ("/index.html"), the
// digests of its script modules, and how the application protocol answers a
// request path from it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct EmbeddedAssetTable {
  // Path key -> one complete brotli stream of the file's bytes.
  std::map<std::string, std::string_view> entries;
  // "'sha256-<base64>'" of every script module, added to every page's policy.
  std::vector<std::string> global_digests;
  // Page key -> digests of scripts written inside that page (none here).
  std::map<std::string, std::vector<std::string>> page_digests;

  // The file's bytes, decompressed anew on every call; nothing when absent.
  std::optional<std::string> get(std::string_view key) const;
  // The every-page digests followed by the page's own.
  std::vector<std::string> digests_for(std::string_view page_key) const;
};

// What the application protocol sends for one request.
struct AppResponse {
  std::string key;           // the entry that answered
  std::string bytes;         // decompressed
  std::string content_type;  // by the key's extension
  std::optional<std::string> policy;  // Content-Security-Policy, for ".html" answers
};

// Percent-decodes a request path; byte sequences that are not valid UTF-8
// become U+FFFD.
std::string percent_decode_lossy(std::string_view path);

// The key lookup order for a request path: the path without one trailing
// "/", decoded, without one leading "/" ("index.html" when empty); then that
// name as a key, with ".html", with "/index.html", and finally "/index.html".
std::vector<std::string> candidate_keys(std::string_view request_path);

// The policy text with the page's script digests added to script-src (and
// 'self' when script-src lacks it).
std::string compose_policy(std::string_view policy, const std::vector<std::string>& script_digests);

// Answers a request path of the application protocol. The last candidate
// always exists in a built table, so this answers with the host page at worst.
AppResponse resolve_app_request(const EmbeddedAssetTable& table, std::string_view policy,
                                std::string_view request_path);

std::string content_type_for(std::string_view key);

}  // namespace shell
