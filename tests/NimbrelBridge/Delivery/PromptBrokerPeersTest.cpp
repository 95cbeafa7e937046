// The broker against peers that do not play along: a reader that stops reading, a callback that
// calls back or is slow beside a flood of requests, requests past the bound, connections that
// never send their line, many held requests and their hang-up all at once, and a process out of
// descriptors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "NimbrelBridge/Delivery/BrokerTestSupport.hpp"

namespace nimbrel::prompt_broker_peers_test {
namespace {

using bridge::HookHold;
using bridge::PromptBroker;
using broker_test::BrokerHarness;
using broker_test::readReply;
using wait_test::eventually;

bool readable(int fd) {
  pollfd watch{fd, POLLIN, 0};
  return ::poll(&watch, 1, 0) == 1;
}

// Reads what comes until the connection ends; -1 when it does not end in time.
long bytesUntilEnd(int fd) {
  long total = 0;
  char chunk[65536];
  const bool ended = eventually([&] {
    if (!readable(fd)) return false;
    const ssize_t got = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got > 0) total += got;
    return got == 0;
  });
  return ended ? total : -1;
}

std::string idOf(const std::shared_ptr<PromptBroker>& broker, const std::string& chatId) {
  for (const auto& prompt : broker->prompts()) {
    if (prompt.chatId == chatId) return prompt.id;
  }
  return {};
}

TEST(PromptBrokerPeers, AReaderThatStopsReadingHoldsUpNoOtherPromptAndIsClosed) {
  BrokerHarness harness;
  harness.broker->holdHook = [](const std::string&) { return HookHold::hold; };
  ASSERT_FALSE(harness.broker->start());
  // The approved plan comes back in the reply, far more than the socket holds.
  const std::string plan(900 * 1024, 'p');
  const int slow = harness.send(R"({"sessionId":"a","hook":true,"toolName":"ExitPlanMode",)"
                                R"("input":{"plan":")" +
                                plan + "\"}}");
  const int quick = harness.send(R"({"sessionId":"b","hook":true,"toolUseId":"t"})");
  ASSERT_TRUE(harness.listed(2));
  const std::string slowId = idOf(harness.broker, "a");
  const std::string quickId = idOf(harness.broker, "b");

  std::atomic<bool> slowAnswered{false};
  std::thread answering([&] {
    EXPECT_FALSE(harness.broker->answer(slowId, PromptDecision::allow, std::nullopt));
    slowAnswered = true;
  });
  ASSERT_TRUE(eventually([&] { return readable(slow); }));  // its reply is on its way
  std::thread other([&] { EXPECT_TRUE(harness.broker->answer(quickId, true, std::nullopt)); });
  EXPECT_EQ(readReply(quick), R"({"decision":"allow"})");
  EXPECT_TRUE(eventually([&] { return slowAnswered.load(); }));

  // It never reads: once the reply's time is up its connection goes, with the line unfinished.
  harness.clock->advance(PromptBroker::replyTimeout);
  EXPECT_TRUE(eventually([&] { return harness.broker->openConnections() == 0; }));
  const long got = bytesUntilEnd(slow);
  EXPECT_GE(got, 0);
  EXPECT_LT(got, static_cast<long>(plan.size()));

  harness.hangUp(slow);  // lets a broker that blocked in its write go on
  answering.join();
  other.join();
  EXPECT_TRUE(harness.broker->prompts().empty());
}

