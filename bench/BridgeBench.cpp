// The bridge server under load on loopback, beside a minimal asio server that answers every
// request with the same fixed 401, measured in the same run (one server thread each, 32
// connections, one request in flight per connection): the 401 path, connecting again after the
// few requests a connection without a token is given (goal: at least 50 % of the baseline's
// rate, which connects as often) and POST /v1/hook with a 4 KiB body (at least 30 %). Also the
// memory that 1,000 idle connections cost (goal: at most 50 MB), and a head sent in 1-byte writes
// at two sizes (linear cost: the time ratio stays near the size ratio). NIMBREL_BENCH_TINY=1 runs a
// tiny load.

#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.hpp"
#include "LoopbackLoad.hpp"
#include "tests/NimbrelBridge/Server/BridgeTestHost.hpp"

namespace {

using namespace nimbrel;
using bench_load::connect;
using bench_load::FixedServer;
using bridge_test::BridgeTestHost;
using bridge_test::TestClient;

constexpr int kConnections = 32;
const std::string kFixed401 =
    "HTTP/1.1 401 Unauthorized\r\nConnection: keep-alive\r\nContent-Length: 22\r\n"
    "Content-Type: application/json\r\n\r\n{\"error\":\"Not paired\"}";

// Keeps one request in flight on each connection until each has had `perConnection` answers.
bool load(std::vector<std::unique_ptr<TestClient>>& clients, const std::string& request,
          int perConnection) {
  std::vector<int> left(clients.size(), perConnection);
  for (auto& client : clients) {
    if (!client->send(request)) return false;
  }
  size_t busy = clients.size();
  while (busy > 0) {
    for (size_t i = 0; i < clients.size(); ++i) {
      if (left[i] == 0) continue;
      if (!clients[i]->response()) return false;
      if (--left[i] == 0) {
        --busy;
      } else if (!clients[i]->send(request)) {
        return false;
      }
    }
  }
  return true;
}

int perConnection() {
  return benchkit::tinyRun() ? 5 : 200;
}

// A connection without a token is closed after a few requests: unpaired load connects again
// for every round of that many, on the bridge and the baseline alike.
int unpairedPerConnection() {
  return static_cast<int>(std::min<std::size_t>(bridge::ConnectionLimits{}.tokenlessRequests,
                                                static_cast<std::size_t>(perConnection())));
}

void run(benchmark::State& state, std::uint16_t port, const std::string& request,
         bool unpaired = false) {
  const int each = unpaired ? unpairedPerConnection() : perConnection();
  auto clients = connect(port, kConnections);
  for (auto _ : state) {
    if (unpaired) clients = connect(port, kConnections);
    if (!load(clients, request, each)) {
      state.SkipWithError("a request got no answer");
      return;
    }
  }
  state.counters["requests/s"] = benchmark::Counter(static_cast<double>(kConnections) * each,
                                                    benchmark::Counter::kIsIterationInvariantRate);
}

BridgeTestHost* host = nullptr;
FixedServer* fixed = nullptr;
const std::string kUnpaired = bridge_test::request("GET", "/v1/status");
std::string hookRequest() {
  return bridge_test::request("POST", "/v1/hook", {"X-Nimbrel-Hook: " + host->hookToken},
                              std::string(4096, 'h'));
}

void bridge401(benchmark::State& state) {
  run(state, host->port(), kUnpaired, true);
}
void bridgeHook(benchmark::State& state) {
  run(state, host->port(), hookRequest());
}
void baseline401(benchmark::State& state) {
  run(state, fixed->port(), kUnpaired, true);
}
void baselineHook(benchmark::State& state) {
  run(state, fixed->port(), hookRequest());
}

double residentMegabytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1e6;
}

double idleMegabytes = -1;
void idleConnections(benchmark::State& state) {
  const int count = benchkit::tinyRun() ? 100 : 1000;
  for (auto _ : state) {
    const double before = residentMegabytes();
    auto clients = connect(host->port(), count);
    while (host->server->connectionCount() < static_cast<size_t>(count)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    idleMegabytes = (residentMegabytes() - before) * 1000 / count;
    state.counters["MB per 1000"] = idleMegabytes;
  }
}

void headInSingleBytes(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  std::string head = "GET /v1/status HTTP/1.1\r\nX-Pad: ";
  head += std::string(size - head.size() - 4, 'p') + "\r\n\r\n";
  for (auto _ : state) {
    TestClient client("127.0.0.1", host->port());
    for (char byte : head) client.send(std::string_view(&byte, 1));
    if (!client.response()) state.SkipWithError("the head got no answer");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool tiny = benchkit::tinyRun();
  // Room for the thousand idle connections measured below, all from one loopback address.
  bridge::ConnectionLimits limits;
  limits.connections = 2048;
  limits.perLoopbackPeer = 2048;
  BridgeTestHost bridgeHost({"127.0.0.1"}, 0, limits);
  std::atomic<long> hooks{0};
  bridgeHost.server->setOnHook([&](const std::string&) { ++hooks; });
  if (!bridgeHost.start()) return 1;
  FixedServer fixedServer(kFixed401);
  host = &bridgeHost;
  fixed = &fixedServer;

  auto add = [&](const char* name, void (*function)(benchmark::State&)) {
    auto* bench = benchmark::RegisterBenchmark(name, function)->Unit(benchmark::kMillisecond);
    bench->UseRealTime();
    if (tiny) bench->Iterations(2);
    return bench;
  };
  add("Bridge/unpaired401", bridge401);
  add("Baseline/fixed401", baseline401);
  add("Bridge/hook4KiB", bridgeHook);
  add("Baseline/fixed401for4KiB", baselineHook);
  add("Bridge/idleConnections", idleConnections)->Iterations(1);
  const long small = tiny ? 4096 : 16384, large = tiny ? 16384 : 65536;
  add("Bridge/headInSingleBytes", headInSingleBytes)->Arg(small)->Arg(large);

  benchmark::Initialize(&argc, argv);
  benchkit::RunsReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  auto rate = [&](const char* measured, const char* baseline, double goal) {
    const auto a = reporter.seconds(measured), b = reporter.seconds(baseline);
    if (!a || !b || *a <= 0) return;
    std::printf("%-26s %8.1f ms  %-26s %8.1f ms  rate %.0f %% of the baseline (goal >= %.0f %%)\n",
                measured, *a * 1e3, baseline, *b * 1e3, *b / *a * 100, goal);
  };
  std::printf("\n");
  rate("Bridge/unpaired401", "Baseline/fixed401", 50);
  rate("Bridge/hook4KiB", "Baseline/fixed401for4KiB", 30);
  std::printf("idle connections: %.1f MB per 1000 (goal <= 50)\n", idleMegabytes);
  const std::string smallName = "Bridge/headInSingleBytes/" + std::to_string(small);
  const std::string largeName = "Bridge/headInSingleBytes/" + std::to_string(large);
  const auto a = reporter.seconds(smallName), b = reporter.seconds(largeName);
  if (a && b && *a > 0) {
    std::printf(
        "head in 1-byte writes: %ld B %.1f ms, %ld B %.1f ms, time ratio %.1f for size "
        "ratio %.1f\n",
        small, *a * 1e3, large, *b * 1e3, *b / *a, static_cast<double>(large) / small);
  }
  return reporter.failed ? 1 : 0;
}
