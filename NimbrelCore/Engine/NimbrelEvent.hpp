/*
 * Carries one engine report at a time as a tagged value. Each alternative owns copies of the
 * profile, item, move or edit it concerns, so a receiver can keep an event after the engine's own
 * state has changed.
 */
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Models/ChatManage.hpp"
#include "NimbrelProtocol/Models/Limits.hpp"
#include "NimbrelProtocol/Models/PendingMove.hpp"
#include "NimbrelProtocol/Models/Profile.hpp"
#include "NimbrelProtocol/Models/RetryItem.hpp"

namespace nimbrel {

// What the engine reports besides snapshots, as it happens. Passed only in memory.
struct NimbrelEvent {
  struct AccountFree {
    Profile profile;
  };
  struct LimitReset {
    Profile profile;
  };
  struct CapSoon {
    Profile profile;
    LimitKind kind;
    Date at;
  };
  struct Limited {
    // Kind and end time are optional independently of each other, so a receiver must test both.
    Profile profile;
    std::optional<LimitKind> kind;
    std::optional<Date> until;
  };
  struct Retry {
    RetryItem item;
    std::string text;
  };
  struct Moved {
    PendingMove move;
  };
  struct Edited {
    ChatEdit edit;
  };

  // A default-constructed event holds AccountFree with a default profile.
  std::variant<AccountFree, LimitReset, CapSoon, Limited, Retry, Moved, Edited> value;
};

}  // namespace nimbrel