// onChange answers, hands back or clears the prompt it is shown; the list that change makes
// follows the one being handed over.
TEST(PromptBrokerPeers, OnChangeMayCallBackIntoTheBroker) {
  struct Case {
    std::string name;
    std::string request;
    std::function<void(PromptBroker&, const PendingPrompt&)> act;
    std::optional<std::string> reply;
  };
  const std::vector<Case> cases{
      {"answer", R"({"sessionId":"c"})",
       [](PromptBroker& broker, const PendingPrompt& p) { broker.answer(p.id, true, "ok"); },
       R"({"decision":"allow","message":"ok"})"},
      {"release", R"({"sessionId":"c","hook":true,"toolUseId":"t"})",
       [](PromptBroker& broker, const PendingPrompt& p) { broker.release(p.id); },
       R"({"decision":"defer"})"},
      {"clear", R"({"sessionId":"c","hook":true,"toolUseId":"t"})",
       [](PromptBroker& broker, const PendingPrompt& p) { broker.clear(p.chatId); },
       R"({"decision":"defer"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::vector<std::size_t> sizes;
    BrokerHarness harness;
    harness.broker->holdHook = [](const std::string&) { return HookHold::hold; };
    PromptBroker& broker = *harness.broker;
    harness.broker->onChange = [&](const std::vector<PendingPrompt>& list) {
      {
        std::lock_guard guard(mutex);
        sizes.push_back(list.size());
      }
      for (const auto& prompt : list) c.act(broker, prompt);
    };
    ASSERT_FALSE(harness.broker->start());
    const int fd = harness.send(c.request);
    EXPECT_EQ(readReply(fd), c.reply);
    EXPECT_TRUE(eventually([&] {
      std::lock_guard guard(mutex);
      return sizes == std::vector<std::size_t>{1, 0};
    }));
  }
}

// A gate onChange can be held at: while it is shut, the call in progress waits.
class Gate {
 public:
  void shut() {
    std::lock_guard guard(mutex_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard guard(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  // Called by onChange; counts the calls and waits while the gate is shut.
  void pass() {
    std::unique_lock lock(mutex_);
    ++calls_;
    ++waiting_;
    opened_.wait(lock, [&] { return open_; });
    --waiting_;
  }
  int calls() {
    std::lock_guard guard(mutex_);
    return calls_;
  }
  bool held() {
    std::lock_guard guard(mutex_);
    return waiting_ > 0;
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = true;
  int calls_ = 0;
  int waiting_ = 0;
};

// The phone's answer is given and written while onChange still hands over the list its own
// change made, and a flood of requests meanwhile leaves one hand-off pending, not one each.
TEST(PromptBrokerPeers, AnAnswerIsNotHeldBehindOnChangeOrAFloodOfRequests) {
  Gate gate;  // before the harness: its broker still calls onChange as it stops
  std::mutex mutex;
  std::vector<std::size_t> sizes;
  BrokerHarness harness;
  harness.broker->holdHook = [](const std::string&) { return HookHold::hold; };
  harness.broker->onChange = [&](const std::vector<PendingPrompt>& list) {
    {
      std::lock_guard guard(mutex);
      sizes.push_back(list.size());
    }
    gate.pass();
  };
  ASSERT_FALSE(harness.broker->start());
  const int answered = harness.send(R"({"sessionId":"a","hook":true,"toolUseId":"ta"})");
  const int other = harness.send(R"({"sessionId":"b","hook":true,"toolUseId":"tb"})");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard guard(mutex);
    return harness.broker->prompts().size() == 2 && !sizes.empty() && sizes.back() == 2;
  }));
  const int callsBefore = gate.calls();

  gate.shut();
  std::atomic<bool> returned{false};
  std::thread phone([&] {
    (void)harness.broker->answer(idOf(harness.broker, "a"), PromptDecision::allow, std::nullopt);
    returned = true;
  });
  // The list without the answered prompt is being handed over and is held there.
  const bool handOverHeld = eventually([&] { return gate.held(); });
  const bool answerReturned = eventually([&] { return returned.load(); });
  const auto reply = readReply(answered);
  const bool stillHeld = gate.held();

  constexpr int flood = 64;
  std::vector<std::vector<int>> flooders(8);
  std::vector<std::thread> senders;
  for (int t = 0; t < 8; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < flood / 8; ++i) {
        const int fd = broker_test::connectTo(harness.path());
        if (fd < 0) continue;
        flooders[t].push_back(fd);
        prompt_test::sendAll(fd, R"({"sessionId":"f","hook":true,"toolUseId":"f)" +
                                     std::to_string(t) + "-" + std::to_string(i) + "\"}\n");
      }
    });
  }
  for (auto& sender : senders) sender.join();
  const bool floodHeld = eventually([&] { return harness.broker->prompts().size() == 1 + flood; });
  BrokerHarness::settle();
  gate.open();
  phone.join();

  EXPECT_TRUE(handOverHeld);
  EXPECT_TRUE(answerReturned);
  EXPECT_EQ(reply, R"({"decision":"allow"})");
  EXPECT_TRUE(stillHeld);
  EXPECT_TRUE(floodHeld);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard guard(mutex);
    return sizes.back() == 1 + flood;
  }));
  // One call held the answer's list; the flood made while it waited comes as one more, with
  // slack for a request whose change is told just after a hand-off took the list.
  EXPECT_LE(gate.calls() - callsBefore, 4);
  EXPECT_TRUE(broker_test::silent(other));
  for (const auto& fds : flooders) {
    for (int fd : fds) ::close(fd);
  }
}

