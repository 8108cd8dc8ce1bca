// One libcurl handle for one HTTPS exchange, with what every client of the
// program keeps on whatever it asks for: https only, no proxy (whatever the
// environment says), certificates and host names checked, redirects never
// followed by the client (a caller that follows them does so by hand and
// checks each target), no signals, and the client's own text for a failed
// exchange. Pinning, limits, time-outs and headers stay with each caller.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/curl_api.h"
#include "base/error.h"

namespace base {

class CurlEasy {
 public:
  // Fails "HTTP client unavailable" when no handle can be had.
  CurlEasy();
  ~CurlEasy();
  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;

  CURL* get() const { return curl_; }

  // Sets one more option; fails with the client's text when it refuses it.
  template <typename T>
  void set(CURLoption option, T value) {
    const CurlApi& api = curl_api();
    if (CURLcode rc = api.easy_setopt(curl_, option, value); rc != CURLE_OK) fail(api.easy_strerror(rc));
  }

  // Trusts the certificate authorities in `ca_pem` (PEM text) instead of the
  // system's. Only tests hand one in, for their loopback doubles.
  void trust_only(std::string_view ca_pem);

  // Hands each header line (`sink.header(line)`) or piece of the body
  // (`sink.body(piece)`) to `sink`; a false answer stops the exchange.
  template <typename Sink>
  void on_header(Sink& sink) {
    set(CURLOPT_HEADERFUNCTION, &CurlEasy::header_to<Sink>);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&sink));
  }
  template <typename Sink>
  void on_body(Sink& sink) {
    set(CURLOPT_WRITEFUNCTION, &CurlEasy::body_to<Sink>);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&sink));
  }

  CURLcode perform() { return curl_api().easy_perform(curl_); }
  // The status of the last response head received (0 before any).
  long status() const;
  // The client's description of a failed exchange. A failure of the network
  // itself (the host name not resolved, no connection, the time limit, the
  // TLS handshake or certificate, the connection lost) is named by its kind
  // in the shared words of "networkFailures", then ": " and the host, and
  // nothing else, so no stray number in the client's text can be read as an
  // HTTP status; any other failure keeps the client's own text.
  std::string describe(CURLcode rc) const;

 private:
  template <typename Sink>
  static std::size_t header_to(char* data, std::size_t size, std::size_t count, void* sink) {
    return static_cast<Sink*>(sink)->header(std::string_view(data, size * count)) ? size * count : 0;
  }
  template <typename Sink>
  static std::size_t body_to(char* data, std::size_t size, std::size_t count, void* sink) {
    return static_cast<Sink*>(sink)->body(std::string_view(data, size * count)) ? size * count : 0;
  }

  CURL* curl_ = nullptr;
  char error_[CURL_ERROR_SIZE] = {};
};

// Texts handed to the client as a list (headers, resolve entries). Declare
// it before the handle that uses it, so it outlives the handle.
class CurlList {
 public:
  CurlList() = default;
  ~CurlList() {
    if (head_) curl_api().slist_free_all(head_);
  }
  CurlList(const CurlList&) = delete;
  CurlList& operator=(const CurlList&) = delete;

  // Fails "HTTP client unavailable" when the entry cannot be added.
  void append(const std::string& text);
  curl_slist* get() const { return head_; }
  bool empty() const { return head_ == nullptr; }

 private:
  curl_slist* head_ = nullptr;
};

// A body kept in memory, at most `limit` bytes; a longer one stops the
// exchange and is marked too large. A sink for CurlEasy::on_body.
struct BodyBuffer {
  explicit BodyBuffer(std::size_t max) : limit(max) {}

  bool body(std::string_view piece) {
    if (piece.size() > limit - bytes.size()) {
      too_large = true;
      return false;
    }
    bytes.append(piece);
    return true;
  }

  std::size_t limit;
  std::string bytes;
  bool too_large = false;
};

}  // namespace base
