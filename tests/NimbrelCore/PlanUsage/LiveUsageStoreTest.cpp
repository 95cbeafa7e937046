#include "NimbrelCore/PlanUsage/LiveUsageStore.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "NimbrelCore/Base/Shell.hpp"
#include "Platform/WaitSupport.hpp"

namespace nimbrel::live_usage_store_test {
namespace {

using Trigger = UsageLoginPolicy::Trigger;
using Kind = UsageFetchError::Kind;

const Date kNow{1715680800};
const char* kGoodBody = R"({"five_hour": {"utilization": 12, "resets_at": 1715690000},
                            "seven_day": {"utilization": 30}})";

CLIConfigDir dirAt(const std::string& path) {
  return CLIConfigDir(path, false, "/home/someone", std::nullopt);
}

HttpResponse answer(long status, std::string body, HttpHeaders headers = {}) {
  return HttpResponse{status, std::move(body), std::move(headers)};
}

// Answers requests from a script and remembers what was asked. Thread-safe.
class ScriptedTransport {
 public:
  void push(TransportResult result) {
    std::lock_guard hold(mutex_);
    script_.push_back(std::move(result));
  }
  int requests() const {
    std::lock_guard hold(mutex_);
    return requests_;
  }
  std::string lastAuthorization() const {
    std::lock_guard hold(mutex_);
    return lastAuthorization_;
  }
  HttpTransport function() {
    return [this](const HttpRequest& request, std::stop_token) -> TransportResult {
      std::lock_guard hold(mutex_);
      ++requests_;
      for (const auto& [name, value] : request.headers) {
        if (name == "Authorization") lastAuthorization_ = value;
      }
      if (script_.empty()) return TransportError{std::nullopt, "nothing scripted"};
      TransportResult next = script_.front();
      script_.pop_front();
      return next;
    };
  }

 private:
  mutable std::mutex mutex_;
  std::deque<TransportResult> script_;
  int requests_ = 0;
  std::string lastAuthorization_;
};

// A login source that gives one result and counts its calls.
struct CountingSource {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<UsageResult<OAuthToken>> result =
      std::make_shared<UsageResult<OAuthToken>>(OAuthToken{"sk-file", std::nullopt, std::nullopt});

  void set(UsageResult<OAuthToken> next) {
    std::lock_guard hold(*mutex);
    *result = std::move(next);
  }
  LiveUsageStore::LoginReader reader() const {
    return [calls = calls, mutex = mutex, result = result](const CLIConfigDir&) {
      ++*calls;
      std::lock_guard hold(*mutex);
      return *result;
    };
  }
};

struct Fixture {
  ScriptedTransport transport;
  CountingSource file;
  CountingSource keychain;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kNow.seconds);
  std::unique_ptr<LiveUsageStore> store;
  CLIConfigDir dir = dirAt("/home/someone/.claude-work");

  explicit Fixture(bool sideBySide = false) {
    keychain.set(UsageFetchError::noLogin("no keychain"));
    store = std::make_unique<LiveUsageStore>(file.reader(), keychain.reader(), transport.function(),
                                             clock, sideBySide);
  }
  LiveUsageStore::Status poll(Date now) {
    return store->fetchNow(dir, UsageAccess::onRequest, Trigger::poll, now);
  }
};