// Past `maxConnections` a request is closed before its line is read: no hold is asked, no
// label, no connection kept, no change; once a held one ends there is room again.
TEST(PromptBrokerPeers, RequestsPastTheBoundAreRefusedBeforeTheyCostAnything) {
  std::atomic<int> asked{0};
  BrokerHarness harness;
  harness.broker->maxConnections = 4;
  harness.broker->holdHook = [&](const std::string&) {
    ++asked;
    return HookHold::hold;
  };
  ASSERT_FALSE(harness.broker->start());
  std::vector<int> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(harness.send(R"({"sessionId":"c","hook":true,"toolUseId":"t)" +
                                std::to_string(i) + R"("})"));
  }
  ASSERT_TRUE(harness.listed(4));
  const auto changes = harness.changes().size();
  std::vector<int> refused;
  for (int i = 0; i < 20; ++i) {
    refused.push_back(harness.send(R"({"sessionId":"c","hook":true,"toolUseId":"r)" +
                                   std::to_string(i) + R"("})"));
  }
  for (int fd : refused) EXPECT_EQ(bytesUntilEnd(fd), 0);
  EXPECT_EQ(asked.load(), 4);
  EXPECT_EQ(harness.broker->prompts().size(), 4u);
  EXPECT_EQ(harness.broker->openConnections(), 4);
  EXPECT_EQ(harness.changes().size(), changes);

  EXPECT_TRUE(harness.broker->release(harness.broker->prompts()[0].id));
  ASSERT_TRUE(harness.listed(3));
  ASSERT_TRUE(eventually([&] { return harness.broker->openConnections() == 3; }));
  const int late = harness.send(R"({"sessionId":"c","hook":true,"toolUseId":"late"})");
  EXPECT_TRUE(harness.listed(4));
  EXPECT_TRUE(broker_test::silent(late));
  EXPECT_EQ(asked.load(), 5);
}

// Room for a thousand clients and the broker's side of its connections.
bool enoughDescriptors(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= wanted) return true;
  if (limit.rlim_max < wanted) return false;
  limit.rlim_cur = wanted;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

bool ended(int fd) {
  char byte = 0;
  return readable(fd) && ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

TEST(PromptBrokerPeers, AThousandSilentConnectionsHoldAtMostTheBoundAndTimeOut) {
  if (!enoughDescriptors(4096)) GTEST_SKIP() << "needs 4096 descriptors";
  BrokerHarness harness;
  ASSERT_FALSE(harness.broker->start());
  std::vector<int> silent;
  for (int i = 0; i < 1000; ++i) {
    const int fd = broker_test::connectTo(harness.path());
    ASSERT_GE(fd, 0) << i;
    silent.push_back(fd);
  }
  const int bound = PromptBroker::defaultMaxConnections;
  // The first ones each hold a connection while they may still send; the rest are closed.
  EXPECT_TRUE(eventually(
      [&] { return std::count_if(silent.begin(), silent.end(), ended) == 1000 - bound; }));
  EXPECT_EQ(harness.broker->openConnections(), bound);

  harness.clock->advance(PromptBroker::lineTimeout);
  EXPECT_TRUE(eventually([&] { return harness.broker->openConnections() == 0; }));
  EXPECT_TRUE(eventually([&] {
    return std::count_if(silent.begin(), silent.end(), [](int fd) { return !readable(fd); }) == 0;
  }));
  for (int fd : silent) ::close(fd);

  const int fd = harness.send(R"({"sessionId":"c","hook":true})");
  EXPECT_EQ(readReply(fd), R"({"decision":"defer"})");
}

int processThreads() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

std::vector<int> holdHookRequests(BrokerHarness& harness, int count) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    fds.push_back(harness.send(R"({"sessionId":"c","hook":true,"toolUseId":"t)" +
                               std::to_string(i) + R"("})"));
  }
  return fds;
}

