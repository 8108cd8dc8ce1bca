// libcurl's entry points, loaded the first time an exchange needs them.
//
// libcurl brings some thirty libraries of its own (TLS, Kerberos, LDAP, SSH
// ...). Most runs of the program, and most single operations of the
// headless runner, never make an HTTPS exchange, so they are spared loading
// and relocating them at every start.
#pragma once

#include <curl/curl.h>

namespace base {

struct CurlApi {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_url) url;
  decltype(&curl_url_cleanup) url_cleanup;
  decltype(&curl_url_get) url_get;
  decltype(&curl_url_set) url_set;
  decltype(&curl_free) free;
};

// The loaded library, initialised once; fails "HTTP client unavailable"
// when it cannot be loaded.
const CurlApi& curl_api();

}  // namespace base
