#pragma once

#include <string_view>
#include <utility>

#include "NimbrelProtocol/Json/Json.hpp"

namespace nimbrel {

// Whether plan usage may be fetched with a Claude Code configuration folder's login.
enum class UsageAccess { off, onRequest };

constexpr std::string_view label(UsageAccess access) {
  return access == UsageAccess::off ? "Off" : "On request";
}

}  // namespace nimbrel

namespace nimbrel::json {
template <>
struct EnumStrings<UsageAccess> {
  static constexpr std::pair<UsageAccess, std::string_view> cases[] = {
      {UsageAccess::off, "off"},
      {UsageAccess::onRequest, "onRequest"},
  };
};
}  // namespace nimbrel::json
