#include "NimbrelCore/PlanUsage/LiveUsageStore.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <set>
#include <system_error>
#include <thread>

#include "NimbrelCore/Base/Paths.hpp"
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

// A fetch stuck in its request this long after being cancelled is left behind.
constexpr auto kShutdownGrace = std::chrono::seconds(1);

}  // namespace

// Waits for a number of fetches to finish.
struct LiveUsageStore::FetchGroup {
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

LiveUsageStore::LiveUsageStore(LoginReader file, LoginReader keychain, HttpTransport transport,
                               std::shared_ptr<const Clock> clock, std::optional<bool> sideBySide)
    : shared_(std::make_shared<Shared>()) {
  shared_->file = std::move(file);
  shared_->keychain = std::move(keychain);
  shared_->transport = std::move(transport);
  shared_->clock = std::move(clock);
  shared_->sideBySide = sideBySide.value_or(Paths::isSideBySide());
  registerStore(this);
}

LiveUsageStore::~LiveUsageStore() {
  unregisterStore(this);
  shutdown();
}

HttpTransport LiveUsageStore::defaultTransport() {
  return curlTransport();
}

double LiveUsageStore::interval() const {
  return shared_->interval.load();
}

void LiveUsageStore::setInterval(double seconds) {
  shared_->interval.store(seconds);
}

void LiveUsageStore::shutdown() {
  shared_->stop.request_stop();
  SerialQueue* work = nullptr;
  {
    std::lock_guard hold(shared_->lock);
    work = work_.get();
  }
  if (work) work->stop();
  std::unique_lock hold(shared_->lock);
  shared_->ended.wait_for(hold, kShutdownGrace, [this] { return shared_->running == 0; });
}

std::string LiveUsageStore::keyFor(const CLIConfigDir& dir) {
  std::error_code error;
  std::filesystem::path path = std::filesystem::absolute(dir.dir, error);
  if (error) path = dir.dir;
  std::string key = path.lexically_normal().string();
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  return key;
}

LiveUsageStore::Status LiveUsageStore::Shared::storedLocked(const std::string& key) const {
  auto found = states.find(key);
  return found == states.end() ? Status{} : found->second;
}

bool LiveUsageStore::Shared::claimLocked(const std::string& key, Date now) {
  Status s = storedLocked(key);
  if (s.inFlight || now < s.nextFetch) return false;
  s.inFlight = true;
  states[key] = s;
  return true;
}

bool LiveUsageStore::startFetchLocked(const CLIConfigDir& dir, UsageAccess access,
                                      const std::shared_ptr<FetchGroup>& group) {
  try {
    std::thread([shared = shared_, dir, access, group] {
      fetch(*shared, dir, access, Trigger::poll, Date{shared->clock->now()});
      releaseThreadTlsState();
      if (group) group->leave();
      std::lock_guard hold(shared->lock);
      --shared->running;
      shared->ended.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    const std::string key = keyFor(dir);
    Status s = shared_->storedLocked(key);
    s.inFlight = false;
    shared_->states[key] = s;
    return false;
  }
  ++shared_->running;
  return true;
}

LiveUsageStore::Status LiveUsageStore::peek(const CLIConfigDir& dir, UsageAccess access) const {
  if (access == UsageAccess::off) {
    Status off;
    off.error = UsageFetchError::usageOff();
    return off;
  }
  const std::string key = keyFor(dir);
  std::lock_guard hold(shared_->lock);
  return shared_->storedLocked(key);
}

LiveUsageStore::Status LiveUsageStore::status(const CLIConfigDir& dir, UsageAccess access,
                                              Date now) {
  const std::string key = keyFor(dir);
  std::lock_guard hold(shared_->lock);
  if (access == UsageAccess::off) {
    shared_->states.erase(key);
    Status s;
    s.error = UsageFetchError::usageOff();
    return s;
  }
  if (shared_->stop.stop_requested() || !shared_->claimLocked(key, now)) {
    return shared_->storedLocked(key);
  }
  Status s = shared_->storedLocked(key);
  (void)startFetchLocked(dir, access, nullptr);
  return s;
}

void LiveUsageStore::prefetch(const std::vector<CLIConfigDir>& dirs, const AccessOf& access,
                              double timeout) {
  auto group = std::make_shared<FetchGroup>();
  for (const auto& dir : dirs) {
    const UsageAccess dirAccess = access(dir);
    if (dirAccess == UsageAccess::off) continue;
    const std::string key = keyFor(dir);
    std::lock_guard hold(shared_->lock);
    if (shared_->stop.stop_requested() || !shared_->claimLocked(key, Date{shared_->clock->now()})) {
      continue;
    }
    {
      std::lock_guard count(group->mutex);
      ++group->pending;
    }
    if (!startFetchLocked(dir, dirAccess, group)) group->leave();
  }
  group->wait(timeout);
}

SerialQueue* LiveUsageStore::work() {
  std::lock_guard hold(shared_->lock);
  if (shared_->stop.stop_requested()) return nullptr;
  if (!work_) work_ = std::make_unique<SerialQueue>("nimbrel.usage", shared_->clock);
  return work_.get();
}

LiveUsageStore::Status LiveUsageStore::readLogin(const CLIConfigDir& dir, UsageAccess access,
                                                 Date now) {
  const std::string key = keyFor(dir);
  bool claimed;
  {
    std::lock_guard hold(shared_->lock);
    claimed = shared_->loginReads.insert(key).second;
  }
  // One read per directory at a time: asking again while one runs waits for nothing.
  if (!claimed) return peek(dir, access);
  struct Release {
    Shared& shared;
    const std::string& key;
    ~Release() {
      std::lock_guard hold(shared.lock);
      shared.loginReads.erase(key);
    }
  } release{*shared_, key};
  std::optional<Status> result;
  SerialQueue* queue = work();
  const bool ran = queue && queue->runSync([&] {
    {
      std::lock_guard hold(shared_->lock);
      Status s = shared_->storedLocked(key);
      s.token.reset();
      s.tokenFromKeychain = false;
      shared_->states[key] = s;
    }
    result = fetchNow(dir, access, Trigger::userAction, now);
  });
  if (!ran || !result) return peek(dir, access);
  return *result;
}

LiveUsageStore::Status LiveUsageStore::fetchNow(const CLIConfigDir& dir, UsageAccess access,
                                                Trigger trigger, Date now) {
  return fetch(*shared_, dir, access, trigger, now);
}

LiveUsageStore::Status LiveUsageStore::fetch(Shared& shared, const CLIConfigDir& dir,
                                             UsageAccess access, Trigger trigger, Date now) {
  const std::string key = keyFor(dir);
  Status s;
  {
    std::lock_guard hold(shared.lock);
    s = shared.storedLocked(key);
  }
  const std::optional<OAuthToken> held = s.token;

  auto finish = [&] {
    Status result = s;
    s.inFlight = false;
    std::lock_guard hold(shared.lock);
    if (access == UsageAccess::off) {
      shared.states.erase(key);
    } else {
      shared.states[key] = s;
    }
    return result;
  };

  std::vector<UsageFetchError> failures;
  std::optional<OAuthToken> token;
  for (Step step : UsageLoginPolicy::steps(access, trigger, held, now, shared.sideBySide)) {
    switch (step) {
      case Step::off:
        s = Status{};
        s.error = UsageFetchError::usageOff();
        return finish();
      case Step::useHeld:
        token = held;
        break;
      case Step::readFile: {
        auto read = shared.file(dir);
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
        auto read = shared.keychain(dir);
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
      shared.transport(UsageAPI::request(token->accessToken), shared.stop.get_token());
  judge(shared, s, answer, now);
  return finish();
}

void LiveUsageStore::judge(const Shared& shared, Status& s, const TransportResult& answer,
                           Date now) {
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
      s.nextFetch = now + shared.interval.load();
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
