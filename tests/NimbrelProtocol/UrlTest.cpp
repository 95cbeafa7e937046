/*
 * Checks Url on literal texts only: paths turned into file URLs and back, which texts parse takes,
 * and what scheme() and host() give for a parsed URL.
 */
#include "NimbrelProtocol/Url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace nimbrel::url_test {
namespace {

TEST(Url, FileUrlsArePercentEncodedAndRoundTrip) {
  // The second argument marks a folder, which gains a closing slash that filePath() drops again.
  // The ö is two bytes in UTF-8, so it becomes %C3%B6.
  const Url folder = Url::file("/home/ann/Claude Profiles/Wörk", true);
  EXPECT_EQ(folder.absolute, "file:///home/ann/Claude%20Profiles/W%C3%B6rk/");
  EXPECT_EQ(folder.filePath(), "/home/ann/Claude Profiles/Wörk");
  // A percent sign in a path must itself become %25; left bare, "%c" would look like a broken
  // escape when read back.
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

TEST(Url, SchemeAndHost) {
  struct Case {
    const char* text;
    const char* scheme;
    std::optional<std::string_view> host;
  } cases[] = {
      {"https://updates.example.com/app/v1/manifest.json", "https", "updates.example.com"},
      {"HTTPS://Example.com", "HTTPS", "Example.com"},
      {"https://user:pw@example.com:8443/x?y#z", "https", "example.com"},
      {"https://[::1]:8443/", "https", "::1"},
      {"https:///no-host", "https", std::nullopt},
      {"https:no-authority", "https", std::nullopt},
      {"itms-beta://beta.itunes.apple.com/v1/app/1", "itms-beta", "beta.itunes.apple.com"},
      {"itms-beta:app/1", "itms-beta", std::nullopt},
      {"mailto:someone@example.com", "mailto", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto url = Url::parse(c.text);
    ASSERT_TRUE(url) << c.text;
    // The scheme keeps its letter case, while host() leaves out user, port and the brackets of an
    // IPv6 address.
    EXPECT_EQ(url->scheme(), c.scheme) << c.text;
    EXPECT_EQ(url->host(), c.host) << c.text;
  }
}

}  // namespace
}  // namespace nimbrel::url_test
