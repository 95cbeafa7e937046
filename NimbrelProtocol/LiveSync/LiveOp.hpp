#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "NimbrelProtocol/Api/Jobs.hpp"
#include "NimbrelProtocol/Json/Json.hpp"
#include "NimbrelProtocol/LiveSync/LiveAccount.hpp"
#include "NimbrelProtocol/LiveSync/LivePatches.hpp"
#include "NimbrelProtocol/LiveSync/LiveRef.hpp"
#include "NimbrelProtocol/Models/Drafts.hpp"
#include "NimbrelProtocol/Models/PendingPrompt.hpp"
#include "NimbrelProtocol/Models/QueuedReply.hpp"

namespace nimbrel {

// Why an entity went away.
enum class LiveRemoval { answered, elsewhere, timeout, gone };

// One change to one entity of the store: put a whole entity, remove one, patch a chat or the
// meta entity. Its JSON object names the change under "o": the kind for a put ("acct",
// "chat", ...), the kind and "-" for a removal, "chat~" for a chat patch, "meta" for a meta
// patch; a tag this version does not know reads as `Unknown`.
struct LiveOp {
  struct Draft {
    std::string chatId;
    ChatDraft draft;
    bool operator==(const Draft&) const = default;
  };
  struct Remove {
    LiveEntityKind kind = LiveEntityKind::chat;
    std::string id;
    std::optional<LiveRemoval> how;
    std::optional<std::string> by;  // the command that settled it
    bool operator==(const Remove&) const = default;
  };
  struct PatchChat {
    std::string id;
    ChatPatch patch;
    bool operator==(const PatchChat&) const = default;
  };
  struct PatchMeta {
    MetaPatch patch;
    bool operator==(const PatchMeta&) const = default;
  };
  struct Unknown {
    std::string tag;
    bool operator==(const Unknown&) const = default;
  };

  std::variant<LiveAccount, SessionStatus, PendingPrompt, QueuedReply, Draft, Job, Remove,
               PatchChat, PatchMeta, Unknown>
      value;

  static LiveOp account(LiveAccount account) { return {std::move(account)}; }
  static LiveOp chat(SessionStatus chat) { return {std::move(chat)}; }
  static LiveOp prompt(PendingPrompt prompt) { return {std::move(prompt)}; }
  static LiveOp reply(QueuedReply reply) { return {std::move(reply)}; }
  static LiveOp draft(std::string chatId, ChatDraft draft) {
    return {Draft{std::move(chatId), std::move(draft)}};
  }
  static LiveOp job(Job job) { return {std::move(job)}; }
  static LiveOp remove(LiveEntityKind kind, std::string id,
                       std::optional<LiveRemoval> how = std::nullopt,
                       std::optional<std::string> by = std::nullopt) {
    return {Remove{kind, std::move(id), how, std::move(by)}};
  }
  static LiveOp chatPatch(std::string id, ChatPatch patch) {
    return {PatchChat{std::move(id), std::move(patch)}};
  }
  static LiveOp meta(MetaPatch patch) { return {PatchMeta{std::move(patch)}}; }
  static LiveOp unknown(std::string tag) { return {Unknown{std::move(tag)}}; }

  // The entity the op touches (a chat patch touches its chat); nothing for an unknown op.
  std::optional<LiveRef> ref() const;
  // The tag written under "o".
  std::string tag() const;

  template <class T>
  const T* as() const {
    return std::get_if<T>(&value);
  }

  bool operator==(const LiveOp&) const = default;
};
NIMBREL_JSON(LiveOp)

}  // namespace nimbrel

namespace nimbrel::json {
template <>
struct EnumStrings<LiveRemoval> {
  static constexpr std::pair<LiveRemoval, std::string_view> cases[] = {
      {LiveRemoval::answered, "answered"},
      {LiveRemoval::elsewhere, "elsewhere"},
      {LiveRemoval::timeout, "timeout"},
      {LiveRemoval::gone, "gone"}};
  static constexpr LiveRemoval unknown = LiveRemoval::gone;
};
}  // namespace nimbrel::json
