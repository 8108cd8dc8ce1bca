#include "base/curl_easy.h"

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
    curl_api().easy_cleanup(curl_);
    throw;
  }
}

CurlEasy::~CurlEasy() { curl_api().easy_cleanup(curl_); }

void CurlEasy::trust_only(std::string_view ca_pem) {
  curl_blob blob{const_cast<char*>(ca_pem.data()), ca_pem.size(), CURL_BLOB_COPY};
  set(CURLOPT_CAINFO_BLOB, &blob);
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
}

long CurlEasy::status() const {
  long status = 0;
  curl_api().easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

std::string CurlEasy::describe(CURLcode rc) const {
  return error_[0] ? std::string(error_) : std::string(curl_api().easy_strerror(rc));
}

void CurlList::append(const std::string& text) {
  curl_slist* longer = curl_api().slist_append(head_, text.c_str());
  if (!longer) fail("HTTP client unavailable");
  head_ = longer;
}

}  // namespace base
