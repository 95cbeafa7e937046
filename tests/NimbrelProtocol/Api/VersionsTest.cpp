/*
 * Checks how the protocol versions of phone and Mac are compared, and how a client describes
 * itself in headers, labels and JSON. fromHeaders() matches names in any case, trims and cuts the
 * values, and gives nothing when no value is usable; headers() is its reverse. The hint compares a
 * client's protocol version with the one of the Mac.
 */
#include "NimbrelProtocol/Api/Versions.hpp"

#include <gtest/gtest.h>

#include "WireTestSupport.hpp"

namespace nimbrel::versions_test {
namespace {

using testing::wire;
using Hint = WireProtocol::Hint;
using Headers = std::map<std::string, std::string>;

TEST(WireProtocol, HintNamesTheOlderSide) {
  // A missing version counts as 1: against 5 it is the older side, against 1 or another missing
  // one there is no hint, and 0 is older still.
  struct Case {
    std::optional<std::int64_t> phone, mac;
    std::optional<Hint> hint;
  } cases[] = {
      {4, 5, Hint::updatePhone},
      {5, 4, Hint::updateMac},
      {5, 5, std::nullopt},
      {1, std::nullopt, std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, 5, Hint::updatePhone},
      {5, std::nullopt, Hint::updateMac},
      {0, std::nullopt, Hint::updatePhone},
  };
  for (const auto& c : cases) {
    // The -99 only marks a missing version in the failure message.
    EXPECT_EQ(WireProtocol::hint(c.phone, c.mac), c.hint)
        << c.phone.value_or(-99) << " vs " << c.mac.value_or(-99);
  }
  // The client's own version is the phone side, and the argument is the Mac's.
  EXPECT_EQ((ClientInfo{std::nullopt, std::nullopt, 4}.hint(5)), Hint::updatePhone);
  EXPECT_EQ(ClientInfo{}.hint(1), std::nullopt);
  EXPECT_EQ(json::fromRaw<Hint>("updateMac"), Hint::updateMac);
  EXPECT_EQ(json::fromRaw<Hint>("UpdateMac"), std::nullopt);
}

TEST(ClientInfo, ReadsHeadersInAnyCase) {
  auto info = ClientInfo::fromHeaders({{"x-nimbrel-version", "2.1"}, {"X-NIMBREL-BUILD", "412"}});
  ASSERT_TRUE(info);
  EXPECT_EQ(*info, (ClientInfo{"2.1", "412", std::nullopt}));
  EXPECT_EQ(info->label(), "2.1 (412)");
}

TEST(ClientInfo, ProtocolValues) {
  // Blanks around the number are trimmed, including the no-break and the ideographic space. The
  // rest must be a whole number of ASCII digits with an optional sign. Both ends of the 64-bit
  // range are read, and one step beyond gives no value. The literals with \x are split because a
  // following 5 would otherwise count as part of the hex escape.
  struct Case {
    std::string value;
    std::optional<std::int64_t> protocol;
  } cases[] = {
      {" 5\t", 5},
      {"+5", 5},
      {"-2", -2},
      {"\u00A05\u3000", 5},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"5.0", std::nullopt},
      {"v5", std::nullopt},
      {"5 6", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"5\n", std::nullopt},  // line breaks are not trimmed
      {"\xff"
       "5",
       std::nullopt},
      {"\xc2\xa0"
       "5",
       5},
      {"\uFF15", std::nullopt},  // a full-width digit is no ASCII digit
  };
  for (const auto& c : cases) {
    // The build keeps the info present when the protocol cannot be read; without it fromHeaders()
    // would return nothing.
    auto info =
        ClientInfo::fromHeaders({{"X-Nimbrel-Protocol", c.value}, {"X-Nimbrel-Build", "7"}});
    ASSERT_TRUE(info) << c.value;
    EXPECT_EQ(info->protocolVersion, c.protocol) << c.value;
  }
}

TEST(ClientInfo, NothingUsableGivesNoInfo) {
  EXPECT_FALSE(ClientInfo::fromHeaders({}));
  EXPECT_FALSE(ClientInfo::fromHeaders({{"X-Nimbrel-Protocol", "abc"}}));
  // A value of blanks counts as missing, and an unrelated header does not help.
  EXPECT_FALSE(ClientInfo::fromHeaders({{"X-Nimbrel-Version", "   "}, {"Other", "1"}}));
  auto buildOnly = ClientInfo::fromHeaders({{"X-Nimbrel-Build", "7"}});
  ASSERT_TRUE(buildOnly);
  EXPECT_EQ(*buildOnly, (ClientInfo{std::nullopt, "7", std::nullopt}));
}

TEST(ClientInfo, CutsValuesToFortyCharacters) {
  const std::string fifty(50, 'a');
  auto info = ClientInfo::fromHeaders({{"X-Nimbrel-Version", fifty}});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->appVersion, std::string(40, 'a'));
  // Characters, not code points: 41 letters with an accent of their own keep 40 whole ones.
  std::string accented;
  // Each letter is e plus a combining accent, 3 bytes in all. 41 of them take 123 bytes, and
  // dropping the last leaves 120 bytes with 40 characters.
  for (int i = 0; i < 41; ++i) accented += "e\u0301";
  auto marked = ClientInfo::fromHeaders({{"X-Nimbrel-Build", accented}});
  ASSERT_TRUE(marked);
  EXPECT_EQ(marked->build, accented.substr(0, accented.size() - 3));
}

