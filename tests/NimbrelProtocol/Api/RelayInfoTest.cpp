/*
 * Checks the addresses that RelayInfo forms from its base url and mac id, and that its JSON needs
 * all three keys.
 */
#include "NimbrelProtocol/Api/RelayInfo.hpp"

#include <gtest/gtest.h>

namespace nimbrel::relay_info_test {
namespace {

// Gives a missing address a text of its own, so a comparison fails with a readable message instead
// of dereferencing an empty optional.
std::string text(const std::optional<Url>& url) {
  return url ? url->absolute : "<none>";
}

TEST(RelayInfoAddresses, FormedFromTheBaseWithOneTrailingSlashDropped) {
  struct Case {
    const char* url;
    const char* control;
  };
  // Only one slash is dropped: a base ending in two keeps the other, which gives //v1. A path in
  // the base, such as /base, stays in front of /v1.
  for (const Case& c : {Case{"wss://relay.example", "wss://relay.example/v1/mac/m1"},
                        Case{"wss://relay.example/", "wss://relay.example/v1/mac/m1"},
                        Case{"wss://relay.example//", "wss://relay.example//v1/mac/m1"},
                        Case{"ws://127.0.0.1:9/base/", "ws://127.0.0.1:9/base/v1/mac/m1"}}) {
    const RelayInfo info{c.url, "m1", "k"};
    EXPECT_EQ(text(info.controlURL()), c.control) << c.url;
    EXPECT_EQ(text(info.dataURL("s7")), std::string(c.control) + "/s7") << c.url;
  }
  const RelayInfo info{"wss://relay.example/", "m1", "k"};
  EXPECT_EQ(text(info.phoneURL()), "wss://relay.example/v1/phone/m1");
  EXPECT_EQ(text(info.phonePresenceURL()), "wss://relay.example/v1/phone/m1?presence=1");
}

TEST(RelayInfoAddresses, PresenceReplacesAnyQueryAndBadTextsGiveNoAddress) {
  // The path is added behind the question mark and so belongs to the query; setting the presence
  // query replaces all of it and only /x remains.
  const RelayInfo withQuery{"wss://relay.example/x?token=1", "m1", "k"};
  EXPECT_EQ(text(withQuery.phonePresenceURL()), "wss://relay.example/x?presence=1");
  const RelayInfo bad{"not a url", "m1", "k"};
  EXPECT_FALSE(bad.controlURL());
  EXPECT_FALSE(bad.phonePresenceURL());
  // The space is not escaped: an id that does not fit into a url gives no address.
  const RelayInfo spaceInId{"wss://relay.example", "m 1", "k"};
  EXPECT_FALSE(spaceInId.controlURL());
}

TEST(RelayInfoJson, AllThreeKeysAreRequired) {
  auto read = json::decode<RelayInfo>(R"({"url":"wss://r","macId":"m","macKey":"k"})");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, (RelayInfo{"wss://r", "m", "k"}));
  EXPECT_FALSE(json::decode<RelayInfo>(R"({"url":"wss://r","macId":"m"})"));
}

}  // namespace
}  // namespace nimbrel::relay_info_test
