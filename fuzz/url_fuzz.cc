// libFuzzer target over the URL parser. The first byte is the length of a
// base URL that follows it (0: no base); the rest is the input. Besides
// surviving any input, a parsed URL must keep what the parser promises:
//   - its serialisation is printable ASCII,
//   - parsing the serialisation again (with or without the base) gives the
//     same URL, field by field, and the same serialisation,
//   - a tuple origin parses back to itself,
//   - the query's form pairs survive form_serialize and parse back equal,
//   - percent_encode_component is undone by percent_decode.
// A broken promise prints both sides and aborts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.h"
#include "base/url.h"

namespace {

[[noreturn]] void broken(const char* promise, std::string_view a, std::string_view b) {
  std::fprintf(stderr, "url_fuzz: %s\n  first:  \"%.*s\"\n  second: \"%.*s\"\n", promise, static_cast<int>(a.size()),
               a.data(), static_cast<int>(b.size()), b.data());
  std::abort();
}

bool same(const base::Url& a, const base::Url& b) {
  return a.scheme == b.scheme && a.username == b.username && a.password == b.password && a.host == b.host &&
         a.port == b.port && a.path == b.path && a.query == b.query && a.fragment == b.fragment &&
         a.host_kind == b.host_kind;
}

void check_reparse(const base::Url& url, const base::Url* base) {
  const std::string href = url.href();
  for (unsigned char c : href) {
    if (c < 0x20 || c > 0x7E) broken("serialisation is not printable ASCII", href, "");
  }
  auto again = base::parse_url(href);
  if (!again) broken("serialisation does not parse", href, "");
  if (!same(url, *again) || again->href() != href) broken("serialisation parses differently", href, again->href());
  if (base) {
    auto against_base = base::parse_url(href, base);
    if (!against_base || !same(url, *against_base)) broken("serialisation depends on the base", href, base->href());
  }

  const std::string origin = url.origin();
  if (origin != "null") {
    auto parsed = base::parse_url(origin);
    if (!parsed || parsed->origin() != origin) broken("origin does not parse to itself", origin, href);
  }

  const auto pairs = base::form_pairs(url.query.value_or(""));
  const std::string form = base::form_serialize(pairs);
  if (base::form_pairs(form) != pairs) broken("form pairs change through serialisation", url.query.value_or(""), form);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t base_size = std::min<std::size_t>(data[0], size - 1);
  const std::string_view base_text(reinterpret_cast<const char*>(data) + 1, base_size);
  const std::string_view input(reinterpret_cast<const char*>(data) + 1 + base_size, size - 1 - base_size);

  std::optional<base::Url> base;
  if (base_size > 0) {
    base = base::parse_url(base_text);
    if (!base) return 0;
    check_reparse(*base, nullptr);
  }
  if (auto url = base::parse_url(input, base ? &*base : nullptr)) check_reparse(*url, base ? &*base : nullptr);

  if (base::valid_utf8(input)) {
    const std::string encoded = base::percent_encode_component(input);
    if (base::percent_decode(encoded) != input) broken("percent_decode does not undo the encoding", input, encoded);
  }
  return 0;
}
