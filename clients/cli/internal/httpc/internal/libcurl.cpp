/*
 * Fills a table of function pointers from the shared library by symbol name, then runs libcurl's
 * global initialisation through that table; LoadLibcurl keeps the outcome in a static and hands
 * out a pointer into it.
 */
#include "httpc/internal/libcurl.h"

#include <dlfcn.h>

#include <string>
#include <type_traits>

namespace kavro::httpc::internal {

namespace {

base::Result<Libcurl> Open() {
  const std::string what = std::string("cannot load ") + kLibcurlSoname +
                           ", which HTTP needs (is libcurl 4 installed?): ";
  // Kept open once usable: the table stays valid for the rest of the process.
  void* lib = dlopen(kLibcurlSoname, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) return base::Fail(what + dlerror());
  Libcurl curl;
  std::string missing;
  // After the first failed lookup the remaining calls return at once, so the error names that
  // symbol.
  auto bind = [&](auto& slot, const char* symbol) {
    if (!missing.empty()) return;
    void* address = dlsym(lib, symbol);
    if (address == nullptr) {
      missing = std::string("no function ") + symbol + " in " + kLibcurlSoname;
      return;
    }
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(address);
  };
#define KAVRO_LIBCURL_BIND(name) bind(curl.name, "curl_" #name);
  KAVRO_LIBCURL_FUNCTIONS(KAVRO_LIBCURL_BIND)
#undef KAVRO_LIBCURL_BIND
  if (!missing.empty()) {
    dlclose(lib);
    return base::Fail(what + missing);
  }
  // Must follow the check above: global_init is itself a looked-up slot and would be null if its
  // lookup failed.
  if (const CURLcode rc = curl.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return base::Fail(what + curl.easy_strerror(rc));
  }
  return curl;
}

}  // namespace

base::Result<const Libcurl*> LoadLibcurl() {
  // Concurrent first callers wait here for one Open.
  static const base::Result<Libcurl> loaded = Open();
  if (!loaded) return base::Fail(loaded.error());
  return &*loaded;
}

}  // namespace kavro::httpc::internal
