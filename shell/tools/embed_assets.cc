// Build step: turns a built web folder into C++ source for the program.
//
//   embed_assets [--allow-inline-script] OUT.cc FUNCTION DIR
//
// Every file under DIR becomes one entry keyed by its "/"-path, stored as one
// brotli stream; the SHA-256 digest of every script file goes into the list
// that every page's policy carries. The build fails when a page has a script
// written inside it (an inline script or event-handler attribute): the
// page's policy would block it, so the interface would break silently.
// (Only the window self-test, whose page checks that such a script is
// blocked, passes --allow-inline-script.)
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string compress(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 1024, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    std::cerr << "embed_assets: brotli compression failed\n";
    std::exit(1);
  }
  out.resize(size);
  return out;
}

std::string digest(const std::string& bytes) {
  unsigned char hash[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(hash, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, hash, sizeof hash, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + b64 + "'";
}

// Returns a description of the first script written inside the page, or "".
std::string inline_script_in(const std::string& html) {
  const std::string text = lower(html);
  std::size_t pos = 0;
  while ((pos = text.find('<', pos)) != std::string::npos) {
    std::size_t end = text.find('>', pos);
    if (end == std::string::npos) break;
    std::string tag = text.substr(pos + 1, end - pos - 1);
    std::string name = tag.substr(0, tag.find_first_of(" \t\r\n/"));
    // Attributes: an event handler or a javascript: URL is script too.
    for (std::size_t i = name.size(); i < tag.size(); ++i) {
      bool boundary = std::isspace(static_cast<unsigned char>(tag[i - 1])) || tag[i - 1] == '/';
      if (boundary && tag.compare(i, 2, "on") == 0) {
        std::size_t j = i + 2;
        while (j < tag.size() && std::isalpha(static_cast<unsigned char>(tag[j]))) ++j;
        std::size_t k = j;
        while (k < tag.size() && std::isspace(static_cast<unsigned char>(tag[k]))) ++k;
        if (j > i + 2 && k < tag.size() && tag[k] == '=') return "event-handler attribute in <" + name + ">";
      }
    }
    if (tag.find("javascript:") != std::string::npos) return "javascript: URL in <" + name + ">";
    if (name == "script") {
      if (tag.find("src=") == std::string::npos) return "<script> without src";
      std::size_t close = text.find("</script", end);
      if (close == std::string::npos) return "unclosed <script>";
      for (std::size_t i = end + 1; i < close; ++i)
        if (!std::isspace(static_cast<unsigned char>(text[i]))) return "<script src> with a body";
    }
    pos = end + 1;
  }
  return "";
}

void write_bytes(std::ostream& out, const std::string& bytes) {
  static const char* hex = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    unsigned char c = bytes[i];
    out << "\\x" << hex[c >> 4] << hex[c & 15];
    if (i % 40 == 39) out << "\"\n\"";
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool allow_inline = false;
  if (argc > 1 && std::string(argv[1]) == "--allow-inline-script") {
    allow_inline = true;
    ++argv;
    --argc;
  }
  if (argc != 4) {
    std::cerr << "usage: embed_assets [--allow-inline-script] OUT.cc FUNCTION DIR\n";
    return 2;
  }
  if (sodium_init() < 0) return 1;
  const fs::path out_path = argv[1];
  const std::string function = argv[2];
  const fs::path dir = argv[3];

  std::map<std::string, fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    files["/" + fs::relative(entry.path(), dir).generic_string()] = entry.path();
  }
  if (!files.count("/index.html")) {
    std::cerr << "embed_assets: " << dir << " has no index.html\n";
    return 1;
  }

  std::ostringstream out;
  out << "// Generated by embed_assets from the built web folder; do not edit.\n"
         "#include \"asset_table.h\"\n\nnamespace shell {\n\nnamespace {\n";
  std::vector<std::string> digests;
  int index = 0;
  std::ostringstream table;
  for (const auto& [key, path] : files) {
    std::string bytes = read_file(path);
    if (key.size() > 5 && key.compare(key.size() - 5, 5, ".html") == 0) {
      std::string found = inline_script_in(bytes);
      if (!found.empty() && !allow_inline) {
        std::cerr << "embed_assets: " << path << " has a script written inside it (" << found
                  << "); the page's policy would block it\n";
        return 1;
      }
    }
    if (key.size() > 3 && (key.compare(key.size() - 3, 3, ".js") == 0 || key.compare(key.size() - 4, 4, ".mjs") == 0))
      digests.push_back(digest(bytes));
    std::string stored = compress(bytes);
    out << "constexpr char kEntry" << index << "[] = \"";
    write_bytes(out, stored);
    out << "\";\n";
    table << "  table.entries.emplace(\"" << key << "\", std::string_view(kEntry" << index << ", "
          << stored.size() << "));\n";
    ++index;
  }
  out << "\n}  // namespace\n\nEmbeddedAssetTable " << function << "() {\n  EmbeddedAssetTable table;\n"
      << table.str();
  for (const auto& d : digests) out << "  table.global_digests.push_back(\"" << d << "\");\n";
  out << "  table.page_digests[\"/index.html\"] = {};\n  return table;\n}\n\n}  // namespace shell\n";

  // Rewrite only on change, so an unchanged interface recompiles nothing;
  // the time stamp moves either way, so the step is not run again.
  const std::string text = out.str();
  if (fs::exists(out_path) && read_file(out_path) == text) {
    fs::last_write_time(out_path, fs::file_time_type::clock::now());
  } else {
    std::ofstream file(out_path, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file) {
      std::cerr << "embed_assets: cannot write " << out_path << "\n";
      return 1;
    }
  }
  return 0;
}
