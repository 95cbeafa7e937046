#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "NimbrelCore/Base/RetryError.hpp"
#include "NimbrelCore/Retry/RetryRequest.hpp"
#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Models/AccountStatus.hpp"
#include "NimbrelProtocol/Models/Profile.hpp"
#include "NimbrelProtocol/Models/RetryItem.hpp"
#include "NimbrelProtocol/Models/SessionStatus.hpp"

namespace nimbrel {

struct Config;

// The process-wide engine lock: one process per user owns the retry engine.
namespace EngineLock {
// True when this process holds engine.lock (taken once, kept until the process exits or it
// takes the lock of another path).
bool acquire();
bool acquire(const std::filesystem::path& lockFile);
// Whether some process (this one included) holds engine.lock, learnt from the system's lock
// table without taking the lock. When that can't be learnt, it counts as held.
bool heldByAnyone();
bool heldByAnyone(const std::filesystem::path& lockFile);
// Whether the lock's path still names the file this process holds locked (same device and
// inode). A lock file removed or replaced means another process may own the engine now: the
// hold is given up, and this is false from then on.
bool stillHeld();
}  // namespace EngineLock

// The content of state.json.
struct EngineState {
  std::vector<RetryItem> items;
  template <class V>
  void fields(V& v) {
    v("items", items);
  }
  bool operator==(const EngineState&) const = default;
};
NIMBREL_JSON(EngineState)

// The retry queue of this process. The owner writes state.json; other processes read it and
// hand their requests to the owner through the request file. Lives on the monitor's queue.
class RetryEngine {
 public:
  struct Files {
    std::filesystem::path state;
    std::filesystem::path requests;
    std::filesystem::path log;  // retry-log.jsonl; nothing is logged when empty
  };
  using CanonicalId = std::function<std::string(const std::string&)>;
  using Report = std::function<void(const RetryItem&, const std::string&)>;

  // The two ways a continue message is delivered; both block until the send is handed over.
  struct Senders {
    std::function<RetryResult(const std::string& message, const SessionInfo&, const Profile&)> ui;
    std::function<RetryResult(const std::string& message, const SessionInfo&, const Profile&,
                              const std::vector<std::string>& extraArgs)>
        cli;
  };
  // Typing into the desktop app under the UI lock, and a headless `claude` run.
  static Senders systemSenders();

  // The log's counts of one retry mode.
  struct ModeStats {
    RetryMode mode = RetryMode::ui;
    std::int64_t sent = 0;
    std::int64_t sendFailed = 0;
    std::int64_t verified = 0;
    std::int64_t relimited = 0;
    std::int64_t noResponse = 0;
    // Seconds: the mean latency of the "verified" lines that carry one.
    std::optional<double> avgLatency;

    bool operator==(const ModeStats&) const = default;
  };

  // An item whose resetsAt is exactly this is due at once.
  static constexpr Date forcedAt = Date::distantPast();

  RetryEngine(bool owner, Files files, CanonicalId canonicalId = {},
              Senders senders = systemSenders());

  bool owner() const { return owner_; }
  // Stops acting as the owner for good: no more sends, saves or request taking.
  void resign() { owner_ = false; }
  const std::vector<RetryItem>& items() const { return items_; }
  Report onEvent;

  // Reads state.json. One that reads but does not decode (cut short, or holding what this build
  // cannot read) is set aside first, so no save ever writes over it.
  void load();
  void saveState() const;
  // Where this process set an undecodable state.json aside, when it did.
  const std::optional<std::filesystem::path>& stateSetAside() const { return stateSetAside_; }
  // A non-owner's step of every cycle: reload state.json when its modification time changed.
  void refreshState();
  // The owner's first step of every cycle: take and apply the requests other processes left.
  void takeRequests();

  void request(const RetryRequest& request);
  void retryNow(const std::optional<std::string>& profileId);
  bool retryNowItem(const std::string& itemId);
  bool retryNowSession(const std::string& sessionId);
  void dismiss(const std::string& itemId);
  static bool forceDue(RetryItem& item);

  // One cycle of the owner: requests, new stops, verification, at most one send, clean-up.
  // A non-owner only refreshes its copy of the queue. `statuses` are the poll's desktop chats.
  void update(const std::vector<SessionStatus>& statuses,
              const std::vector<AccountStatus>& accounts, const std::vector<Profile>& profiles,
              const Config& config, Date now);

  static bool isDue(const RetryItem& item, std::optional<Date> limitedUntil, double retryDelay,
                    Date now);
  static std::optional<RetryMode> sendMode(const RetryItem& item, RetryMode configured);
  static void beginSend(RetryItem& item, RetryMode mode, Date now);
  static bool continuedManually(const RetryItem& item, const TranscriptTail& tail);

  // Appends one line about the item to the log; failures are ignored.
  void log(const RetryItem& item, const std::string& outcome,
           const std::optional<std::string>& detail, Date now,
           std::optional<double> latency = std::nullopt) const;

  // Counts per retry mode of this data folder's log, in the order ui, cli, off, leaving out
  // modes without a readable line.
  static std::vector<ModeStats> stats();
  static std::vector<ModeStats> stats(const std::filesystem::path& logFile);
  static std::vector<ModeStats> statsOf(std::string_view logText);

  Date lastExecution = Date::distantPast();

 private:
  void apply(const RetryRequest& request);
  bool queueNewStops(const std::vector<SessionStatus>& statuses,
                     const std::vector<AccountStatus>& accounts, const Config& config, Date now);
  bool followItems(const std::vector<SessionStatus>& statuses,
                   const std::vector<AccountStatus>& accounts, const Config& config, Date now);
  bool sendOne(const std::vector<SessionStatus>& statuses,
               const std::vector<AccountStatus>& accounts, const std::vector<Profile>& profiles,
               const Config& config, Date now);
  void report(const RetryItem& item, const std::string& text) const;

  Senders senders_;

  bool owner_;
  Files files_;
  CanonicalId canonicalId_;
  std::vector<RetryItem> items_;
  std::optional<Date> stateMtime_;
  std::optional<std::filesystem::path> stateSetAside_;
  std::set<std::string> readyNotified_;
};

}  // namespace nimbrel
