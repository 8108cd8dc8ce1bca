// libFuzzer target over what the bridge reads from outside: request heads and
// bodies, capture envelopes and media stream headers. The first byte picks
// which; the rest is the input. Only base::Failure is an expected outcome:
// anything else, like any sanitizer report, stops the run.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "bridge/capture.h"
#include "bridge/http.h"
#include "bridge/stream.h"

namespace {

const std::shared_ptr<const base::Json>& manifest() {
  static const auto rules = [] {
    std::ifstream in(MARROWLAKE_RULES_MANIFEST);
    std::string text{std::istreambuf_iterator<char>(in), {}};
    return std::make_shared<const base::Json>(base::parse_json(text));
  }();
  return rules;
}

// Runs f; a Failure is fine, anything else is a bug.
template <typename F>
void expect_only_failures(F&& f) {
  try {
    f();
  } catch (const base::Failure&) {
  } catch (...) {
    std::abort();
  }
}

class MemoryTransport : public bridge::Transport {
 public:
  explicit MemoryTransport(std::string_view input) : input_(input) {}
  std::size_t read_some(char* data, std::size_t size, boost::system::error_code& ec) override {
    ec = {};
    // Small pieces, so every split of the head and body is tried.
    std::size_t n = std::min({size, input_.size(), std::size_t{61}});
    std::copy_n(input_.data(), n, data);
    input_.remove_prefix(n);
    return n;
  }
  std::size_t write_some(const char*, std::size_t size, boost::system::error_code& ec) override {
    ec = {};
    return size;
  }

 private:
  std::string_view input_;
};

void check_envelope_text(std::string_view text) {
  expect_only_failures([&] {
    base::Json envelope = base::parse_json(text);
    bridge::check_capture(envelope, [] { return manifest(); });
  });
}

void stream_headers(const bridge::Request& request) {
  expect_only_failures([&] { bridge::read_stream_headers(request); });
  expect_only_failures([&] { bridge::work_title(request); });
}

// A request as the workers would receive it, through the real parser.
void request(std::string_view input) {
  MemoryTransport transport(input);
  bridge::handle_connection(transport, [](bridge::Request& r) -> base::Json {
    expect_only_failures([&] {
      for (const char* name : {"Host", "Origin", "X-Bridge-Token", "X-Capture-Id", "X-Platform"}) {
        bridge::header(r, name);
      }
    });
    stream_headers(r);
    std::string body;
    expect_only_failures([&] { body = bridge::read_body(r, 1 << 16, "too large"); });
    check_envelope_text(body);
    return base::Json::object();
  });
}

// "Name: value" lines straight into a request's header list.
void header_lines(std::string_view input) {
  bridge::Request r;
  while (!input.empty()) {
    auto end = input.find('\n');
    std::string_view line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      expect_only_failures([&] { bridge::read_media_index(line); });
      continue;
    }
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 1)));
  }
  stream_headers(r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      request(input);
      break;
    case 1:
      check_envelope_text(input);
      break;
    default:
      header_lines(input);
      break;
  }
  return 0;
}
