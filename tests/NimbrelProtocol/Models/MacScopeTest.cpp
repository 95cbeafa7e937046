/*
 * Tests ids that carry the key of the Mac they belong to, and the routing built on them. The key
 * sits between two control characters in front of the id, and raw and mac split such an id apart
 * again. MacRoute works with an ordered key list, whose first entry is the default and leaves ids
 * unmarked.
 */
#include "NimbrelProtocol/Models/MacScope.hpp"

#include <gtest/gtest.h>

namespace nimbrel::mac_scope_test {
namespace {

const std::string US = "\x1f";
const std::string RS = "\x1e";

TEST(MacScope, ScopeRawAndMac) {
  EXPECT_EQ(MacScope::scope("chat", std::nullopt), "chat");
  EXPECT_EQ(MacScope::scope("chat", std::string()), "chat");
  EXPECT_EQ(MacScope::scope("chat", std::string("m")), US + "m" + RS + "chat");
  // Scoping does not replace a key: an id marked for m keeps it when n is asked for.
  EXPECT_EQ(MacScope::scope(US + "m" + RS + "chat", std::string("n")), US + "m" + RS + "chat");
  EXPECT_EQ(MacScope::scope("", std::string("m")), US + "m" + RS);
  EXPECT_EQ(MacScope::raw(US + "m" + RS), "");
  EXPECT_EQ(MacScope::scopeIfPresent(std::nullopt, std::string("m")), std::nullopt);

  // The mark may sit in the middle of an id, and its key ends at the first RS, so a later RS
  // belongs to the raw id. With no RS there is no key, and raw keeps just what came before US.
  struct Case {
    std::string id;
    std::string raw;
    std::optional<std::string> mac;
  } cases[] = {
      {"plain", "plain", std::nullopt},
      {US + "key" + RS + "local", "local", "key"},
      {US + RS + "local", "local", std::nullopt},
      {"a" + US + "k" + RS + "b", "ab", "k"},
      {"a" + US + "k", "a", std::nullopt},
      {US + "k" + RS + "x" + RS + "y", "x" + RS + "y", "k"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MacScope::raw(c.id), c.raw);
    EXPECT_EQ(MacScope::mac(c.id), c.mac);
  }
}

// A plain id routes to the first key, or nowhere when the list is empty. The tag is left off for
// the leading key, so "first" is tagged when there are no keys to lead.
TEST(MacRoute, KeysTagsAndScopes) {
  const std::vector<std::string> keys{"first", "second"};
  EXPECT_EQ(MacRoute::key("plain", keys), "first");
  EXPECT_EQ(MacRoute::key("plain", {}), std::nullopt);
  EXPECT_EQ(MacRoute::key(MacScope::scope("x", std::string("second")), keys), "second");
  EXPECT_EQ(MacRoute::tag("first", keys), std::nullopt);
  EXPECT_EQ(MacRoute::tag("second", keys), "second");
  EXPECT_EQ(MacRoute::tag("first", {}), "first");
  EXPECT_EQ(MacRoute::scope("id", std::string("first"), keys), "id");
  EXPECT_EQ(MacRoute::scope("id", std::string("second"), keys), US + "second" + RS + "id");
  EXPECT_EQ(MacRoute::scope("id", std::nullopt, keys), "id");
}

TEST(MacRoute, ReplacedPassesInOrder) {
  using Identity = MacRoute::Identity;
  EXPECT_EQ(MacRoute::replaced({"d"}, {}), std::nullopt);
  // Each pass scans the whole list before the next begins, and the result is an index: d with mac1
  // gives 2, although entry 0 matches mac1. Two absent fields do not count as a match.
  const std::vector<Identity> list{
      {"a", "mac1", "room1"}, {"b", std::nullopt, "room2"}, {"d", "x", std::nullopt}};
  EXPECT_EQ(MacRoute::replaced({"d", "mac1"}, list), 2u);  // deviceId pass wins
  EXPECT_EQ(MacRoute::replaced({"z", "mac1"}, list), 0u);
  EXPECT_EQ(MacRoute::replaced({"z", std::nullopt, "room2"}, list), 1u);
  EXPECT_EQ(MacRoute::replaced({"z"}, list), std::nullopt);
  EXPECT_EQ(MacRoute::replaced({"z", "none"}, {{"b", std::nullopt, std::nullopt}}), std::nullopt);
}

}  // namespace
}  // namespace nimbrel::mac_scope_test
