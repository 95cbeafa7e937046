/*
 * Pins how AppVersion reads a version text, prints it back and orders two of them. Parsing
 * tolerates a leading v, outer blanks and a build suffix, but refuses the whole text when one
 * number is bad.
 */
#include "NimbrelProtocol/Updates/AppVersion.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace nimbrel::app_version_test {
namespace {

std::optional<std::string> printed(const char* text) {
  const auto version = AppVersion::parse(std::string_view(text));
  if (!version) return std::nullopt;
  return version->description();
}

TEST(AppVersion, ParsesAndPrints) {
  // Printing gives the normal form: 02 becomes 2, and the build in "2.1 (45)" or "2.1+45" is
  // dropped. Six numbers are the most a version may have, and an empty part refuses it.
  struct Case {
    const char* text;
    std::optional<std::string> printed;
  } cases[] = {
      {"1.2.3", "1.2.3"},
      {"1.02.3-rc1", "1.2.3-rc1"},
      {" V2.0-beta.2\t", "2.0-beta.2"},
      {"2.1 (45)", "2.1"},
      {"2.1+45", "2.1"},
      {"1.0-", "1.0"},
      {"1.2.3.4.5.6", "1.2.3.4.5.6"},
      {"1..2", std::nullopt},
      {"1.2.3.4.5.6.7", std::nullopt},
      {"1.x", std::nullopt},
      {"v", std::nullopt},
      {"", std::nullopt},
      {"-rc1", std::nullopt},
      {"9223372036854775807", "9223372036854775807"},
      {"9223372036854775808", std::nullopt},  // beyond 64 bits
      {"1.\xd9\xa3", std::nullopt},           // a digit, but not an ASCII one
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printed(c.text), c.printed) << c.text;
  }
  EXPECT_FALSE(AppVersion::parse(std::nullopt));
}

TEST(AppVersion, Orders) {
  // Dereferences without a check, so it may only be given texts that parse.
  auto v = [](const char* text) { return *AppVersion::parse(std::string_view(text)); };
  EXPECT_TRUE(v("1.2") == v("1.2.0"));
  EXPECT_TRUE(v("1.10") > v("1.9"));
  EXPECT_TRUE(v("1.0") > v("1.0-beta"));
  // Digits inside a pre-release compare as numbers, 2 below 10; compared as plain text, rc10 would
  // come first.
  EXPECT_TRUE(v("2.0-rc2") < v("2.0-rc10"));
  EXPECT_TRUE(v("2.0-beta") < v("2.0-rc"));
  EXPECT_TRUE(v("2.0-RC") < v("2.0-rc"));  // case-sensitive, no locale
  EXPECT_TRUE(v("2.0-rc1") == v("2.0-rc1"));
  // Texts that differ but order as equal put the left one above, from either side.
  EXPECT_EQ(AppVersion::compare(v("2.0-rc01"), v("2.0-rc1")), std::strong_ordering::greater);
  EXPECT_EQ(AppVersion::compare(v("2.0-rc1"), v("2.0-rc01")), std::strong_ordering::greater);
  EXPECT_TRUE(v("2.0-rc1") <= v("2.0-rc2"));
  EXPECT_FALSE(v("2.0-rc2") <= v("2.0-rc1"));
}

}  // namespace
}  // namespace nimbrel::app_version_test
