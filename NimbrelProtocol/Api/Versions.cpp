/*
 * Carries a phone's version details to and from request headers and compares protocol numbers.
 * Reading finds each header, trims and shortens its value, and parses the protocol number; the
 * hint then compares that number with the Mac's to tell which side is behind.
 */
#include "NimbrelProtocol/Api/Versions.hpp"

#include <algorithm>
#include <limits>

#include "NimbrelProtocol/Api/TextEdges.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "Platform/Unicode.hpp"

namespace nimbrel {

std::optional<WireProtocol::Hint> WireProtocol::hint(std::optional<std::int64_t> phone,
                                                     std::optional<std::int64_t> mac) {
  // A side without a number counts as `unversioned`, so two such sides are equal and give no hint.
  const std::int64_t p = phone.value_or(unversioned);
  const std::int64_t m = mac.value_or(unversioned);
  if (p < m) return Hint::updatePhone;
  if (p > m) return Hint::updateMac;
  return std::nullopt;
}

namespace {

// A base-10 signed 64-bit integer: an optional sign, then ASCII digits and nothing else.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Refuses empty text and a lone sign alike.
  if (text.empty()) return std::nullopt;
  // Accumulate toward the negative side, which holds one more value than the positive one.
  std::int64_t value = 0;
  constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tested before multiplying, because signed overflow is undefined. At value
    // -922337203685477580 a digit 8 still passes and gives exactly `lowest`; a digit 9 raises the
    // bound to -922337203685477579 and is refused.
    if (value < (lowest + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // `lowest` has no positive counterpart, so 9223372036854775808 is refused although it parses
  // with a minus sign.
  if (value == lowest) return std::nullopt;
  return -value;
}

}  // namespace

std::optional<ClientInfo> ClientInfo::fromHeaders(
    const std::map<std::string, std::string>& headers) {
  // Header names are ASCII tokens.
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  const auto sameName = [&](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
  };
  const auto field = [&](std::string_view header) -> std::optional<std::string> {
    std::optional<std::string_view> value;
    for (const auto& [name, given] : headers) {
      // The loop runs on after a match, so of names differing only in case the last in map order
      // wins. Leading blanks go before the window is measured, so they use up none of it.
      if (sameName(name, header)) value = textEdges::trimStart(given, textEdges::isBlankOrTab);
    }
    if (!value) return std::nullopt;
    // A value far longer than what is kept is read no further than a window that holds all of
    // it that can be kept.
    constexpr std::size_t kWindow = maxHeaderBytes * 4;
    if (value->size() > kWindow) {
      // Backs up over continuation bytes so that the cut does not split a character.
      std::size_t cut = kWindow;
      while (cut > 0 && (static_cast<unsigned char>((*value)[cut]) & 0xC0) == 0x80) --cut;
      value = value->substr(0, cut);
    }
    value = textEdges::trimEnd(*value, textEdges::isBlankOrTab);
    // A header holding only blanks counts as absent.
    if (value->empty()) return std::nullopt;
    return unicode::prefixWithin(*value, maxHeaderCharacters, maxHeaderBytes);
  };
  ClientInfo info;
  info.appVersion = field(Header::version);
  info.build = field(Header::build);
  // A number that does not parse leaves only this field empty; the version and build are still
  // kept.
  if (auto proto = field(Header::proto)) info.protocolVersion = parseDecimal(*proto);
  if (!info.appVersion && !info.build && !info.protocolVersion) return std::nullopt;
  return info;
}

std::map<std::string, std::string> ClientInfo::headers() const {
  std::map<std::string, std::string> result;
  // An absent field yields no header at all, which `fromHeaders` reads back as absent.
  if (appVersion) result.emplace(Header::version, *appVersion);
  if (build) result.emplace(Header::build, *build);
  if (protocolVersion) result.emplace(Header::proto, std::to_string(*protocolVersion));
  return result;
}

std::string ClientInfo::label() const {
  if (appVersion && build) return *appVersion + " (" + *build + ")";
  if (appVersion) return *appVersion;
  if (build) return "build " + *build;
  return "unknown version";
}

std::optional<WireProtocol::Hint> ClientInfo::hint(std::int64_t macProtocol) const {
  return WireProtocol::hint(protocolVersion, macProtocol);
}

NIMBREL_JSON_DEFINE(ClientInfo)

}  // namespace nimbrel
