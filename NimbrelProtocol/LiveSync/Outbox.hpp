#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "NimbrelProtocol/Api/Jobs.hpp"
#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Json/Json.hpp"
#include "NimbrelProtocol/LiveSync/LiveFrame.hpp"
#include "NimbrelProtocol/LiveSync/LiveState.hpp"

namespace nimbrel {

// What a queued command does to the phone's screens while it is on its way. JSON: one key,
// the case name, holding the payload's fields.
struct OutboxEffect {
  struct Answer {
    std::string chatId;
    std::string promptId;
    std::optional<std::string> toolUseId;
    template <class V>
    void fields(V& v) {
      v("chatId", chatId);
      v("promptId", promptId);
      v("toolUseId", toolUseId);
    }
    bool operator==(const Answer&) const = default;
  };
  struct Reply {
    std::string chatId;
    std::string text;
    template <class V>
    void fields(V& v) {
      v("chatId", chatId);
      v("text", text);
    }
    bool operator==(const Reply&) const = default;
  };
  struct Stop {
    std::string chatId;
    template <class V>
    void fields(V& v) {
      v("chatId", chatId);
    }
    bool operator==(const Stop&) const = default;
  };
  struct Other {
    template <class V>
    void fields(V&) {}
    bool operator==(const Other&) const = default;
  };

  std::variant<Answer, Reply, Stop, Other> value = Other{};

  static OutboxEffect answer(std::string chatId, std::string promptId,
                             std::optional<std::string> toolUseId = std::nullopt) {
    return {Answer{std::move(chatId), std::move(promptId), std::move(toolUseId)}};
  }
  static OutboxEffect reply(std::string chatId, std::string text) {
    return {Reply{std::move(chatId), std::move(text)}};
  }
  static OutboxEffect stop(std::string chatId) { return {Stop{std::move(chatId)}}; }
  static OutboxEffect other() { return {Other{}}; }

  std::optional<std::string> chatId() const;
  // Only replies wait while the Mac is out of reach.
  bool waitsOffline() const { return std::holds_alternative<Reply>(value); }

  template <class T>
  const T* as() const {
    return std::get_if<T>(&value);
  }
  bool operator==(const OutboxEffect&) const = default;
};
NIMBREL_JSON(OutboxEffect)

// One command queued for a Mac and what became of it.
struct OutboxEntry {
  enum class State { local, sent, accepted, done, queuedOffline, failed };

  std::string cid;
  std::optional<std::string> mac;
  LiveCommand command;
  OutboxEffect effect;
  Date createdAt;
  State state = State::local;
  Date stateAt;
  std::optional<std::string> job;
  std::optional<std::string> reason;
  std::int64_t attempts = 0;

  static OutboxEntry make(LiveCommand command, OutboxEffect effect, std::optional<std::string> mac,
                          State state, Date now);

  const std::string& id() const { return cid; }
  bool isPending() const { return state != State::done && state != State::failed; }
  bool showsOverlay() const { return state != State::done; }
  // For `macId`: both absent, or both present and equal.
  bool isFor(const std::optional<std::string>& macId) const { return mac == macId; }

  template <class V>
  void fields(V& v) {
    v("cid", cid);
    v("mac", mac);
    v("command", command);
    v("effect", effect);
    v("createdAt", createdAt);
    v("state", state);
    v("stateAt", stateAt);
    v("job", job);
    v("reason", reason);
    v("attempts", attempts);
  }
  bool operator==(const OutboxEntry&) const = default;
};
NIMBREL_JSON(OutboxEntry)

// The phone's queue of commands for its Macs: when each counts as sent, accepted, done or
// failed, time-outs, replies kept while a Mac is out of reach, and what the screens should
// hide or show meanwhile. A plain value: it sends nothing and the time is always passed in.
class Outbox {
 public:
  using State = OutboxEntry::State;
  using MacId = std::optional<std::string>;

  static constexpr double ackTimeout = 30;
  static constexpr double answerTimeout = 45;
  static constexpr std::string_view reasonNoAck = "The Mac didn't confirm.";
  static constexpr std::string_view reasonUnreachable = "Couldn't reach the Mac.";
  static constexpr std::string_view reasonStillOpen =
      "The Mac took the answer but hasn't confirmed the question closed.";
  static constexpr std::string_view reasonRefused = "The Mac refused it.";

  const std::vector<OutboxEntry>& entries() const { return entries_; }
  const OutboxEntry* find(const std::string& cid) const;

  // The existing entry when the command's id is already queued.
  OutboxEntry add(const LiveCommand& command, OutboxEffect effect, const MacId& mac, bool online,
                  Date now);
  std::vector<OutboxEntry> toSend(const MacId& mac) const;

  void markSent(const std::string& cid, Date now);
  void disconnected(const MacId& mac, Date now);
  void apply(const LiveAck& ack, Date now);
  void apply(const Job& job, Date now);
  void apply(const LiveChange& change, Date now);
  void apply(const LiveApplyResult& result, Date now);
  // Time-outs; accepted answers are checked against `replica` (the given Mac's) when given.
  void tick(Date now, const LiveState* replica, const MacId& mac);
  void retry(const std::string& cid, bool online, Date now);
  void dismiss(const std::string& cid);
  void removeDone();

  std::set<std::string> hiddenPromptIds(const MacId& mac) const;
  std::set<std::string> hiddenToolUseIds(const MacId& mac) const;
  std::vector<OutboxEntry> replies(const std::string& chatId, const MacId& mac) const;
  std::set<std::string> stoppingChats(const MacId& mac) const;
  std::set<std::string> workingChats(const MacId& mac) const;

  static bool allows(State from, State to);

  template <class V>
  void fields(V& v) {
    v("entries", entries_);
  }
  bool operator==(const Outbox&) const = default;

 private:
  OutboxEntry* entry(const std::string& cid);
  static void move(OutboxEntry& entry, State to, Date now);
  static void accept(OutboxEntry& entry, Date now);
  static void refuse(OutboxEntry& entry, const std::optional<std::string>& reason, Date now);
  static void fail(OutboxEntry& entry, std::string_view reason, Date now);
  static void settle(OutboxEntry& entry, JobStatus status, const std::optional<std::string>& reason,
                     Date now);

  std::vector<OutboxEntry> entries_;
};
NIMBREL_JSON(Outbox)

}  // namespace nimbrel

namespace nimbrel::json {
template <>
struct EnumStrings<OutboxEntry::State> {
  using State = OutboxEntry::State;
  static constexpr std::pair<State, std::string_view> cases[] = {
      {State::local, "local"},
      {State::sent, "sent"},
      {State::accepted, "accepted"},
      {State::done, "done"},
      {State::queuedOffline, "queued-offline"},
      {State::failed, "failed"}};
};
}  // namespace nimbrel::json
