#include "NimbrelCore/PlanUsage/LiveUsageStore.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <set>
#include <system_error>

#include "NimbrelCore/Engine/Paths.hpp"
#include "NimbrelCore/PlanUsage/UsageAPI.hpp"
#include "NimbrelCore/PlanUsage/UsageJSON.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "Platform/CurlTransport.hpp"

namespace nimbrel {

namespace {

using Trigger = UsageLoginPolicy::Trigger;
using Step = UsageLoginPolicy::Step;

constexpr double kLoginWait = 600;
constexpr double kScopeWait = 3600;
constexpr double kNetworkWait = 120;
constexpr double kHttpWait = 300;
constexpr double kUnreadableWait = 600;
constexpr double kRateLimitMinimum = 60;
constexpr double kRateLimitDefault = 900;
// A Retry-After beyond a day is read as a day, so one odd answer cannot stop fetching for good.
constexpr double kRateLimitMaximum = 86400;

// Stores still alive when the process exits are shut down before static objects go away, so no
// fetch thread outlives what it uses. Never destroyed itself.
struct LiveStores {
  std::mutex mutex;
  std::set<LiveUsageStore*> stores;
};

LiveStores& liveStores() {
  static LiveStores* stores = new LiveStores;
  return *stores;
}

void shutDownLiveStores() {
  LiveStores& all = liveStores();
  std::lock_guard hold(all.mutex);
  for (LiveUsageStore* store : all.stores) store->shutdown();
}

void registerStore(LiveUsageStore* store) {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(shutDownLiveStores); });
  LiveStores& all = liveStores();
  std::lock_guard hold(all.mutex);
  all.stores.insert(store);
}

void unregisterStore(LiveUsageStore* store) {
  LiveStores& all = liveStores();
  std::lock_guard hold(all.mutex);
  all.stores.erase(store);
}

// The seconds of a Retry-After header, or nothing when it is no decimal number.
std::optional<double> retryAfterSeconds(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  json::Node text = *header;
  return UsageJSON::number(&text);
}

double rateLimitWait(const HttpResponse& response) {
  auto seconds = retryAfterSeconds(response.header("Retry-After"));
  if (!seconds) return kRateLimitDefault;
  return std::clamp(*seconds, kRateLimitMinimum, kRateLimitMaximum);
}

// Waits for a number of fetches to finish.
struct FetchGroup {
  std::mutex mutex;
  std::condition_variable finished;
  int pending = 0;

  void leave() {
    std::lock_guard hold(mutex);
    --pending;
    finished.notify_all();
  }
  void wait(double timeout) {
    std::unique_lock hold(mutex);
    finished.wait_for(hold, std::chrono::nanoseconds(delayNanos(timeout)),
                      [this] { return pending == 0; });
  }
};

}  // namespace

LiveUsageStore::LiveUsageStore(LoginReader file, LoginReader keychain, HttpTransport transport,
                               std::shared_ptr<const Clock> clock, std::optional<bool> sideBySide)
    : file_(std::move(file)),
      keychain_(std::move(keychain)),
      transport_(std::move(transport)),
      clock_(std::move(clock)),
      sideBySide_(sideBySide.value_or(Paths::isSideBySide())),
      work_("nimbrel.usage", clock_) {
  registerStore(this);
}

LiveUsageStore::~LiveUsageStore() {
  unregisterStore(this);
  shutdown();
}

HttpTransport LiveUsageStore::defaultTransport() {
  return curlTransport();
}

void LiveUsageStore::shutdown() {
  stop_.request_stop();
  work_.stop();
  std::vector<Worker> workers;
  {
    std::lock_guard hold(lock_);
    workers.swap(workers_);
  }
  for (auto& worker : workers) {
    if (worker.thread.joinable()) worker.thread.join();
  }
}

