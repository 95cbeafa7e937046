#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "NimbrelCore/PlanUsage/ClaudeCredentials.hpp"
#include "NimbrelCore/Base/UsageAccess.hpp"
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
  // Cancels fetches still running and waits a moment for them to end; one stuck past that is
  // left to end on its own and never touches the store again.
  ~LiveUsageStore();
  LiveUsageStore(const LiveUsageStore&) = delete;
  LiveUsageStore& operator=(const LiveUsageStore&) = delete;

  static HttpTransport defaultTransport();

  // Seconds between fetches after a good reading; 300 unless set.
  double interval() const;
  void setInterval(double seconds);

  // The directory's status; starts nothing and changes nothing.
  Status peek(const CLIConfigDir& dir, UsageAccess access) const;
  // The directory's status at once; starts a fetch on the store's queue when one is due.
  Status status(const CLIConfigDir& dir, UsageAccess access, Date now);
  // Starts every due fetch in parallel and waits for them, at most `timeout` seconds. Fetches
  // still running then store their outcome when they end.
  void prefetch(const std::vector<CLIConfigDir>& dirs, const AccessOf& access, double timeout);
  // The fetch the person asked for, on the store's queue; waits for it. While one runs for the
  // directory, another gives the stored status at once.
  Status readLogin(const CLIConfigDir& dir, UsageAccess access, Date now);
  // One complete fetch on the caller's thread; stores and returns its outcome.
  Status fetchNow(const CLIConfigDir& dir, UsageAccess access, UsageLoginPolicy::Trigger trigger,
                  Date now);

  // The server's error message in an answer's body.
  static std::optional<std::string> message(std::string_view body);

  // Cancels running fetches, drops queued ones and waits for them to end, a moment at most.
  // Called by the destructor, and at process exit for every store still alive then.
  void shutdown();

 private:
  // Everything a fetch uses. Each fetch thread holds it, so a fetch still stuck in its
  // request when the store goes away ends later without touching the store.
  struct Shared {
    LoginReader file;
    LoginReader keychain;
    HttpTransport transport;
    std::shared_ptr<const Clock> clock;
    bool sideBySide = false;
    std::atomic<double> interval{300};
    std::stop_source stop;

    std::mutex lock;  // guards states, running and loginReads
    std::map<std::string, Status> states;
    int running = 0;                   // fetch threads not yet ended
    std::set<std::string> loginReads;  // directories whose asked-for login read runs
    std::condition_variable ended;

    Status storedLocked(const std::string& key) const;
    bool claimLocked(const std::string& key, Date now);
  };
  struct FetchGroup;

  static std::string keyFor(const CLIConfigDir& dir);
  static Status fetch(Shared& shared, const CLIConfigDir& dir, UsageAccess access,
                      UsageLoginPolicy::Trigger trigger, Date now);
  static void judge(const Shared& shared, Status& s, const TransportResult& answer, Date now);
  // Runs a claimed fetch on a thread of its own; false (and the claim undone) when no thread
  // could be started. Holds `shared.lock`.
  bool startFetchLocked(const CLIConfigDir& dir, UsageAccess access,
                        const std::shared_ptr<FetchGroup>& group);

  // The queue readLogin runs on, made by its first call (under `shared_->lock`): most stores
  // never read a login, and a thread's start is a good part of a short command's own time.
  SerialQueue* work();

  std::shared_ptr<Shared> shared_;
  std::unique_ptr<SerialQueue> work_;
};

}  // namespace nimbrel
