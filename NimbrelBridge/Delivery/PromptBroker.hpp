#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "NimbrelProtocol/Api/ChatBodies.hpp"
#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Json/Json.hpp"
#include "NimbrelProtocol/Models/PendingPrompt.hpp"
#include "Platform/Clock.hpp"

namespace nimbrel::bridge {

// Whether a permission hook's request is kept for the phone.
enum class HookHold {
  hold,     // keep it until it is answered or its wait runs out
  release,  // hand it back to Claude Code's own prompt at once
  grace,    // not known yet: keep it for now, ask again, release it when the grace ends
};

// A ready-made hold rule for the host. `reachable` is accepted but does not change the result.
HookHold decideHookHold(bool paired, bool reachable, std::optional<bool> terminalChat);

// What became of a permission hook's request.
enum class HookOutcome { held, answered, noPhone, timedOut, handedBack };

// Why the phone's answer could not be given.
enum class PromptAnswerError { gone, noAnswers, notAnswerable };
std::string_view message(PromptAnswerError error);

// A prompt answered recently, kept so that other copies of it are not offered again.
struct Tombstone {
  std::string chatId;
  std::optional<std::string> toolUseId;
  Date at;
  std::string promptId;

  bool covers(const PendingPrompt& prompt) const;
  bool operator==(const Tombstone&) const = default;
};

// The chat's title and the profile it belongs to, as the host names them.
struct ChatLabel {
  std::string title;
  std::string profileId;
  bool operator==(const ChatLabel&) const = default;
};

// The host's end of the prompt socket. Each connection brings one request line from the
// permission hook or the permission-prompt tool and waits, as a listed prompt, for at most one
// reply line: the phone's answer, a hand-back, or the end of its wait. Every connection is
// checked to come from this user before a byte of it is read.
//
// One thread serves every connection from one poll set: it accepts, reads each request line,
// holds the connection while its prompt waits, notices a peer that hangs up, and writes each
// reply, so a waiting prompt costs a connection, not a thread. No peer can hold the broker up:
// the request line must come within `lineTimeout`, at most `maxConnections` are served at once
// (more are closed at once), and a reply is written outside the lock, without waiting, to a
// reader that must take it within `replyTimeout`.
class PromptBroker : public std::enable_shared_from_this<PromptBroker> {
 public:
  static constexpr double timeout = 600;        // wait of a permission-prompt tool's request
  static constexpr double hookMaxWait = 18000;  // default and longest wait of a hook request
  static constexpr double tombstoneLife = 3600;
  static constexpr double defaultHookGrace = 10;
  static constexpr double hookLateness = 5;
  static constexpr std::string_view hookPrefix = "k-";
  static constexpr std::size_t maxPathBytes = 103;
  static constexpr std::size_t maxLineBytes = 1048576;
  static constexpr std::size_t maxTombstones = 256;
  static constexpr std::size_t maxHookLog = 256;
  static constexpr std::size_t maxHeldToolUses = 512;
  static constexpr double lineTimeout = 10;  // for the request line to arrive
  static constexpr double replyTimeout = 5;  // for the reader to take its reply
  static constexpr int defaultMaxConnections = 256;

  // The serving thread keeps the broker alive while it runs, so it is always shared.
  static std::shared_ptr<PromptBroker> create(std::string path,
                                              std::shared_ptr<const Clock> clock = systemClock());
  PromptBroker(const PromptBroker&) = delete;
  PromptBroker& operator=(const PromptBroker&) = delete;

  const std::string& path() const { return path_; }

  // Set by the host before start(); read without the lock.
  std::function<std::optional<ChatLabel>(const std::string& chatId)> describe;
  std::function<HookHold(const std::string& chatId)> holdHook;
  // The waiting prompts after a change, one call at a time on a thread of the broker's own, so
  // whoever made the change (a phone's answer too) never waits for it. Changes made while it
  // runs are coalesced: once it returns it is called once more with the list as it is then,
  // so the last list it is given is the current one. It runs with no lock of the broker held
  // and may answer, release or clear prompts itself.
  std::function<void(const std::vector<PendingPrompt>&)> onChange;
  double hookGrace = defaultHookGrace;
  // The longest the serving thread sleeps before it looks at the clock again while connections
  // are open; the next deadline, a peer and the end of a prompt wake it sooner. A clock other
  // than the system's needs short looks. A request in grace asks `holdHook` again every
  // `gracePoll`.
  std::chrono::milliseconds holdPoll{5000};
  std::chrono::milliseconds gracePoll{250};
  // How long accepting pauses when the process is out of descriptors or buffers.
  std::chrono::milliseconds acceptPause{100};
  int maxConnections = defaultMaxConnections;
  // The only user whose connections are served.
  uid_t allowedUid;