std::string LiveUsageStore::keyFor(const CLIConfigDir& dir) {
  std::error_code error;
  std::filesystem::path path = std::filesystem::absolute(dir.dir, error);
  if (error) path = dir.dir;
  std::string key = path.lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

LiveUsageStore::Status LiveUsageStore::storedLocked(const std::string& key) const {
  auto found = states_.find(key);
  return found == states_.end() ? Status{} : found->second;
}

bool LiveUsageStore::claimLocked(const std::string& key, Date now) {
  Status s = storedLocked(key);
  if (s.inFlight || now < s.nextFetch) return false;
  s.inFlight = true;
  states_[key] = s;
  return true;
}

LiveUsageStore::Status LiveUsageStore::peek(const CLIConfigDir& dir, UsageAccess access) const {
  if (access == UsageAccess::off) {
    Status off;
    off.error = UsageFetchError::usageOff();
    return off;
  }
  const std::string key = keyFor(dir);
  std::lock_guard hold(lock_);
  return storedLocked(key);
}

LiveUsageStore::Status LiveUsageStore::status(const CLIConfigDir& dir, UsageAccess access,
                                              Date now) {
  const std::string key = keyFor(dir);
  Status s;
  {
    std::lock_guard hold(lock_);
    if (access == UsageAccess::off) {
      states_.erase(key);
      s.error = UsageFetchError::usageOff();
      return s;
    }
    if (!claimLocked(key, now)) return storedLocked(key);
    s = storedLocked(key);
  }
  work_.post([this, dir, access] { fetchNow(dir, access, Trigger::poll, Date{clock_->now()}); });
  return s;
}

void LiveUsageStore::prefetch(const std::vector<CLIConfigDir>& dirs, const AccessOf& access,
                              double timeout) {
  auto group = std::make_shared<FetchGroup>();
  for (const auto& dir : dirs) {
    const UsageAccess dirAccess = access(dir);
    if (dirAccess == UsageAccess::off) continue;
    const std::string key = keyFor(dir);
    std::lock_guard hold(lock_);
    if (stop_.stop_requested() || !claimLocked(key, Date{clock_->now()})) continue;
    {
      std::lock_guard count(group->mutex);
      ++group->pending;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      std::thread thread([this, dir, dirAccess, group, done] {
        fetchNow(dir, dirAccess, Trigger::poll, Date{clock_->now()});
        done->store(true);
        group->leave();
      });
      workers_.push_back(Worker{std::move(thread), done});
    } catch (const std::system_error&) {
      Status s = storedLocked(key);
      s.inFlight = false;
      states_[key] = s;
      group->leave();
    }
  }
  group->wait(timeout);

  // Threads of fetches that ended are joined here; the rest at shutdown.
  std::vector<Worker> finished;
  {
    std::lock_guard hold(lock_);
    auto ended = std::stable_partition(workers_.begin(), workers_.end(),
                                       [](const Worker& w) { return !w.done->load(); });
    std::move(ended, workers_.end(), std::back_inserter(finished));
    workers_.erase(ended, workers_.end());
  }
  for (auto& worker : finished) worker.thread.join();
}

LiveUsageStore::Status LiveUsageStore::readLogin(const CLIConfigDir& dir, UsageAccess access,
                                                 Date now) {
  std::optional<Status> result;
  const bool ran = work_.runSync([&] {
    const std::string key = keyFor(dir);
    {
      std::lock_guard hold(lock_);
      Status s = storedLocked(key);
      s.token.reset();
      s.tokenFromKeychain = false;
      states_[key] = s;
    }
    result = fetchNow(dir, access, Trigger::userAction, now);
  });
  if (!ran || !result) return peek(dir, access);
  return *result;
}

LiveUsageStore::Status LiveUsageStore::fetchNow(const CLIConfigDir& dir, UsageAccess access,
                                                Trigger trigger, Date now) {
  const std::string key = keyFor(dir);
  Status s;
  {
    std::lock_guard hold(lock_);
    s = storedLocked(key);
  }
  const std::optional<OAuthToken> held = s.token;

  auto finish = [&] {
    Status result = s;
    s.inFlight = false;
    std::lock_guard hold(lock_);
    if (access == UsageAccess::off) {
      states_.erase(key);
    } else {
      states_[key] = s;
    }
    return result;
  };

  std::vector<UsageFetchError> failures;
  std::optional<OAuthToken> token;
  for (Step step : UsageLoginPolicy::steps(access, trigger, held, now, sideBySide_)) {
    switch (step) {
      case Step::off:
        s = Status{};
        s.error = UsageFetchError::usageOff();
        return finish();
      case Step::useHeld:
        token = held;
        break;
      case Step::readFile: {
        auto read = file_(dir);
        if (!read) {
          failures.push_back(read.error());
        } else if (read->isExpired(now)) {
          failures.push_back(UsageFetchError::tokenExpired(*read->expiresAt));
        } else {
          token = read.value();
          s.tokenFromKeychain = false;
        }
        break;
      }
      case Step::readKeychain: {
        s.readFromKeychainAt = now;
        auto read = keychain_(dir);
        if (!read) {
          failures.push_back(read.error());
        } else {
          token = read.value();
          s.tokenFromKeychain = true;
        }
        break;
      }
    }
    if (token) break;
  }

  if (!token) {
    s.token.reset();
    if (trigger == Trigger::userAction) {
      auto denied = std::find_if(failures.begin(), failures.end(), [](const auto& f) {
        return f.kind() == UsageFetchError::Kind::keychainDenied;
      });
      if (denied != failures.end()) {
        s.error = *denied;
      } else if (!failures.empty()) {
        s.error = failures.back();
      } else {
        s.error = UsageFetchError::needsLogin();
      }
      s.keychainTokenExpires.reset();
    } else if (s.tokenFromKeychain && held && held->expiresAt) {
      s.error = UsageFetchError::loginExpired(*held->expiresAt);
    } else if (!s.error || s.error->kind() == UsageFetchError::Kind::usageOff) {
      s.error = UsageFetchError::needsLogin();
    }
    s.tokenFromKeychain = false;
    s.nextFetch = now + kLoginWait;
    return finish();
  }

  if (token->scopes && std::find(token->scopes->begin(), token->scopes->end(),
                                 ClaudeCredentials::scope) == token->scopes->end()) {
    s.token.reset();
    s.error = UsageFetchError::missingScope(std::string(ClaudeCredentials::scope));
    s.nextFetch = now + kScopeWait;
    return finish();
  }
  if (token->isExpired(now)) {
    s.token.reset();
    s.error = s.tokenFromKeychain ? UsageFetchError::loginExpired(*token->expiresAt)
                                  : UsageFetchError::tokenExpired(*token->expiresAt);
    s.nextFetch = now + kLoginWait;
    return finish();
  }

  s.token = token;
  s.keychainTokenExpires = s.tokenFromKeychain ? token->expiresAt : std::nullopt;
  const TransportResult answer =
      transport_(UsageAPI::request(token->accessToken), stop_.get_token());
  judge(s, answer, now);
  return finish();
}

void LiveUsageStore::judge(Status& s, const TransportResult& answer, Date now) {
  if (const auto* failure = std::get_if<TransportError>(&answer)) {
    s.error = UsageFetchError::network(failure->text());
    s.nextFetch = now + kNetworkWait;
    return;
  }
  const auto& response = std::get<HttpResponse>(answer);
  if (response.status == 200) {
    auto reading = UsageAPI::parse(response.body, now);
    if (reading) {
      s.reading = reading.value();
      s.error.reset();
      s.nextFetch = now + interval();
    } else {
      s.error = reading.error();
      s.nextFetch = now + kUnreadableWait;
    }
    return;
  }
  if (response.status == 429) {
    s.nextFetch = now + rateLimitWait(response);
    s.error = UsageFetchError::rateLimited(s.nextFetch);
    return;
  }
  if (response.status == 401 || response.status == 403) {
    s.token.reset();
    s.keychainTokenExpires.reset();
  }
  s.error = UsageFetchError::http(response.status, message(response.body));
  s.nextFetch = now + kHttpWait;
}

std::optional<std::string> LiveUsageStore::message(std::string_view body) {
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Node* error = UsageJSON::member(*parsed, "error");
  if (error && error->is_object()) {
    const json::Node* text = UsageJSON::member(*error, "message");
    if (text && text->is_string()) return text->get<std::string>();
  }
  const json::Node* text = UsageJSON::member(*parsed, "message");
  if (text && text->is_string()) return text->get<std::string>();
  return std::nullopt;
}

}  // namespace nimbrel
