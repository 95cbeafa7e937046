#pragma once

#include <optional>
#include <string>

#include "NimbrelProtocol/Json/Json.hpp"

namespace nimbrel {

// Asks the Mac to end a terminal chat's claude and continue the chat in the background.
struct TakeOverBody {
  std::string requestId;
  std::optional<std::string> text;

  template <class V>
  void fields(V& v) {
    v("requestId", requestId);
    v("text", text);
  }
  bool operator==(const TakeOverBody&) const = default;
};
NIMBREL_JSON(TakeOverBody)

}  // namespace nimbrel