  // Listens on the path (0600) and starts accepting. Fails with EIO (no socket),
  // ENAMETOOLONG (path over 103 bytes) or EADDRINUSE (bind or listen failed).
  std::error_code start();
  // Stops accepting, hands back hook requests, denies the others and removes the socket file.
  void stop();

  static bool isHook(std::string_view id);
  static bool isQuestion(std::string_view toolName);

  // The waiting prompts, oldest first.
  std::vector<PendingPrompt> prompts() const;
  std::optional<std::string> toolUseId(const std::string& promptId) const;

  std::optional<PromptAnswerError> answer(
      const std::string& id, PromptDecision decision,
      const std::optional<std::map<std::string, std::string>>& answers);
  bool answer(const std::string& id, bool allow, const std::optional<std::string>& message);
  struct ReplyOrError {
    std::optional<json::Value> reply;
    std::optional<PromptAnswerError> error;
  };
  static ReplyOrError reply(std::string_view tool, const std::optional<json::Value>& input,
                            const std::optional<json::Value>& suggestions, PromptDecision decision,
                            const std::optional<std::map<std::string, std::string>>& answers);
  bool release(const std::string& id);
  void clear(const std::string& chatId);

  void tombstone(const std::string& chatId, const std::optional<std::string>& toolUseId, Date now);
  std::vector<Tombstone> tombstones(Date now);
  bool isAnswered(const PendingPrompt& prompt, Date now);
  std::vector<PendingPrompt> removingAnswered(std::vector<PendingPrompt> prompts, Date now);

  std::optional<HookOutcome> hookOutcome(const std::string& chatId,
                                         const std::optional<std::string>& toolUseId,
                                         Date now) const;
  static std::optional<std::string_view> hookReason(std::optional<HookOutcome> outcome,
                                                    bool hookInstalled, double age);

  // Threads of this broker still running: the one serving the socket, and the one handing a
  // change to onChange.
  int runningThreads() const { return running_.load(); }
  // Connections open now: reading their line, waiting for an answer or taking their reply.
  int openConnections() const { return connections_.load(); }

 private:
  struct Loop;
  struct Admission;
  class Serving;
  struct Entry {
    PendingPrompt prompt;
    std::shared_ptr<Loop> loop;  // serves its connection and writes its reply
    std::optional<json::Value> input;
    std::optional<json::Value> suggestions;
    std::optional<std::string> toolUseId;
  };
  // How a finisher ends an entry.
  struct Finish {
    std::optional<json::Value> reply;
    std::optional<HookOutcome> outcome;  // recorded for hook ids only
    bool remember = false;
  };
  struct Request;

  PromptBroker(std::string path, std::shared_ptr<const Clock> clock);

  void serve(const std::shared_ptr<Loop>& loop);  // the loop's thread, until it has stopped
  Admission admit(std::string_view text, const std::shared_ptr<Loop>& loop);
  void peerGone(const std::string& id, Loop& loop);
  void endGrace(const std::string& id);
  void timeOut(const std::string& id);
  bool finish(const std::string& id, const Finish& how);
  int pollUntil(double deadline) const;
  bool markChanged();  // lock held
  void startHandOver();
  void handOver();
  std::vector<PendingPrompt> sortedPrompts() const;  // lock held
  void relabel(const std::string& id, const ChatLabel& label);
  void remember(const Entry& entry, Date now);
  void log(const std::string& chatId, const std::optional<std::string>& toolUseId,
           HookOutcome outcome, Date now);
  void dropOldTombstones(Date now);
  static std::optional<std::string> line(const json::Value& reply);
  std::string newId(bool hook) const;

  const std::string path_;
  const std::shared_ptr<const Clock> clock_;
  mutable std::mutex lock_;
  std::map<std::string, Entry> pending_;
  std::shared_ptr<Loop> loop_;  // the one serving the socket; guarded by lock_
  std::vector<Tombstone> tombstones_;
  std::map<std::string, std::string> heldToolUse_;
  std::map<std::string, std::pair<HookOutcome, Date>> hookLog_;
  // A change not yet handed to onChange, and whether a thread is handing changes over.
  bool changed_ = false;
  bool handingOver_ = false;
  std::atomic<int> running_{0};
  std::atomic<int> connections_{0};  // changed by the serving thread only
};

}  // namespace nimbrel::bridge