// A character may be made of any number of bytes: a value is cut in bytes too, between
// characters where one fits, so that reading it never costs more than its first few hundred.
TEST(ClientInfo, CutsValuesInBytesToo) {
  std::string flags;
  // Two code points form one flag, so 41 flags take 328 bytes.
  for (int i = 0; i < 41; ++i) flags += "\U0001F1E9\U0001F1EA";  // 8 bytes each
  auto flagged = ClientInfo::fromHeaders({{"X-Nimbrel-Build", flags}});
  ASSERT_TRUE(flagged);
  EXPECT_EQ(flagged->build, flags.substr(0, ClientInfo::maxHeaderBytes));
  // No boundary between characters lies within the limit, so only the size of the result is
  // checked.
  std::string wide = "e";
  while (wide.size() < 40000) wide += "\u0301";  // one character of 40 KB
  auto cut = ClientInfo::fromHeaders({{"X-Nimbrel-Version", wide}});
  ASSERT_TRUE(cut);
  ASSERT_TRUE(cut->appVersion);
  EXPECT_LE(cut->appVersion->size(), ClientInfo::maxHeaderBytes);
  // Blanks around a long value are still trimmed.
  auto padded = ClientInfo::fromHeaders({{"X-Nimbrel-Build", " 7" + std::string(40000, ' ')}});
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->build, "7");
}

TEST(ClientInfo, HeadersRoundTrip) {
  ClientInfo protocolOnly{std::nullopt, std::nullopt, 5};
  // Unset fields give no header at all, so an empty info gives an empty map.
  EXPECT_EQ(protocolOnly.headers(), (Headers{{"X-Nimbrel-Protocol", "5"}}));
  EXPECT_EQ(ClientInfo::fromHeaders(protocolOnly.headers()), protocolOnly);
  ClientInfo full{"2.1", "412", -3};
  EXPECT_EQ(full.headers(), (Headers{{"X-Nimbrel-Build", "412"},
                                     {"X-Nimbrel-Protocol", "-3"},
                                     {"X-Nimbrel-Version", "2.1"}}));
  EXPECT_EQ(ClientInfo::fromHeaders(full.headers()), full);
  EXPECT_TRUE(ClientInfo{}.headers().empty());
}

TEST(ClientInfo, Labels) {
  // The protocol version does not appear in a label, even when nothing else is known.
  EXPECT_EQ((ClientInfo{"2.1", std::nullopt, 5}.label()), "2.1");
  EXPECT_EQ((ClientInfo{std::nullopt, "412", 5}.label()), "build 412");
  EXPECT_EQ((ClientInfo{std::nullopt, std::nullopt, 5}.label()), "unknown version");
}

TEST(ClientInfo, WireForm) {
  EXPECT_EQ(wire(ClientInfo{std::nullopt, "7", std::nullopt}), R"({"build":"7"})");
  EXPECT_EQ(wire(ClientInfo{"2.1", "412", 5}),
            R"({"appVersion":"2.1","build":"412","protocolVersion":5})");
  // The filled fallback would differ from the empty info, so a failed read is noticed.
  EXPECT_EQ(json::decode<ClientInfo>("{}").valueOr({"x", "y", 1}), ClientInfo{});
  EXPECT_EQ(json::decode<ClientInfo>(R"({"protocolVersion":5,"other":true})").valueOr({}),
            (ClientInfo{std::nullopt, std::nullopt, 5}));
  // In JSON the version must be a number, although the header carries it as text.
  EXPECT_FALSE(json::decode<ClientInfo>(R"({"protocolVersion":"5"})"));
}

}  // namespace
}  // namespace nimbrel::versions_test
