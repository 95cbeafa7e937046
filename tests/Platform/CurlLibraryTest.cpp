/*
 * Loads libcurl at run time and checks both outcomes: a usable table of functions, or an error
 * whose text explains the failure.
 */
#include "Platform/CurlLibrary.hpp"

#include <gtest/gtest.h>

namespace nimbrel::curl_library_test {
namespace {

TEST(CurlLibrary, TheInstalledLibraryLoadsWithEveryFunction) {
  const auto& library = curlLibrary();
  ASSERT_TRUE(library) << library.error().message;
  // The same address twice means that one result is kept and shared by all callers.
  EXPECT_EQ(&curlLibrary(), &library);
  EXPECT_STREQ((*library)->easy_strerror(CURLE_OK), "No error");
}

// A missing or wrong library is a sentence saying HTTPS is unavailable and why, never a crash.
TEST(CurlLibrary, AMissingOrWrongLibraryIsExplained) {
  struct Case {
    const char* soname;
    const char* says;
  } cases[] = {
      {"libnimbrel-absent.so.0",
       "HTTPS is unavailable: libnimbrel-absent.so.0 could not be loaded: "},
      {"libz.so.1", "HTTPS is unavailable: libz.so.1 lacks curl_global_init: "},
  };
  // zlib does load, so that case gets as far as looking up the first curl function.
  for (const Case& c : cases) {
    const auto loaded = loadCurlLibrary(c.soname);
    ASSERT_FALSE(loaded) << c.soname;
    EXPECT_TRUE(loaded.error().message.starts_with(c.says)) << loaded.error().message;
    // The expected text ends in a colon and a space; the longer size demands that a reason
    // follows.
    EXPECT_GT(loaded.error().message.size(), std::string(c.says).size()) << c.soname;
  }
}

}  // namespace
}  // namespace nimbrel::curl_library_test
