#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "NimbrelCore/Retry/RetryRequest.hpp"
#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Models/RetryItem.hpp"

namespace nimbrel {

// The process-wide engine lock: one process per user owns the retry engine.
namespace EngineLock {
// True when this process holds engine.lock (taken once, kept until the process exits).
bool acquire();
bool acquire(const std::filesystem::path& lockFile);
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
  };
  using CanonicalId = std::function<std::string(const std::string&)>;
  using Report = std::function<void(const RetryItem&, const std::string&)>;

  // An item whose resetsAt is exactly this is due at once.
  static constexpr Date forcedAt = Date::distantPast();

  RetryEngine(bool owner, Files files, CanonicalId canonicalId = {});

  bool owner() const { return owner_; }
  const std::vector<RetryItem>& items() const { return items_; }
  Report onEvent;

  void load();
  void saveState() const;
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

  Date lastExecution = Date::distantPast();

 private:
  void apply(const RetryRequest& request);

  bool owner_;
  Files files_;
  CanonicalId canonicalId_;
  std::vector<RetryItem> items_;
  std::optional<Date> stateMtime_;
  std::set<std::string> readyNotified_;
};

}  // namespace nimbrel
