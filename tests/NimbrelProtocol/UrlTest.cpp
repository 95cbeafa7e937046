#include "NimbrelProtocol/Url.hpp"

#include <gtest/gtest.h>

namespace nimbrel::url_test {
namespace {

TEST(Url, FileUrlsArePercentEncodedAndRoundTrip) {
  const Url folder = Url::file("/home/ann/Claude Profiles/Wörk", true);
  EXPECT_EQ(folder.absolute, "file:///home/ann/Claude%20Profiles/W%C3%B6rk/");
  EXPECT_EQ(folder.filePath(), "/home/ann/Claude Profiles/Wörk");
  EXPECT_EQ(Url::file("/a/b%c", false).absolute, "file:///a/b%25c");
  EXPECT_EQ(Url::file("/a/b%c", false).filePath(), "/a/b%c");
}

TEST(Url, ParseAcceptsAbsoluteUrlsOnly) {
  EXPECT_TRUE(Url::parse("file:///tmp/x/"));
  EXPECT_TRUE(Url::parse("https://example.com/a?b=c"));
  for (const char* bad :
       {"", "no scheme", "/tmp/x", "1http://x", "file:///a b", "file:///%zz", "x:%4"}) {
    EXPECT_FALSE(Url::parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace nimbrel::url_test