// Held requests cost the broker a connection each, not a thread: while two hundred wait, the
// process runs the threads it ran before and the broker's own two at most (the one serving the
// socket, the one handing a change over), and every request then gets its reply.
TEST(PromptBrokerPeers, HeldRequestsDoNotCostAThreadEach) {
  if (!enoughDescriptors(1024)) GTEST_SKIP() << "needs 1024 descriptors";
  BrokerHarness harness;
  harness.broker->holdHook = [](const std::string&) { return HookHold::hold; };
  const int threadsBefore = processThreads();
  ASSERT_FALSE(harness.broker->start());
  constexpr int count = 200;
  const std::vector<int> fds = holdHookRequests(harness, count);
  ASSERT_TRUE(harness.listed(count));
  EXPECT_EQ(harness.broker->openConnections(), count);
  EXPECT_LE(processThreads(), threadsBefore + 2);

  for (const auto& prompt : harness.broker->prompts()) {
    EXPECT_TRUE(harness.broker->answer(prompt.id, true, std::nullopt));
  }
  for (int fd : fds) EXPECT_EQ(readReply(fd), R"({"decision":"allow"})");
  EXPECT_TRUE(eventually([&] { return harness.broker->openConnections() == 0; }));
}

// Two hundred held requests that all hang up together each leave the list once, and each is
// remembered as answered in the terminal.
TEST(PromptBrokerPeers, AMassHangUpGivesEachHeldRequestOneDeparture) {
  if (!enoughDescriptors(1024)) GTEST_SKIP() << "needs 1024 descriptors";
  BrokerHarness harness;
  harness.broker->holdHook = [](const std::string&) { return HookHold::hold; };
  ASSERT_FALSE(harness.broker->start());
  constexpr int count = 200;
  const std::vector<int> fds = holdHookRequests(harness, count);
  ASSERT_TRUE(harness.listed(count));
  const auto held = harness.broker->prompts();

  for (int fd : fds) harness.hangUp(fd);
  ASSERT_TRUE(harness.listed(0));
  EXPECT_TRUE(eventually([&] { return harness.broker->openConnections() == 0; }));
  const Date now{harness.clock->now()};
  for (const auto& prompt : held) EXPECT_EQ(harness.departures(prompt.id), 1) << prompt.id;
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(harness.broker->hookOutcome("c", "t" + std::to_string(i), now),
              bridge::HookOutcome::answered);
  }
  EXPECT_EQ(harness.broker->tombstones(now).size(), static_cast<std::size_t>(count));
}

int highestDescriptor() {
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  }
  return highest;
}

// With every descriptor taken the broker cannot accept; it waits and accepts once some are free.
TEST(PromptBrokerPeers, RunningOutOfDescriptorsPausesAcceptingAndItGoesOn) {
  BrokerHarness harness;
  harness.broker->acceptPause = std::chrono::milliseconds(5);
  ASSERT_FALSE(harness.broker->start());
  const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(highestDescriptor() + 8);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, harness.path().c_str(), sizeof address.sun_path - 1);
  const int connected = ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // Long enough for the accept to fail a few times; a broker that gives up has ended by then.
  for (int i = 0; i < 300 && harness.broker->runningThreads() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(connected, 0);

  prompt_test::sendAll(client, "{\"sessionId\":\"c\",\"hook\":true}\n");
  EXPECT_EQ(readReply(client), R"({"decision":"defer"})");
  ::close(client);
}

}  // namespace
}  // namespace nimbrel::prompt_broker_peers_test
