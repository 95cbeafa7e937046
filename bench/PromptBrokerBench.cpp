// The prompt broker with 200 prompts waiting: the CPU it uses while nothing happens (goal: under
// 1 % of one core) and the time from answer() to the reply line at the client (goal: under
// 20 ms), printed beside the round trip of a bare line over a Unix socket in the same folder,
// measured in the same run. NIMBREL_BENCH_TINY=1 runs 10 prompts and shorter idle spells.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.hpp"
#include "NimbrelBridge/Delivery/PromptBroker.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nimbrel::bridge::PromptBroker;

const int kWaiting = benchkit::tinyRun() ? 10 : 200;
const double kIdleSeconds = benchkit::tinyRun() ? 0.2 : 5.0;

struct Scratch {
  fs::path path;
  Scratch() {
    char name[] = "/tmp/nbpXXXXXX";
    path = ::mkdtemp(name);
  }
  ~Scratch() { fs::remove_all(path); }
};

int connectTo(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void sendLine(int fd, const std::string& line) {
  const std::string bytes = line + "\n";
  (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

bool readLine(int fd) {
  char c = 0;
  while (::recv(fd, &c, 1, 0) == 1) {
    if (c == '\n') return true;
  }
  return false;
}

double processCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A broker holding kWaiting tool requests, each from a client of its own.
struct WaitingBroker {
  Scratch scratch;
  std::shared_ptr<PromptBroker> broker;
  std::vector<int> clients;
  int counter = 0;

  WaitingBroker() {
    broker = PromptBroker::create((scratch.path / "b.sock").string());
    if (broker->start()) std::abort();
    for (int i = 0; i < kWaiting; ++i) clients.push_back(ask());
    while (broker->prompts().size() < static_cast<std::size_t>(kWaiting)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ~WaitingBroker() {
    broker->stop();
    for (int fd : clients) ::close(fd);
    while (broker->runningThreads() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  int ask() {
    const int fd = connectTo(broker->path());
    sendLine(fd, R"({"sessionId":"chat-)" + std::to_string(counter++) +
                     R"(","toolName":"Bash","summary":"Run ls"})");
    return fd;
  }
};

void BM_IdleCpuWithPromptsWaiting(benchmark::State& state) {
  WaitingBroker waiting;
  for (auto _ : state) {
    const double cpuBefore = processCpuSeconds();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(kIdleSeconds));
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    state.counters["core_percent"] = 100.0 * (processCpuSeconds() - cpuBefore) / wall;
    state.SetIterationTime(wall);
  }
}

void BM_IdleCpuBaselineNothingWaiting(benchmark::State& state) {
  Scratch scratch;
  auto broker = PromptBroker::create((scratch.path / "b.sock").string());
  if (broker->start()) std::abort();
  for (auto _ : state) {
    const double cpuBefore = processCpuSeconds();
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(kIdleSeconds));
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    state.counters["core_percent"] = 100.0 * (processCpuSeconds() - cpuBefore) / wall;
    state.SetIterationTime(wall);
  }
  broker->stop();
}

void BM_AnswerToReplyLine(benchmark::State& state) {
  WaitingBroker waiting;
  for (auto _ : state) {
    const int fd = waiting.ask();
    std::string id;
    while (id.empty()) {
      for (const auto& prompt : waiting.broker->prompts()) {
        if (prompt.chatId == "chat-" + std::to_string(waiting.counter - 1)) id = prompt.id;
      }
    }
    const auto start = Clock::now();
    waiting.broker->answer(id, true, std::nullopt);
    const bool got = readLine(fd);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!got) state.SkipWithError("no reply line");
    ::close(fd);
  }
}

// The same socket kind in the same folder, served by a thread that answers each line at once.
void BM_BareLineRoundTripBaseline(benchmark::State& state) {
  Scratch scratch;
  const std::string path = (scratch.path / "e.sock").string();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, 16);
  std::thread server([listener] {
    const int fd = ::accept(listener, nullptr, nullptr);
    while (readLine(fd)) sendLine(fd, R"({"decision":"allow"})");
    ::close(fd);
  });
  const int client = connectTo(path);
  for (auto _ : state) {
    const auto start = Clock::now();
    sendLine(client, R"({"sessionId":"c"})");
    readLine(client);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  ::close(client);
  server.join();
  ::close(listener);
}

const int kRoundTrips = benchkit::tinyRun() ? 5 : 200;
BENCHMARK(BM_IdleCpuBaselineNothingWaiting)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleCpuWithPromptsWaiting)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareLineRoundTripBaseline)
    ->UseManualTime()
    ->Iterations(kRoundTrips)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AnswerToReplyLine)
    ->UseManualTime()
    ->Iterations(kRoundTrips)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
