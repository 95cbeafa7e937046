/*
 * Parses dotted release versions and orders them, and holds the text helpers that this needs.
 * Parsing cuts the text down to a dotted number list and an optional prerelease; comparison
 * settles on the numbers first and looks at the prereleases only when the numbers tie. Prereleases
 * go through the digit-run ordering, which compares runs as text and never converts them, so a run
 * of any length cannot overflow.
 */
#include "NimbrelProtocol/Updates/AppVersion.hpp"

#include <algorithm>
#include <charconv>

namespace nimbrel {
namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Stricter than `parseWholeNumber`: no sign and no blanks. An empty piece gives nothing, which is
// what makes "1..2" and "1." fail as versions.
std::optional<std::int64_t> parseDigits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (!isDigit(c)) return std::nullopt;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A value above the 64-bit signed range comes back as an error here, so it is refused, not
  // wrapped.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A run of digits without its leading zeros.
std::string_view significant(std::string_view digits) {
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  // One digit is left even for "000", which becomes "0" and so equals a plain "0".
  return digits;
}

}  // namespace

std::string_view trimmedBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::optional<std::int64_t> parseWholeNumber(std::string_view text) {
  text = trimmedBlanks(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A sign with nothing after it ends here; a second sign, as in "--5", fails the digit check
  // below.
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (!isDigit(c)) return std::nullopt;
  }
  // Read with the sign so that the most negative value fits.
  std::string signedText = negative ? "-" : "";
  signedText.append(text);
  std::int64_t value = 0;
  const auto [end, error] =
      std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
  if (error != std::errc() || end != signedText.data() + signedText.size()) return std::nullopt;
  return value;
}

std::weak_ordering numericTextOrder(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      size_t endA = i, endB = j;
      while (endA < a.size() && isDigit(a[endA])) ++endA;
      while (endB < b.size() && isDigit(b[endB])) ++endB;
      const auto left = significant(a.substr(i, endA - i));
      const auto right = significant(b.substr(j, endB - j));
      // Without leading zeros the longer run is the larger number: "10" beats "9" by 2 digits to
      // 1. Runs of equal length order the same as text and as numbers.
      if (left.size() != right.size()) return left.size() <=> right.size();
      if (const int order = left.compare(right); order != 0) return order <=> 0;
      // Runs of equal value can differ in length, as "01" and "1" do, so each side moves to the
      // end of its own run.
      i = endA;
      j = endB;
      continue;
    }
    const auto left = static_cast<unsigned char>(a[i]);
    const auto right = static_cast<unsigned char>(b[j]);
    if (left != right) return left <=> right;
    ++i;
    ++j;
  }
  // At least one text is used up here, and the one with bytes left orders after: "beta" comes
  // before "beta.2".
  return (a.size() - i) <=> (b.size() - j);
}

std::optional<AppVersion> AppVersion::parse(std::optional<std::string_view> source) {
  if (!source) return std::nullopt;
  std::string_view text = trimmedBlanks(*source);
  if (text.empty()) return std::nullopt;
  if (text.front() == 'v' || text.front() == 'V') text.remove_prefix(1);
  // This cut comes before the search for a dash, so the dash in "1.2+a-b" does not start a
  // prerelease.
  text = text.substr(0, text.find_first_of(" (+"));

  AppVersion version;
  if (const size_t dash = text.find('-'); dash != std::string_view::npos) {
    // A dash with nothing after it leaves the prerelease unset, so "2.0-" reads as 2.0.
    if (dash + 1 < text.size()) version.prerelease_ = std::string(text.substr(dash + 1));
    text = text.substr(0, dash);
  }
  while (true) {
    const size_t dot = text.find('.');
    const auto number = parseDigits(text.substr(0, dot));
    // The count is checked before the push, so a seventh number refuses the whole text instead of
    // being dropped.
    if (!number || version.components_.size() == 6) return std::nullopt;
    version.components_.push_back(*number);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return version;
}

std::string AppVersion::description() const {
  std::string text;
  for (size_t i = 0; i < components_.size(); ++i) {
    if (i > 0) text += '.';
    text += std::to_string(components_[i]);
  }
  if (prerelease_) text += "-" + *prerelease_;
  return text;
}

// The shorter list is padded with zeros, so 2.1 equals 2.1.0 although their components and
// descriptions differ. Code that needs the exact spelling cannot rely on `==`.
std::strong_ordering AppVersion::compare(const AppVersion& a, const AppVersion& b) {
  const size_t length = std::max(a.components_.size(), b.components_.size());
  for (size_t i = 0; i < length; ++i) {
    const std::int64_t left = i < a.components_.size() ? a.components_[i] : 0;
    const std::int64_t right = i < b.components_.size() ? b.components_[i] : 0;
    if (left != right) return left <=> right;
  }
  if (!a.prerelease_ && !b.prerelease_) return std::strong_ordering::equal;
  if (!a.prerelease_) return std::strong_ordering::greater;
  if (!b.prerelease_) return std::strong_ordering::less;
  if (*a.prerelease_ == *b.prerelease_) return std::strong_ordering::equal;
  return numericTextOrder(*a.prerelease_, *b.prerelease_) == std::weak_ordering::less
             ? std::strong_ordering::less
             : std::strong_ordering::greater;
}

}  // namespace nimbrel
