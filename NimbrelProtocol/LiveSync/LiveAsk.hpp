#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "NimbrelProtocol/Json/Json.hpp"

namespace nimbrel {

struct PendingPrompt;
struct Snapshot;

// A waiting prompt as the phone's glanceable views carry it: short one-line texts and, for a
// single-choice question, its labels (a label the Mac shortened ends with "…").
struct LiveAsk {
  enum class Kind { permission, plan, choice, open };

  std::string id;
  std::string chat;
  std::string title;
  std::string account;
  std::string summary;
  Kind kind = Kind::open;
  std::optional<std::vector<std::string>> options;
  std::optional<std::string> question;

  static constexpr size_t maxCount = 3;

  // The ask for a prompt of an account with that display title.
  static LiveAsk from(const PendingPrompt& prompt, std::string_view account);
  // The asks a content carries: answerable prompts first, then the older; one per chat.
  static std::vector<LiveAsk> list(const Snapshot& snapshot, size_t max);
  // The text as one trimmed line of at most n (at least 1) characters, a cut one ending in "…".
  static std::string clip(std::string_view text, size_t n);

  template <class V>
  void fields(V& v) {
    v("id", id);
    v("chat", chat);
    v("title", title);
    v("account", account);
    v("summary", summary);
    v("kind", kind);
    v("options", options);
    v("question", question);
  }
  bool operator==(const LiveAsk&) const = default;
};
NIMBREL_JSON(LiveAsk)

}  // namespace nimbrel

namespace nimbrel::json {
template <>
struct EnumStrings<LiveAsk::Kind> {
  static constexpr std::pair<LiveAsk::Kind, std::string_view> cases[] = {
      {LiveAsk::Kind::permission, "permission"},
      {LiveAsk::Kind::plan, "plan"},
      {LiveAsk::Kind::choice, "choice"},
      {LiveAsk::Kind::open, "open"}};
  static constexpr LiveAsk::Kind unknown = LiveAsk::Kind::open;
};
}  // namespace nimbrel::json
