#pragma once

#include <string>

#include "NimbrelProtocol/Json/Json.hpp"
#include "NimbrelProtocol/Models/RetryItem.hpp"

namespace nimbrel {

// Sets the retry mode of the account whose profile the request path names.
struct ModeBody {
  std::string requestId;
  RetryMode mode = RetryMode::ui;

  template <class V>
  void fields(V& v) {
    v("requestId", requestId);
    v("mode", mode);
  }
  bool operator==(const ModeBody&) const = default;
};
NIMBREL_JSON(ModeBody)

// Hides an account from the lists, or shows it again, by its hide key.
struct AccountVisibilityBody {
  std::string requestId;
  std::string key;
  bool hidden = false;

  template <class V>
  void fields(V& v) {
    v("requestId", requestId);
    v("key", key);
    v("hidden", hidden);
  }
  bool operator==(const AccountVisibilityBody&) const = default;
};
NIMBREL_JSON(AccountVisibilityBody)

// Moves a desktop chat to a chat location ("<profile>/<account>/<organisation>").
struct MoveBody {
  std::string requestId;
  std::string sessionId;
  std::string toLocationId;

  template <class V>
  void fields(V& v) {
    v("requestId", requestId);
    v("sessionId", sessionId);
    v("toLocationId", toLocationId);
  }
  bool operator==(const MoveBody&) const = default;
};
NIMBREL_JSON(MoveBody)

}  // namespace nimbrel
