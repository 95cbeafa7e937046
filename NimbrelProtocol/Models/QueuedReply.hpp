#pragma once

#include <optional>
#include <string>

#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Json/Json.hpp"

namespace nimbrel {

// A reply written on the phone that waits to be delivered into its chat. A reply with an
// `error` failed to deliver and waits for the user to retry it.
struct QueuedReply {
  std::string id;
  std::string chatId;
  std::string text;
  Date at;
  std::optional<std::string> error;

  template <class V>
  void fields(V& v) {
    v("id", id);
    v("chatId", chatId);
    v("text", text);
    v("at", at);
    v("error", error);
  }
  bool operator==(const QueuedReply&) const = default;
};
NIMBREL_JSON(QueuedReply)

}  // namespace nimbrel
