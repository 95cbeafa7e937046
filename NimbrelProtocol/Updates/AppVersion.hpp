#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel {

// A release version such as 2.1.3 or 2.0-beta.2: one to six numbers and an optional
// prerelease. Made only by parsing.
class AppVersion {
 public:
  // Reads "v2.1.3-rc1 (45)": spaces and tabs around are dropped, one leading "v" or "V" too,
  // and everything from the first space, "(" or "+" on; the prerelease follows the first "-".
  static std::optional<AppVersion> parse(std::optional<std::string_view> text);

  const std::vector<std::int64_t>& components() const { return components_; }
  const std::optional<std::string>& prerelease() const { return prerelease_; }

  // The numbers in decimal joined by ".", then "-" and the prerelease when there is one.
  std::string description() const;

  // Missing numbers count as 0; a version without prerelease is above one with; prereleases
  // compare with digit runs by their value. Prereleases that differ but order as equal put
  // the left one above.
  static std::strong_ordering compare(const AppVersion& a, const AppVersion& b);
  friend bool operator==(const AppVersion& a, const AppVersion& b) {
    return compare(a, b) == std::strong_ordering::equal;
  }
  friend bool operator<(const AppVersion& a, const AppVersion& b) {
    return compare(a, b) == std::strong_ordering::less;
  }
  friend bool operator>(const AppVersion& a, const AppVersion& b) { return b < a; }
  friend bool operator<=(const AppVersion& a, const AppVersion& b) { return !(b < a); }
  friend bool operator>=(const AppVersion& a, const AppVersion& b) { return !(a < b); }

 private:
  AppVersion() = default;
  std::vector<std::int64_t> components_;
  std::optional<std::string> prerelease_;
};

// Orders texts with runs of ASCII digits compared by their value and every other byte by its
// code, case-sensitive and without locale.
std::weak_ordering numericTextOrder(std::string_view a, std::string_view b);

// Spaces and tabs removed from both ends.
std::string_view trimmedBlanks(std::string_view text);

// A trimmed decimal integer with an optional sign that fits in 64 signed bits.
std::optional<std::int64_t> parseWholeNumber(std::string_view text);

}  // namespace nimbrel
