// libcurl, loaded when the first request is made: the commands that never speak HTTP (`version`,
// `--help`, `init`, ...) do not pay for loading it and the two dozen libraries it brings along.
#pragma once

#include <curl/curl.h>

#include "base/error.h"

namespace sw {

// The few libcurl functions the HTTP client calls, typed from libcurl's own header.
struct CurlLibrary {
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_reset) easy_reset;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
  decltype(&curl_url) url;
  decltype(&curl_url_set) url_set;
  decltype(&curl_url_get) url_get;
  decltype(&curl_url_strerror) url_strerror;
  decltype(&curl_url_cleanup) url_cleanup;
  decltype(&curl_free) free;
};

// The library, loaded and globally initialised once per process; or "cannot load libcurl: <reason>".
Result<const CurlLibrary*> curlLibrary();

}  // namespace sw
