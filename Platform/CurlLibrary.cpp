#include "Platform/CurlLibrary.hpp"

#include <dlfcn.h>
#include <openssl/crypto.h>

#include <cstdint>
#include <string>

namespace nimbrel {

namespace curl_library_detail {

std::string unavailable(const std::string& why) {
  return "HTTPS is unavailable: " + why;
}

std::string lastLoaderError() {
  const char* text = dlerror();
  return text ? text : "no reason given";
}

template <class Function>
bool resolve(void* handle, const char* symbol, Function& into) {
  dlerror();
  into = reinterpret_cast<Function>(dlsym(handle, symbol));
  return into != nullptr;
}

Error missing(const char* soname, const char* symbol) {
  return Error{unavailable(std::string(soname) + " lacks " + symbol + ": " + lastLoaderError())};
}

}  // namespace curl_library_detail

using namespace curl_library_detail;

const char* curlLibraryName() {
  return NIMBREL_CURL_SONAME;
}

Expected<CurlLibrary> loadCurlLibrary(const char* soname) {
  // Never closed: its set-up is process-wide and handles made with it may live until exit.
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    return Error{unavailable(std::string(soname) + " could not be loaded: " + lastLoaderError())};
  }
  CurlLibrary library;
#define NIMBREL_CURL_RESOLVE(name) \
  if (!resolve(handle, "curl_" #name, library.name)) return missing(soname, "curl_" #name);
  NIMBREL_CURL_FUNCTIONS(NIMBREL_CURL_RESOLVE)
#undef NIMBREL_CURL_RESOLVE
  // libcurl brings the shared OpenSSL, a copy apart from the one linked into this program, and
  // it is set up here before libcurl sets it up, so that it never cleans itself up at exit: a
  // fetch may still be running then, or be made by an exit handler, and would lose its TLS state
  // from under it. The process's end frees all of it anyway.
  using TlsInit = int (*)(std::uint64_t, const OPENSSL_INIT_SETTINGS*);
  if (auto initTls = reinterpret_cast<TlsInit>(dlsym(handle, "OPENSSL_init_crypto"))) {
    initTls(OPENSSL_INIT_NO_ATEXIT, nullptr);
  }
  if (const CURLcode code = library.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    return Error{unavailable(std::string(soname) + " did not start (error " +
                             std::to_string(static_cast<int>(code)) + ")")};
  }
  return library;
}

const Expected<const CurlLibrary*>& curlLibrary() {
  // Never destroyed: requests may still be made from exit handlers after statics are gone.
  static const Expected<const CurlLibrary*>* const shared = [] {
    Expected<CurlLibrary> loaded = loadCurlLibrary(curlLibraryName());
    if (!loaded) return new Expected<const CurlLibrary*>(loaded.error());
    return new Expected<const CurlLibrary*>(new CurlLibrary(*loaded));
  }();
  return *shared;
}

}  // namespace nimbrel
