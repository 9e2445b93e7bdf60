#include "http/curl_library.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <mutex>

namespace sw {
namespace {

// The soname of the libcurl the program was built against (Debian's libcurl4 package).
constexpr const char* kSoname = "libcurl.so.4";

Result<CurlLibrary> load() {
  // Local: libcurl's symbols (and those of the libraries it loads) must not resolve anyone else's.
  void* h = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) return fail(fmt::format("cannot load libcurl: {}", dlerror()));
  std::string missing;
  auto sym = [&](auto& fn, const char* name) {
    void* p = dlsym(h, name);
    if (p == nullptr && missing.empty()) missing = name;
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(p);
  };
  CurlLibrary c{};
  sym(c.easy_init, "curl_easy_init");
  sym(c.easy_reset, "curl_easy_reset");
  sym(c.easy_setopt, "curl_easy_setopt");
  sym(c.easy_perform, "curl_easy_perform");
  sym(c.easy_getinfo, "curl_easy_getinfo");
  sym(c.easy_strerror, "curl_easy_strerror");
  sym(c.easy_cleanup, "curl_easy_cleanup");
  sym(c.slist_append, "curl_slist_append");
  sym(c.slist_free_all, "curl_slist_free_all");
  sym(c.url, "curl_url");
  sym(c.url_set, "curl_url_set");
  sym(c.url_get, "curl_url_get");
  sym(c.url_strerror, "curl_url_strerror");
  sym(c.url_cleanup, "curl_url_cleanup");
  sym(c.free, "curl_free");
  decltype(&curl_global_init) globalInit = nullptr;
  sym(globalInit, "curl_global_init");
  // The library stays loaded for the rest of the process: handles may live until exit.
  if (!missing.empty()) return fail(fmt::format("cannot load libcurl: {} lacks {}", kSoname, missing));
  if (CURLcode rc = globalInit(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
    return fail(fmt::format("cannot load libcurl: initialisation failed: {}", c.easy_strerror(rc)));
  return c;
}

}  // namespace

Result<const CurlLibrary*> curlLibrary() {
  static std::once_flag once;
  static Result<CurlLibrary> lib = fail("cannot load libcurl: not tried");
  std::call_once(once, [] { lib = load(); });
  if (!lib) return fail(lib.error());
  return &*lib;
}

}  // namespace sw