// Waits (at most a few seconds) until the directory has no fetch in flight.
void waitUntilSettled(LiveUsageStore& store, const CLIConfigDir& dir) {
  for (int i = 0; i < 500 && store.peek(dir, UsageAccess::onRequest).inFlight; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(LiveUsageStore, EveryEndpointAnswerBecomesAReadingOrAWordedError) {
  const Date later = kNow + 1000;
  struct Case {
    const char* name;
    TransportResult answer;
    std::optional<UsageFetchError> error;
    double wait;
    bool tokenKept;
    std::optional<double> fiveHour;  // of the reading afterwards
  } cases[] = {
      {"good answer", answer(200, R"({"five_hour": 50})"), std::nullopt, 300, true, 50},
      {"answer that is not JSON", answer(200, "<html>"),
       UsageFetchError::badPayload("not a JSON object"), 600, true, 12},
      {"error inside a 200", answer(200, R"({"error": {"message": "busy"}})"),
       UsageFetchError::badPayload("busy"), 600, true, 12},
      {"401 with a message", answer(401, R"({"error": {"message": "invalid token"}})"),
       UsageFetchError::http(401, std::string("invalid token")), 300, false, 12},
      {"403 without a body", answer(403, ""), UsageFetchError::http(403, std::nullopt), 300, false,
       12},
      {"429 Retry-After 5", answer(429, "", {{"retry-after", "5"}}),
       UsageFetchError::rateLimited(later + 60), 60, true, 12},
      {"429 Retry-After 120", answer(429, "", {{"Retry-After", "120"}}),
       UsageFetchError::rateLimited(later + 120), 120, true, 12},
      {"429 Retry-After as a date",
       answer(429, "", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}),
       UsageFetchError::rateLimited(later + 900), 900, true, 12},
      {"429 without Retry-After", answer(429, ""), UsageFetchError::rateLimited(later + 900), 900,
       true, 12},
      {"429 with a huge Retry-After", answer(429, "", {{"Retry-After", "1e300"}}),
       UsageFetchError::rateLimited(later + 86400), 86400, true, 12},
      {"429 with an overflowing Retry-After", answer(429, "", {{"Retry-After", "1e999"}}),
       UsageFetchError::rateLimited(later + 900), 900, true, 12},
      {"500 with an error message", answer(500, R"({"error": {"message": "down"}})"),
       UsageFetchError::http(500, std::string("down")), 300, true, 12},
      {"500 with a top-level message", answer(500, R"({"message": "later"})"),
       UsageFetchError::http(500, std::string("later")), 300, true, 12},
      {"500 whose error is a text", answer(500, R"({"error": "x"})"),
       UsageFetchError::http(500, std::nullopt), 300, true, 12},
      {"503 that is not JSON", answer(503, "<html>busy</html>"),
       UsageFetchError::http(503, std::nullopt), 300, true, 12},
      {"time-out", TransportError{28L, "Timeout was reached"},
       UsageFetchError::network("28 Timeout was reached"), 120, true, 12},
      {"no connection", TransportError{std::nullopt, "cancelled"},
       UsageFetchError::network("cancelled"), 120, true, 12},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.transport.push(answer(200, kGoodBody));
    f.transport.push(c.answer);
    auto first = f.poll(kNow);
    ASSERT_TRUE(first.reading) << c.name;
    ASSERT_FALSE(first.error) << c.name;

    auto status = f.poll(later);
    EXPECT_EQ(status.error, c.error) << c.name;
    EXPECT_EQ(status.nextFetch, later + c.wait) << c.name;
    EXPECT_EQ(status.token.has_value(), c.tokenKept) << c.name;
    ASSERT_TRUE(status.reading) << c.name;
    EXPECT_EQ(status.reading->fiveHour, c.fiveHour) << c.name;
    EXPECT_EQ(f.store->peek(f.dir, UsageAccess::onRequest), status) << c.name;
    EXPECT_EQ(f.transport.lastAuthorization(), "Bearer sk-file") << c.name;
  }
}

TEST(LiveUsageStore, AGoodReadingIsStampedWithTheFetchTime) {
  Fixture f;
  f.store->setInterval(120);
  f.transport.push(answer(200, kGoodBody));
  auto status = f.poll(kNow);
  ASSERT_TRUE(status.reading);
  EXPECT_EQ(*status.reading, (UsageReading{kNow, 12, Date{1715690000}, 30, std::nullopt,
                                           UsageReading::Source::api}));
  EXPECT_EQ(status.nextFetch, kNow + 120);
  EXPECT_EQ(status.token, (OAuthToken{"sk-file", std::nullopt, std::nullopt}));
  EXPECT_FALSE(status.tokenFromKeychain);
  EXPECT_FALSE(status.keychainTokenExpires);
}

TEST(LiveUsageStore, HeldTokenIsUsedUntilAMinuteBeforeItsExpiry) {
  Fixture f;
  f.file.set(OAuthToken{"sk-1", kNow + 1000, std::nullopt});
  f.transport.push(answer(200, kGoodBody));
  f.transport.push(answer(200, kGoodBody));
  f.transport.push(answer(200, kGoodBody));
  f.poll(kNow);
  EXPECT_EQ(*f.file.calls, 1);
  f.poll(kNow + 1000 - 61);  // 61 s left: the held token
  EXPECT_EQ(*f.file.calls, 1);
  f.file.set(OAuthToken{"sk-2", kNow + 5000, std::nullopt});
  f.poll(kNow + 1000 - 60);  // 60 s left: read again
  EXPECT_EQ(*f.file.calls, 2);
  EXPECT_EQ(f.transport.lastAuthorization(), "Bearer sk-2");
}

TEST(LiveUsageStore, LoginProblems) {
  {
    Fixture f;  // scope missing
    f.file.set(OAuthToken{"sk", std::nullopt, std::vector<std::string>{"user:inference"}});
    auto status = f.poll(kNow);
    EXPECT_EQ(status.error, UsageFetchError::missingScope("user:profile"));
    EXPECT_EQ(status.nextFetch, kNow + 3600);
    EXPECT_FALSE(status.token);
    EXPECT_EQ(f.transport.requests(), 0);
  }
  {
    Fixture f;  // a list with the scope, and no list at all, are both used
    f.file.set(OAuthToken{"sk", std::nullopt, std::vector<std::string>{"user:profile"}});
    f.transport.push(answer(200, kGoodBody));
    EXPECT_FALSE(f.poll(kNow).error);
  }
  {
    Fixture f;  // polling without a login: needsLogin, the file's failure not shown
    f.file.set(UsageFetchError::noLogin("no .credentials.json in claude-work"));
    auto status = f.poll(kNow);
    EXPECT_EQ(status.error, UsageFetchError::needsLogin());
    EXPECT_EQ(status.nextFetch, kNow + 600);
    EXPECT_EQ(*f.keychain.calls, 0);
  }
  {
    Fixture f;  // the person's request shows the file's own failure
    f.file.set(UsageFetchError::noLogin("no .credentials.json in claude-work"));
    auto status = f.store->readLogin(f.dir, UsageAccess::onRequest, kNow);
    EXPECT_EQ(status.error, UsageFetchError::noLogin("no .credentials.json in claude-work"));
    EXPECT_EQ(*f.keychain.calls, 0);  // no keychain on this system
  }
  {
    Fixture f(true);  // side by side, a file token expiring in 30 s
    f.file.set(OAuthToken{"sk", kNow + 30, std::nullopt});
    auto status = f.store->readLogin(f.dir, UsageAccess::onRequest, kNow);
    EXPECT_EQ(status.error, UsageFetchError::tokenExpired(kNow + 30));
    EXPECT_EQ(status.nextFetch, kNow + 600);
    EXPECT_EQ(f.transport.requests(), 0);
  }
}

// Asking again while a login read of the directory runs starts no second one: it gives what the
// store holds at once.
TEST(LiveUsageStore, OneLoginReadPerDirectoryAtATime) {
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int entered = 0;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  LiveUsageStore::LoginReader blocking = [gate](const CLIConfigDir&) {
    std::unique_lock hold(gate->mutex);
    ++gate->entered;
    gate->changed.notify_all();
    gate->changed.wait(hold, [&] { return gate->open; });
    return UsageResult<OAuthToken>(UsageFetchError::noLogin("no login"));
  };
  ScriptedTransport transport;
  LiveUsageStore store(blocking, CountingSource{}.reader(), transport.function(),
                       std::make_shared<ManualClock>(kNow.seconds), false);
  const CLIConfigDir dir = dirAt("/home/someone/.claude-work");
  std::thread first([&] { (void)store.readLogin(dir, UsageAccess::onRequest, kNow); });
  {
    std::unique_lock hold(gate->mutex);
    gate->changed.wait(hold, [&] { return gate->entered == 1; });
  }
  std::atomic<bool> answered{false};
  std::thread second([&] {
    (void)store.readLogin(dir, UsageAccess::onRequest, kNow);
    answered = true;
  });
  EXPECT_TRUE(wait_test::eventually([&] { return answered.load(); }))
      << "the second read waited for the first";
  {
    std::lock_guard hold(gate->mutex);
    gate->open = true;
  }
  gate->changed.notify_all();
  first.join();
  second.join();
  EXPECT_EQ(gate->entered, 1);
  (void)store.readLogin(dir, UsageAccess::onRequest, kNow);
  EXPECT_EQ(gate->entered, 2) << "a read after the first has ended runs";
}

// A login read the person asks for after the store has shut down reads nothing: it gives what
// the store holds.
TEST(LiveUsageStore, ALoginReadAfterShutdownGivesWhatTheStoreHolds) {
  Fixture f;
  f.transport.push(answer(200, kGoodBody));
  f.poll(kNow);
  const auto held = f.store->peek(f.dir, UsageAccess::onRequest);
  ASSERT_TRUE(held.reading);
  f.store->shutdown();
  EXPECT_EQ(f.store->readLogin(f.dir, UsageAccess::onRequest, kNow + 60), held);
  EXPECT_EQ(*f.file.calls, 1);
  EXPECT_EQ(f.transport.requests(), 1);
}

TEST(LiveUsageStore, RejectedTokenIsReadAgainNextTime) {
  Fixture f;
  f.transport.push(answer(403, ""));
  f.transport.push(answer(200, kGoodBody));
  f.poll(kNow);
  EXPECT_EQ(*f.file.calls, 1);
  auto status = f.poll(kNow + 300);
  EXPECT_EQ(*f.file.calls, 2);
  EXPECT_FALSE(status.error);
}

TEST(LiveUsageStore, OffForgetsTheDirectory) {
  Fixture f;
  f.transport.push(answer(200, kGoodBody));
  f.poll(kNow);
  ASSERT_TRUE(f.store->peek(f.dir, UsageAccess::onRequest).reading);

  auto peeked = f.store->peek(f.dir, UsageAccess::off);
  EXPECT_EQ(peeked.error, UsageFetchError::usageOff());
  EXPECT_FALSE(peeked.reading);
  EXPECT_TRUE(f.store->peek(f.dir, UsageAccess::onRequest).reading);  // peek keeps it

  auto read = f.store->readLogin(f.dir, UsageAccess::off, kNow);
  EXPECT_EQ(read.error, UsageFetchError::usageOff());
  EXPECT_EQ(*f.file.calls, 1);
  EXPECT_FALSE(f.store->peek(f.dir, UsageAccess::onRequest).reading);  // entry removed

  f.transport.push(answer(200, kGoodBody));
  f.poll(kNow);
  auto status = f.store->status(f.dir, UsageAccess::off, kNow);
  EXPECT_EQ(status.error, UsageFetchError::usageOff());
  EXPECT_EQ(f.store->peek(f.dir, UsageAccess::onRequest), LiveUsageStore::Status{});
}

TEST(LiveUsageStore, DotAndDotDotNameTheSameDirectory) {
  Fixture f;
  f.transport.push(answer(200, kGoodBody));
  f.store->fetchNow(dirAt("/home/someone/x/../.claude-work/."), UsageAccess::onRequest,
                    Trigger::poll, kNow);
  EXPECT_TRUE(f.store->peek(dirAt("/home/someone/.claude-work/"), UsageAccess::onRequest).reading);
}

// A transport that waits until it is released or its stop is requested.
class GateTransport {
 public:
  void release() {
    std::lock_guard hold(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  int started() const { return started_.load(); }
  bool sawStop() const { return sawStop_.load(); }
  HttpTransport function() {
    return [this](const HttpRequest&, std::stop_token stop) -> TransportResult {
      ++started_;
      std::unique_lock hold(mutex_);
      changed_.wait(hold, stop, [this] { return open_; });
      if (!open_) {
        sawStop_ = true;
        return TransportError{std::nullopt, "cancelled"};
      }
      return answer(200, kGoodBody);
    };
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  bool open_ = false;
  std::atomic<int> started_{0};
  std::atomic<bool> sawStop_{false};
};

TEST(LiveUsageStore, StatusClaimsOneFetchAndReturnsAtOnce) {
  GateTransport gate;
  CountingSource file;
  auto clock = std::make_shared<ManualClock>(kNow.seconds);
  LiveUsageStore store(file.reader(), file.reader(), gate.function(), clock, false);
  const CLIConfigDir dir = dirAt("/home/someone/.claude");

  auto first = store.status(dir, UsageAccess::onRequest, kNow);
  EXPECT_TRUE(first.inFlight);
  EXPECT_FALSE(first.reading);
  auto second = store.status(dir, UsageAccess::onRequest, kNow + 5);
  EXPECT_TRUE(second.inFlight);
  gate.release();
  waitUntilSettled(store, dir);
  EXPECT_EQ(gate.started(), 1);
  auto done = store.status(dir, UsageAccess::onRequest, kNow + 10);
  EXPECT_FALSE(done.inFlight);  // not due again before the interval
  ASSERT_TRUE(done.reading);
  EXPECT_EQ(done.reading->at, kNow);  // stamped with the store's clock when it ran
  EXPECT_EQ(done.nextFetch, kNow + 300);
}

TEST(LiveUsageStore, PrefetchWaitsAtMostItsTimeOutAndTheFetchStoresLater) {
  GateTransport gate;
  CountingSource file;
  auto clock = std::make_shared<ManualClock>(kNow.seconds);
  LiveUsageStore store(file.reader(), file.reader(), gate.function(), clock, false);
  const CLIConfigDir on = dirAt("/home/someone/.claude");
  const CLIConfigDir off = dirAt("/home/someone/.claude-off");

  const auto started = std::chrono::steady_clock::now();
  store.prefetch(
      {on, off},
      [&](const CLIConfigDir& d) {
        return d.dir == off.dir ? UsageAccess::off : UsageAccess::onRequest;
      },
      0.3);
  const double waited =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_GE(waited, 0.25);
  EXPECT_LT(waited, 5);
  EXPECT_EQ(gate.started(), 1);
  EXPECT_TRUE(store.peek(on, UsageAccess::onRequest).inFlight);

  gate.release();
  waitUntilSettled(store, on);
  EXPECT_TRUE(store.peek(on, UsageAccess::onRequest).reading);

  // Nothing due: returns at once without fetching.
  store.prefetch(
      {on}, [](const CLIConfigDir&) { return UsageAccess::onRequest; }, 5);
  EXPECT_EQ(gate.started(), 1);
}

// Destroys the store on a thread of its own and waits, with the suite's patience, for that to end.
bool destroyedInTime(std::unique_ptr<LiveUsageStore>& store) {
  auto destroyed = std::async(std::launch::async, [&store] { store.reset(); });
  return wait_test::eventually(
      [&] { return destroyed.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
}

TEST(LiveUsageStore, DestroyingTheStoreCancelsRunningFetches) {
  GateTransport gate;
  CountingSource file;
  auto clock = std::make_shared<ManualClock>(kNow.seconds);
  auto store =
      std::make_unique<LiveUsageStore>(file.reader(), file.reader(), gate.function(), clock, false);
  store->prefetch(
      {dirAt("/a/.claude")}, [](const CLIConfigDir&) { return UsageAccess::onRequest; }, 0.05);
  store->status(dirAt("/b/.claude"), UsageAccess::onRequest, kNow);
  for (int i = 0; i < 500 && gate.started() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(gate.started(), 2);
  // A fetch the destructor waited for would never end: the destruction ending is the check.
  EXPECT_TRUE(destroyedInTime(store));
  EXPECT_TRUE(gate.sawStop());
}

// A transport stuck in its request: it pays no heed to being cancelled and answers only once
// the test lets it go. What it shares with the test outlives both.
struct StuckTransport {
  struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int started = 0;
  };
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();

  HttpTransport function() const {
    return [gate = gate](const HttpRequest&, std::stop_token) -> TransportResult {
      std::unique_lock hold(gate->mutex);
      ++gate->started;
      gate->changed.notify_all();
      gate->changed.wait(hold, [&] { return gate->open; });
      return answer(200, kGoodBody);
    };
  }
  int started() const {
    std::lock_guard hold(gate->mutex);
    return gate->started;
  }
  void release() const {
    std::lock_guard hold(gate->mutex);
    gate->open = true;
    gate->changed.notify_all();
  }
};

TEST(LiveUsageStore, AFetchStuckInItsRequestIsLeftBehindAndEndsSafelyLater) {
  StuckTransport stuck;
  CountingSource file;
  auto clock = std::make_shared<ManualClock>(kNow.seconds);
  auto store = std::make_unique<LiveUsageStore>(file.reader(), file.reader(), stuck.function(),
                                                clock, false);
  store->prefetch(
      {dirAt("/a/.claude")}, [](const CLIConfigDir&) { return UsageAccess::onRequest; }, 0.05);
  store->status(dirAt("/b/.claude"), UsageAccess::onRequest, kNow);
  ASSERT_TRUE(wait_test::eventually([&] { return stuck.started() == 2; }));

  // A fetch the destructor waited for would never end: the destruction ending is the check.
  EXPECT_TRUE(destroyedInTime(store));

  // Let go, the fetches store their outcome in what they hold, then drop it (and with it the
  // transport's share of the gate). Run under the address sanitizer, a touch of the
  // destroyed store would show here.
  stuck.release();
  EXPECT_TRUE(wait_test::eventually([&] { return stuck.gate.use_count() == 1; }));
}

TEST(Probe, DISABLED_UsageFetchStuckAtExit) {
  CountingSource file;
  auto clock = std::make_shared<ManualClock>(kNow.seconds);
  StuckTransport stuck;  // never released
  LiveUsageStore store(file.reader(), file.reader(), stuck.function(), clock, false);
  store.prefetch(
      {dirAt("/a/.claude")}, [](const CLIConfigDir&) { return UsageAccess::onRequest; }, 0.2);
  std::printf("probe output\n");
  std::fflush(stdout);
  std::exit(0);  // the store is still alive and its fetch stuck
}

TEST(LiveUsageStore, AFetchStuckAtProcessExitDoesNotHoldTheExit) {
  const auto started = std::chrono::steady_clock::now();
  auto run = Shell::run(
      "/proc/self/exe",
      {"--gtest_filter=Probe.DISABLED_UsageFetchStuckAtExit", "--gtest_also_run_disabled_tests"},
      60);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, 0) << run->out;
  EXPECT_NE(run->out.find("probe output"), std::string::npos) << run->out;
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 30);
}

TEST(Probe, DISABLED_UsageFetchRunningAtExit) {
  CountingSource file;
  auto clock = std::make_shared<ManualClock>(kNow.seconds);
  HttpTransport transport = [](const HttpRequest&, std::stop_token stop) -> TransportResult {
    std::printf("probe fetching=1\n");
    std::fflush(stdout);
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock hold(mutex);
    never.wait(hold, stop, [] { return false; });
    std::printf("probe cancelled=%d\n", stop.stop_requested() ? 1 : 0);
    std::fflush(stdout);
    return TransportError{std::nullopt, "cancelled"};
  };
  LiveUsageStore store(file.reader(), file.reader(), transport, clock, false);
  store.prefetch(
      {dirAt("/a/.claude")}, [](const CLIConfigDir&) { return UsageAccess::onRequest; }, 0.2);
  std::exit(0);  // the store is still alive and its fetch still running
}

TEST(LiveUsageStore, AFetchStillRunningAtProcessExitIsCancelledCleanly) {
  auto run = Shell::run(
      "/proc/self/exe",
      {"--gtest_filter=Probe.DISABLED_UsageFetchRunningAtExit", "--gtest_also_run_disabled_tests"},
      60);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, 0) << run->out;
  EXPECT_NE(run->out.find("probe fetching=1"), std::string::npos) << run->out;
  EXPECT_NE(run->out.find("probe cancelled=1"), std::string::npos) << run->out;
}

TEST(LiveUsageStore, ServerMessages) {
  struct Case {
    const char* body;
    std::optional<std::string> message;
  } cases[] = {
      {R"({"error": {"message": "a"}, "message": "b"})", "a"},
      {R"({"error": {"type": "x"}, "message": "b"})", "b"},
      {R"({"error": "plain"})", std::nullopt},
      {R"({"message": 5})", std::nullopt},
      {"not json", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(LiveUsageStore::message(c.body), c.message) << c.body;
}

}  // namespace
}  // namespace nimbrel::live_usage_store_test
