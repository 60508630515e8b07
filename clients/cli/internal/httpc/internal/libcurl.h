// libcurl, opened on first use. The program does not link it: libcurl and the two dozen
// libraries it needs would load with every start of the program, the agent hook's included,
// which never speaks HTTP. The functions the client calls are looked up once into one table.
#pragma once

#include <curl/curl.h>

#include "base/error.h"

namespace kavro::httpc::internal {

// The shared library opened, by its soname.
inline constexpr const char* kLibcurlSoname = "libcurl.so.4";

// Every libcurl function the client calls: adding one to the client is a line here.
// clang-format off
#define KAVRO_LIBCURL_FUNCTIONS(X) \
  X(global_init) \
  X(free) \
  X(easy_init) \
  X(easy_cleanup) \
  X(easy_reset) \
  X(easy_setopt) \
  X(easy_getinfo) \
  X(easy_strerror) \
  X(multi_init) \
  X(multi_cleanup) \
  X(multi_add_handle) \
  X(multi_remove_handle) \
  X(multi_perform) \
  X(multi_poll) \
  X(multi_wakeup) \
  X(multi_info_read) \
  X(multi_strerror) \
  X(slist_append) \
  X(slist_free_all) \
  X(url) \
  X(url_set) \
  X(url_get) \
  X(url_cleanup)
// clang-format on

// The table: the member `easy_init` is curl_easy_init, and so on.
struct Libcurl {
#define KAVRO_LIBCURL_MEMBER(name) decltype(&curl_##name) name = nullptr;
  KAVRO_LIBCURL_FUNCTIONS(KAVRO_LIBCURL_MEMBER)
#undef KAVRO_LIBCURL_MEMBER
};

// LoadLibcurl opens libcurl once per process, looks up the table's functions and initialises the
// library. The result, a failure included, holds for the rest of the process: a failure names the
// library and says why it could not be used (not found, not a library, a function missing).
base::Result<const Libcurl*> LoadLibcurl();

}  // namespace kavro::httpc::internal
