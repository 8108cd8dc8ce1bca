/*
 * Sets up a libcurl handle with fixed restrictions, reads its status and turns a failed transfer
 * into a message. A caller adds options and sinks, calls perform, then passes a failing code to
 * describe while the handle still lives, since the message draws on its error buffer and effective
 * URL.
 */
#include "base/curl_easy.h"

#include <optional>

#include "base/config.h"
#include "base/url.h"

namespace base {

CurlEasy::CurlEasy() {
  curl_ = curl_api().easy_init();
  if (!curl_) fail("HTTP client unavailable");
  try {
    set(CURLOPT_ERRORBUFFER, error_);
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOPROXY, "*");
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_NOSIGNAL, 1L);
  } catch (...) {
    // The destructor does not run for an object whose constructor threw, so the handle has to be
    // freed here.
    curl_api().easy_cleanup(curl_);
    throw;
  }
}

CurlEasy::~CurlEasy() { curl_api().easy_cleanup(curl_); }

void CurlEasy::trust_only(std::string_view ca_pem) {
  // CURL_BLOB_COPY makes libcurl keep its own copy, so ca_pem may go away after this call.
  curl_blob blob{const_cast<char*>(ca_pem.data()), ca_pem.size(), CURL_BLOB_COPY};
  set(CURLOPT_CAINFO_BLOB, &blob);
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
}

long CurlEasy::status() const {
  long status = 0;
  curl_api().easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

namespace {

// The kind of a failure of the network, as "networkFailures" names it; null
// for any other failure.
const char* network_kind(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "resolve";
    case CURLE_COULDNT_CONNECT:
      return "connect";
    case CURLE_OPERATION_TIMEDOUT:
      return "timedOut";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return "tls";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_QUIC_CONNECT_ERROR:
      return "lost";
    // A sink that answers false ends the exchange with CURLE_WRITE_ERROR, which lands here and is
    // not reported as a network failure.
    default:
      return nullptr;
  }
}

}  // namespace

std::string CurlEasy::describe(CURLcode rc) const {
  if (const char* kind = network_kind(rc)) {
    // CURLE_OPERATION_TIMEDOUT, for example, looks up /networkFailures/timedOut; if that text is
    // absent, only ": " and the host remain.
    std::string text = config::text((std::string("/networkFailures/") + kind).c_str());
    char* effective = nullptr;
    curl_api().easy_getinfo(curl_, CURLINFO_EFFECTIVE_URL, &effective);
    std::optional<Url> url = effective ? parse_url(effective) : std::nullopt;
    if (url && url->host) text += ": " + *url->host;
    return text;
  }
  return error_[0] ? std::string(error_) : std::string(curl_api().easy_strerror(rc));
}

void CurlList::append(const std::string& text) {
  curl_slist* longer = curl_api().slist_append(head_, text.c_str());
  // A failed append returns null and leaves the old list intact, so head_ is replaced only after
  // this check; otherwise the earlier entries would leak.
  if (!longer) fail("HTTP client unavailable");
  head_ = longer;
}

}  // namespace base
