#pragma once

#include <optional>
#include <string>
#include <vector>

#include "NimbrelProtocol/Pet/BuddyMood.hpp"

namespace nimbrel {

// One chat as the pet sees it.
struct BuddyChat {
  enum class Kind { needsYou, error, working, idle };

  std::string id;
  std::string profileId;
  std::string title;  // "Untitled chat" for a chat without one
  bool isTerminal = false;
  std::vector<std::string> sessionIds;  // own id, command-line session id, earlier ones
  Kind kind = Kind::idle;
  std::string reason;  // one line on why the chat has its kind

  bool operator==(const BuddyChat&) const = default;
};

// What the pet shows.
struct BuddyState {
  BuddyMood mood = BuddyMood::sleeping;
  std::optional<BuddyChat> urgent;  // the chat the mood is about
  std::vector<BuddyChat> needsYou;
  std::vector<BuddyChat> errors;
  std::vector<BuddyChat> working;
  std::vector<BuddyChat> recent;  // the first 12 chats of every kind
  // Chats that would need the user but are ignored, each with the kind it would have had.
  std::vector<BuddyChat> ignored{};

  static constexpr size_t recentLimit = 12;

  // The chats that need the user, then those with errors.
  std::vector<BuddyChat> needsAction() const;
  // Asleep: nothing urgent, every list empty.
  static BuddyState asleep() { return BuddyState{}; }

  bool operator==(const BuddyState&) const = default;
};

}  // namespace nimbrel
