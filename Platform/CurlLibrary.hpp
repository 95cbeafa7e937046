#pragma once

#include <curl/curl.h>

#include "Platform/Expected.hpp"

namespace nimbrel {

// The libcurl functions the HTTPS transport calls, each named without its `curl_` prefix.
#define NIMBREL_CURL_FUNCTIONS(X)                                                                  \
  X(global_init)                                                                                   \
  X(easy_init)                                                                                     \
  X(easy_cleanup) X(easy_setopt) X(easy_getinfo) X(easy_strerror) X(multi_init) X(multi_cleanup)   \
      X(multi_add_handle) X(multi_remove_handle) X(multi_perform) X(multi_poll) X(multi_info_read) \
          X(multi_setopt) X(multi_wakeup) X(slist_append) X(slist_free_all)

// libcurl's entry points, found in the library loaded at run time: the types come from its
// header, the addresses from the loaded library.
struct CurlLibrary {
#define NIMBREL_CURL_FIELD(name) decltype(&curl_##name) name = nullptr;
  NIMBREL_CURL_FUNCTIONS(NIMBREL_CURL_FIELD)
#undef NIMBREL_CURL_FIELD
};

// The name the dynamic loader knows libcurl by ("libcurl.so.4").
const char* curlLibraryName();

// libcurl, loaded and set up the first time it is asked for, from any thread, and kept for the
// life of the process; or why HTTPS is unavailable. A program that never asks never maps it,
// nor the dozens of libraries it depends on.
const Expected<const CurlLibrary*>& curlLibrary();

// Loads the library called `soname` and sets it up, or says what went wrong. Each call opens it
// again: callers other than curlLibrary() are tests of a library that is missing or wrong.
Expected<CurlLibrary> loadCurlLibrary(const char* soname);

}  // namespace nimbrel
