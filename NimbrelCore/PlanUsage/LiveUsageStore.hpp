#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "NimbrelCore/PlanUsage/ClaudeCredentials.hpp"
#include "NimbrelCore/PlanUsage/UsageAccess.hpp"
#include "NimbrelCore/PlanUsage/UsageFetchError.hpp"
#include "NimbrelCore/PlanUsage/UsageLoginPolicy.hpp"
#include "NimbrelCore/PlanUsage/UsageReading.hpp"
#include "NimbrelCore/TerminalSessions/CLIConfigDir.hpp"
#include "Platform/Clock.hpp"
#include "Platform/HttpTransport.hpp"
#include "Platform/SerialQueue.hpp"

namespace nimbrel {

// The latest usage-endpoint reading of every Claude Code configuration directory, fetched with
// Claude Code's own login on a schedule with back-off. Everything lives in memory; the login
// is never written, logged or shown.
class LiveUsageStore {
 public:
  struct Status {
    std::optional<UsageReading> reading;   // the last good reading, kept through failures
    std::optional<UsageFetchError> error;  // the outcome of the last attempt
    Date nextFetch = Date::distantPast();
    std::optional<Date> keychainTokenExpires;
    std::optional<Date> readFromKeychainAt;
    std::optional<OAuthToken> token;  // a secret
    bool tokenFromKeychain = false;
    bool inFlight = false;

    // The sentences that explain where the directory's numbers come from.
    std::string explain(UsageAccess access, Date now) const;
    // Whether reading Claude Code's login again on the person's request would help.
    bool wantsClick(UsageAccess access) const;

    bool operator==(const Status&) const = default;
  };

  using LoginReader = std::function<UsageResult<OAuthToken>(const CLIConfigDir&)>;
  using AccessOf = std::function<UsageAccess(const CLIConfigDir&)>;

  // Reads and fetches nothing until asked. The defaults read Claude Code's credentials file
  // and send HTTPS through libcurl.
  explicit LiveUsageStore(LoginReader file = ClaudeCredentials::readFile,
                          LoginReader keychain = ClaudeCredentials::readKeychain,
                          HttpTransport transport = defaultTransport(),
                          std::shared_ptr<const Clock> clock = systemClock(),
                          std::optional<bool> sideBySide = std::nullopt);
  // Cancels fetches still running and waits for them to end.
  ~LiveUsageStore();
  LiveUsageStore(const LiveUsageStore&) = delete;
  LiveUsageStore& operator=(const LiveUsageStore&) = delete;

  static HttpTransport defaultTransport();

  // Seconds between fetches after a good reading; 300 unless set.
  double interval() const { return interval_.load(); }
  void setInterval(double seconds) { interval_.store(seconds); }

  // The directory's status; starts nothing and changes nothing.
  Status peek(const CLIConfigDir& dir, UsageAccess access) const;
  // The directory's status at once; starts a fetch on the store's queue when one is due.
  Status status(const CLIConfigDir& dir, UsageAccess access, Date now);
  // Starts every due fetch in parallel and waits for them, at most `timeout` seconds. Fetches
  // still running then store their outcome when they end.
  void prefetch(const std::vector<CLIConfigDir>& dirs, const AccessOf& access, double timeout);
  // The fetch the person asked for, on the store's queue; waits for it.
  Status readLogin(const CLIConfigDir& dir, UsageAccess access, Date now);
  // One complete fetch on the caller's thread; stores and returns its outcome.
  Status fetchNow(const CLIConfigDir& dir, UsageAccess access, UsageLoginPolicy::Trigger trigger,
                  Date now);

  // The server's error message in an answer's body.
  static std::optional<std::string> message(std::string_view body);

  // Cancels running fetches, drops queued ones and waits for them to end. Called by the
  // destructor, and at process exit for every store still alive then.
  void shutdown();

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  static std::string keyFor(const CLIConfigDir& dir);
  Status storedLocked(const std::string& key) const;
  bool claimLocked(const std::string& key, Date now);
  void judge(Status& s, const TransportResult& answer, Date now);

  LoginReader file_;
  LoginReader keychain_;
  HttpTransport transport_;
  std::shared_ptr<const Clock> clock_;
  bool sideBySide_;
  std::atomic<double> interval_{300};
  std::stop_source stop_;

  mutable std::mutex lock_;  // guards states_ and workers_
  std::map<std::string, Status> states_;
  std::vector<Worker> workers_;

  SerialQueue work_;
};

}  // namespace nimbrel
