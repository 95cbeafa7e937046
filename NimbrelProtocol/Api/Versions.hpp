#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "NimbrelProtocol/Json/Json.hpp"

namespace nimbrel {

// The phone API's protocol numbers, and which side of a phone and a Mac should be updated.
namespace WireProtocol {
inline constexpr std::int64_t current = 5;
inline constexpr std::int64_t live = 5;
inline constexpr std::int64_t limitActions = 3;
inline constexpr std::int64_t unversioned = 1;

enum class Hint { updatePhone, updateMac };

// An absent number counts as `unversioned`; equal numbers give no hint.
std::optional<Hint> hint(std::optional<std::int64_t> phone, std::optional<std::int64_t> mac);
}  // namespace WireProtocol

// What a client app reports about itself in its request headers.
struct ClientInfo {
  std::optional<std::string> appVersion;
  std::optional<std::string> build;
  std::optional<std::int64_t> protocolVersion;

  struct Header {
    static constexpr std::string_view version = "X-Nimbrel-Version";
    static constexpr std::string_view build = "X-Nimbrel-Build";
    static constexpr std::string_view proto = "X-Nimbrel-Protocol";
  };
  // Each value is cut to this many user-perceived characters, and to this many bytes between
  // characters, before anything else reads it: a single character may be made of any number
  // of bytes.
  static constexpr size_t maxHeaderCharacters = 40;
  static constexpr size_t maxHeaderBytes = 160;

  // Reads the three headers (names in any ASCII letter case); nothing when none gives a usable
  // value.
  static std::optional<ClientInfo> fromHeaders(const std::map<std::string, std::string>& headers);
  std::map<std::string, std::string> headers() const;
  std::string label() const;
  std::optional<WireProtocol::Hint> hint(std::int64_t macProtocol) const;

  template <class V>
  void fields(V& v) {
    v("appVersion", appVersion);
    v("build", build);
    v("protocolVersion", protocolVersion);
  }
  bool operator==(const ClientInfo&) const = default;
};
NIMBREL_JSON(ClientInfo)

}  // namespace nimbrel

namespace nimbrel::json {
template <>
struct EnumStrings<WireProtocol::Hint> {
  static constexpr std::pair<WireProtocol::Hint, std::string_view> cases[] = {
      {WireProtocol::Hint::updatePhone, "updatePhone"},
      {WireProtocol::Hint::updateMac, "updateMac"},
  };
};
}  // namespace nimbrel::json
