/*
 * Answers requests for the application's own pages from a table of brotli-compressed assets.
 * resolve_app_request turns the request path into a list of keys, takes the first one the table
 * holds, and returns its decompressed bytes with a content type. For an HTML page it also merges
 * the script digests of the table into the content security policy. Nothing is cached, so each hit
 * is decompressed again.
 */
#include "asset_table.h"

#include <brotli/decode.h>

#include <stdexcept>

#include "base/text.h"
#include "base/url.h"

namespace shell {

namespace {

// Drains the decoder through a fixed buffer, since the decompressed size is not known beforehand.
// All input is offered at once, so a request for more input means a truncated stream; it ends the
// loop and is thrown as an error, like corrupt data.
std::string brotli_decompress(std::string_view compressed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) throw std::bad_alloc();
  std::string out;
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
  std::size_t avail_in = compressed.size();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t buffer[64 * 1024];
    std::uint8_t* next_out = buffer;
    std::size_t avail_out = sizeof buffer;
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buffer), next_out - buffer);
  }
  // Must precede the throw below, or the decoder state would leak.
  BrotliDecoderDestroyInstance(state);
  // The table is made by the build; a broken stream is a defect of the program.
  if (result != BROTLI_DECODER_RESULT_SUCCESS) throw std::logic_error("embedded asset is not a complete brotli stream");
  return out;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Keys match exactly and start with a slash, as candidate_keys builds them. An absent key is an
// ordinary result; a damaged entry throws.
std::optional<std::string> EmbeddedAssetTable::get(std::string_view key) const {
  auto it = entries.find(std::string(key));
  if (it == entries.end()) return std::nullopt;
  return brotli_decompress(it->second);
}

// Global digests come first, then those of the page, if it has any. Duplicates are not removed
// here.
std::vector<std::string> EmbeddedAssetTable::digests_for(std::string_view page_key) const {
  std::vector<std::string> out = global_digests;
  if (auto it = page_digests.find(std::string(page_key)); it != page_digests.end())
    out.insert(out.end(), it->second.begin(), it->second.end());
  return out;
}

std::string percent_decode_lossy(std::string_view path) {
  std::string bytes = base::percent_decode(path);
  if (base::valid_utf8(bytes)) return bytes;
  std::string text;
  // next_code_point moves `pos` forward itself, which is what ends this loop.
  for (std::size_t pos = 0; pos < bytes.size();) base::append_utf8(text, base::next_code_point(bytes, pos));
  return text;
}

// Most specific key first: "/docs/" gives "/docs", "/docs.html", "/docs/index.html" and
// "/index.html". The last entry makes an unknown path show the start page, so routes handled
// inside the page still load. The trailing slash goes before decoding, so an encoded one stays in
// the name.
std::vector<std::string> candidate_keys(std::string_view request_path) {
  std::string_view path = request_path;
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string name = percent_decode_lossy(path);
  if (!name.empty() && name.front() == '/') name.erase(0, 1);
  if (name.empty()) name = "index.html";
  return {"/" + name, "/" + name + ".html", "/" + name + "/index.html", "/index.html"};
}

// Keeps the other directives in order and extends script-src: "script-src blob:" with digest
// 'sha256-A' becomes "script-src blob: 'self' 'sha256-A'". Without a script-src one is appended,
// because browsers would otherwise judge scripts by default-src, which lacks the digests.
std::string compose_policy(std::string_view policy, const std::vector<std::string>& script_digests) {
  std::vector<std::string> directives;
  bool has_script_src = false;
  std::size_t start = 0;
  // The <= is harmless for a policy ending in ';': the last piece is then empty and skipped. After
  // the final piece, `start` is size + 1, which ends the loop.
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view directive = trim_ascii(policy.substr(start, end - start));
    start = end + 1;
    if (directive.empty()) continue;
    std::string text(directive);
    std::string_view name = directive.substr(0, directive.find_first_of(" \t"));
    if (name == "script-src") {
      has_script_src = true;
      // Sources as written, then 'self' if missing, then each new digest.
      std::vector<std::string> sources;
      std::string_view rest = directive.substr(name.size());
      while (!(rest = trim_ascii(rest)).empty()) {
        std::size_t sp = rest.find_first_of(" \t");
        sources.emplace_back(rest.substr(0, sp));
        rest = sp == std::string_view::npos ? std::string_view{} : rest.substr(sp);
      }
      auto add = [&](const std::string& source) {
        for (const auto& s : sources)
          if (s == source) return;
        sources.push_back(source);
      };
      add("'self'");
      for (const auto& digest : script_digests) add(digest);
      text = "script-src";
      for (const auto& s : sources) text += " " + s;
    }
    directives.push_back(std::move(text));
  }
  if (!has_script_src) {
    std::string text = "script-src 'self'";
    for (const auto& digest : script_digests) text += " " + digest;
    directives.push_back(std::move(text));
  }
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d;
  }
  return out;
}

// Each suffix has its only dot in front, so no key can match two entries and their order is free.
// Letter case counts here.
std::string content_type_for(std::string_view key) {
  struct Kind {
    std::string_view suffix, type;
  };
  static constexpr Kind kinds[] = {
      {".html", "text/html"},      {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"},        {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},       {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},     {".ico", "image/x-icon"},    {".woff2", "font/woff2"},
      {".woff", "font/woff"},      {".txt", "text/plain"},      {".wasm", "application/wasm"},
  };
  for (const auto& k : kinds)
    if (key.ends_with(k.suffix)) return std::string(k.type);
  return "application/octet-stream";
}

AppResponse resolve_app_request(const EmbeddedAssetTable& table, std::string_view policy,
                                std::string_view request_path) {
  for (const auto& key : candidate_keys(request_path)) {
    auto bytes = table.get(key);
    if (!bytes) continue;
    AppResponse response{key, std::move(*bytes), content_type_for(key), std::nullopt};
    // Decided by the key that was found, not the path asked for: "/missing.png" that falls back to
    // "/index.html" is sent as a page, with a policy.
    if (key.ends_with(".html")) response.policy = compose_policy(policy, table.digests_for(key));
    return response;
  }
  // A table without "/index.html" is a defect of the build.
  throw std::logic_error("embedded assets lack /index.html");
}

}  // namespace shell
