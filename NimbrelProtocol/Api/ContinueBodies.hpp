#pragma once

#include <optional>
#include <string>

#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Json/Json.hpp"

namespace nimbrel {

// Continues the chat the request path names on another profile, optionally with a message.
struct ContinueElsewhereBody {
  std::string requestId;
  std::optional<std::string> toProfileId;
  std::optional<std::string> text;

  template <class V>
  void fields(V& v) {
    v("requestId", requestId);
    v("toProfileId", toProfileId);
    v("text", text);
  }
  bool operator==(const ContinueElsewhereBody&) const = default;
};
NIMBREL_JSON(ContinueElsewhereBody)

// Schedules the chat the request path names to be continued; `at` is the time the phone chose.
struct ScheduleContinueBody {
  std::string requestId;
  std::optional<Date> at;

  template <class V>
  void fields(V& v) {
    v("requestId", requestId);
    v("at", at);
  }
  bool operator==(const ScheduleContinueBody&) const = default;
};
NIMBREL_JSON(ScheduleContinueBody)

}  // namespace nimbrel
