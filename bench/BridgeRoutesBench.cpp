// The bridge's routes on loopback, with 32 connections and one request in flight on each,
// beside baselines measured in the same run: a minimal asio server that answers every request
// with a fixed reply (the floor any route can reach), and the wire coder alone for the snapshot.
// Goals: GET /v1/status >= 15,000 requests/s with p99 <= 5 ms; POST /v1/chats/c1/stop with
// unique request ids and a host that finishes at once >= 5,000/s with p99 <= 10 ms, two audit
// lines per request and no job lost; GET /v1/snapshot of 20 accounts x 50 chats (about 1 MB)
// >= 100/s with p99 <= 50 ms; saving an upload beside 1,000 stored ones <= 20 ms; 25 MiB
// uploaded >= 100 MB/s. NIMBREL_BENCH_TINY=1 runs a tiny load.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.hpp"
#include "LoopbackLoad.hpp"
#include "tests/NimbrelBridge/Server/RoutesTestHost.hpp"

namespace {

using namespace nimbrel;
using bridge_test::RoutesTestHost;
using bridge_test::TestClient;
using Clock = std::chrono::steady_clock;
using bench_load::connect;
using bench_load::FixedServer;

// Also sets the host's perDevice limit in main, because all of these connections present the same
// token; the two have to move together.
constexpr int kConnections = 32;
// Phones fetch the whole snapshot rarely; four at once is already a busy household.
constexpr int kSnapshotConnections = 4;

// The two vectors run in parallel: entry k of each belongs to the same reply. A failed load
// returns {false}, which leaves both empty, so a partial run yields no figures.
struct LoadResult {
  bool ok = true;
  std::vector<double> latencies;  // seconds, one per request
  std::vector<int> statuses;
};

// Keeps one request in flight on each connection until each has had `perConnection` answers;
// `next` makes each request.
LoadResult load(std::vector<std::unique_ptr<TestClient>>& clients,
                const std::function<std::string()>& next, int perConnection) {
  LoadResult result;
  // perConnection must be at least 1. A connection leaves `busy` only when its count falls to
  // zero, so starting at 0 would keep the loop below running forever.
  std::vector<int> left(clients.size(), perConnection);
  std::vector<Clock::time_point> sent(clients.size());
  for (size_t i = 0; i < clients.size(); ++i) {
    sent[i] = Clock::now();
    if (!clients[i]->send(next())) return {false};
  }
  size_t busy = clients.size();
  while (busy > 0) {
    // Replies are taken in index order, not in order of arrival. A latency therefore includes any
    // time its reply spent waiting while earlier connections were read.
    for (size_t i = 0; i < clients.size(); ++i) {
      // A finished connection has no request in flight, so reading from it would wait for a reply
      // that was not asked for.
      if (left[i] == 0) continue;
      auto reply = bridge_test::parseReply(clients[i]->response());
      if (!reply) return {false};
      result.latencies.push_back(std::chrono::duration<double>(Clock::now() - sent[i]).count());
      result.statuses.push_back(reply->status);
      if (--left[i] == 0) {
        --busy;
      } else {
        // The clock is read before the send, so the time spent writing the request counts as
        // latency.
        sent[i] = Clock::now();
        if (!clients[i]->send(next())) return {false};
      }
    }
  }
  return result;
}

// Takes its own copy, so the caller's order survives the sort. The result is the value at index
// size * 99 / 100: for 9,600 latencies that is entry 9,504 of the sorted list. The unit stays
// seconds; callers multiply by 1e3.
double p99(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, values.size() * 99 / 100)];
}

// Non-owning pointers to locals of main, which sets them before the benchmarks start. The
// benchmark functions are plain function pointers and cannot capture these objects.
RoutesTestHost* routesHost = nullptr;
FixedServer* fixedServer = nullptr;
// Keyed by the name given to runLoad. The library may call a benchmark several times while it
// looks for an iteration count; each completed call overwrites the entry, so the last one is
// printed. A name that did not run reads as 0.
std::map<std::string, double> p99s;
std::map<std::string, double> rates;

// One benchmark iteration is a whole load, not one request: 32 connections with 300 requests each
// make 9,600 requests. The connections are opened once, before the timed loop, and reused by all
// iterations of the call.
void runLoad(benchmark::State& state, const std::string& name, std::uint16_t port,
             const std::function<std::string()>& next, int perConnection, int connections,
             int expectedStatus) {
  auto clients = connect(port, connections);
  std::vector<double> latencies;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto result = load(clients, next, perConnection);
    // Only the load itself is summed here, so the status checks and the copying of latencies below
    // do not lower the reported rate.
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    if (!result.ok) {
      state.SkipWithError("a request got no answer");
      // Leaves before the maps are written, so a failed call adds no rate or p99 of its own.
      return;
    }
    for (int status : result.statuses) {
      if (status != expectedStatus) {
        state.SkipWithError(("unexpected status " + std::to_string(status)).c_str());
        return;
      }
    }
    latencies.insert(latencies.end(), result.latencies.begin(), result.latencies.end());
  }
  rates[name] = seconds > 0 ? static_cast<double>(latencies.size()) / seconds : 0;
  p99s[name] = p99(latencies);
  state.counters["requests/s"] = rates[name];
  state.counters["p99 ms"] = p99s[name] * 1e3;
}

int perConnection() {
  return benchkit::tinyRun() ? 5 : 300;
}

std::string authorized(const std::string& method, const std::string& path,
                       const std::string& body = {}) {
  return bridge_test::request(method, path, {"Authorization: Bearer " + routesHost->token}, body);
}

void status(benchmark::State& state) {
  // Built once outside the load, so the cost of composing the request is not measured. The lambda
  // may capture it by reference because runLoad returns before it goes out of scope.
  const std::string request = authorized("GET", "/v1/status");
  runLoad(
      state, "status", routesHost->host.port(), [&] { return request; }, perConnection(),
      kConnections, 200);
}

// Goes through the same runLoad with the same connection and request counts as the status
// benchmark, which is what makes the percentages printed by main comparable.
void fixedFloor(benchmark::State& state) {
  const std::string request = bridge_test::request("GET", "/v1/status");
  runLoad(
      state, "fixed", fixedServer->port(), [&] { return request; }, perConnection(), kConnections,
      200);
}

// Not reset between calls, so ids stay unique for the whole process, trial runs included. The
// audit check at the end of main relies on this total covering all the stop requests sent.
std::atomic<long> stopCount{0};
void stopCommand(benchmark::State& state) {
  runLoad(
      state, "stop", routesHost->host.port(),
      [] {
        // Runs once per request, unlike the other loads, which repeat one string. The first body
        // is {"requestId":"bench-1"}.
        return authorized("POST", "/v1/chats/c1/stop",
                          R"({"requestId":"bench-)" + std::to_string(++stopCount) + R"("})");
      },
      perConnection(), kConnections, 202);
}

// The full size gives 20 x 50 = 1,000 chats, the tiny one 4 x 10 = 40. All values derive from the
// loop indexes, so each run encodes the same data.
Snapshot bigSnapshot() {
  Snapshot snapshot;
  snapshot.at = Date{1700000000};
  const int accounts = benchkit::tinyRun() ? 4 : 20;
  const int chats = benchkit::tinyRun() ? 10 : 50;
  for (int a = 0; a < accounts; ++a) {
    AccountStatus account;
    account.profile.id = "profile-" + std::to_string(a);
    account.profile.name = "Account " + std::to_string(a);
    // The large offset keeps the last group at twelve digits for any small index: a = 3 gives
    // 100000000003.
    account.accountUuid = "4f0c6a2e-0000-4000-8000-" + std::to_string(100000000000 + a);
    for (int c = 0; c < chats; ++c) {
      SessionStatus chat;
      chat.info.id = "local_" + std::to_string(a) + "_" + std::to_string(c) + "_0b7e2f7a-1f0e";
      chat.info.cliSessionId = "8a1c1d4e-2222-4333-8444-" + std::to_string(100000000000 + c);
      chat.info.profileId = account.profile.id;
      chat.info.accountUuid = *account.accountUuid;
      // The padding sets the size of the snapshot: 420 characters in 1,000 chats make 420,000
      // bytes of the total.
      chat.info.title = "Refactor the bridge's routes and keep the job book small " +
                        std::to_string(c) + std::string(420, 'x');
      chat.info.cwd = "/home/someone/src/project-" + std::to_string(c);
      chat.info.model = "claude-model";
      // Each chat is a minute older than the one before it: c = 2 gives 1699999880.
      chat.info.lastActivityAt = Date{1700000000.0 - c * 60};
      chat.info.folder = "acct/org";
      chat.tokens5h = 12345.5 + c;
      chat.tokens7d = 98765.25 + c;
      account.sessions.push_back(std::move(chat));
    }
    snapshot.accounts.push_back(std::move(account));
  }
  return snapshot;
}

// Written by wireCoderAlone, not by the route, so the size main prints beside the route's figures
// is 0 when that baseline is filtered out.
std::size_t snapshotBytes = 0;
void snapshotRoute(benchmark::State& state) {
  const std::string request = authorized("GET", "/v1/snapshot");
  runLoad(
      state, "snapshot", routesHost->host.port(), [&] { return request; },
      benchkit::tinyRun() ? 2 : 30, kSnapshotConnections, 200);
}

Snapshot* snapshotValue = nullptr;
void wireCoderAlone(benchmark::State& state) {
  for (auto _ : state) {
    auto bytes = json::encode(*snapshotValue, json::Style::wire());
    if (!bytes) state.SkipWithError("the snapshot does not encode");
    snapshotBytes = bytes ? bytes->size() : 0;
    benchmark::DoNotOptimize(bytes);
  }
}

double saveMillis = 0, saveBaselineMillis = 0;
// Fills a store with `stored` small files, then times single saves of 64 KiB. The folder name
// carries the count, so save-0 and save-1000 do not mix. The mean goes to *out in milliseconds.
void saveBeside(benchmark::State& state, int stored, double* out) {
  const auto root = routesHost->host.folder() / ("save-" + std::to_string(stored));
  bridge::UploadStore store(root, 25 * benchkit::MiB, 7 * 86400, 1LL << 40);
  const Date now{routesHost->host.clock->now()};
  // This happens before the timed loop, so filling the store is not part of the result.
  for (int i = 0; i < stored; ++i) (void)store.save("stored file", "f.txt", std::nullopt, now);
  const std::string body(64 * 1024, 'u');
  double total = 0;
  int count = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto saved = store.save(body, "new.png", std::nullopt, now);
    total += std::chrono::duration<double>(Clock::now() - start).count();
    ++count;
    if (!std::holds_alternative<bridge::UploadStore::Stored>(saved))
      state.SkipWithError("the upload was not kept");
  }
  *out = count ? total / count * 1e3 : 0;
  // The library may call this function again with the same count; files left behind would make the
  // next call start with more than `stored` uploads.
  std::filesystem::remove_all(root);
}
void saveBeside1000(benchmark::State& state) {
  saveBeside(state, benchkit::tinyRun() ? 100 : 1000, &saveMillis);
}
void saveAlone(benchmark::State& state) {
  saveBeside(state, 0, &saveBaselineMillis);
}

std::int64_t uploadBytes() {
  return benchkit::tinyRun() ? static_cast<std::int64_t>(benchkit::MiB)
                             : 25 * static_cast<std::int64_t>(benchkit::MiB);
}
std::map<std::string, double> megabytesPerSecond;
// Each iteration sends the whole body over a new connection. The connection is opened before the
// clock starts, so the rate covers the span from sending to the parsed reply.
void uploadOver(benchmark::State& state, const std::string& name, std::uint16_t port,
                int expectedStatus) {
  const std::string request = bridge_test::request(
      "POST", "/v1/uploads",
      {"Authorization: Bearer " + routesHost->token, "X-Nimbrel-Filename: big.bin"},
      std::string(static_cast<std::size_t>(uploadBytes()), 'b'));
  double seconds = 0;
  int count = 0;
  for (auto _ : state) {
    TestClient client("127.0.0.1", port);
    const auto start = Clock::now();
    client.send(request);
    auto reply = bridge_test::parseReply(client.response());
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    ++count;
    if (!reply || reply->status != expectedStatus) state.SkipWithError("the upload failed");
  }
  // Counts a megabyte as 1e6 bytes, although the body is sized in MiB: 26,214,400 bytes in 0.1 s
  // come out as about 262 MB/s.
  megabytesPerSecond[name] = seconds > 0 ? uploadBytes() * count / seconds / 1e6 : 0;
  state.counters["MB/s"] = megabytesPerSecond[name];
}
void uploadRoute(benchmark::State& state) {
  uploadOver(state, "upload", routesHost->host.port(), 201);
}
void uploadFloor(benchmark::State& state) {
  uploadOver(state, "sink", fixedServer->port(), 200);
}

}  // namespace

int main(int argc, char** argv) {
  const bool tiny = benchkit::tinyRun();
  // Every connection shows the one paired phone's token: its share of connections is all of
  // them, and the clock stands still, so it may open as many as the runs take.
  RoutesTestHost::Options options;
  options.limits.perDevice = kConnections;
  options.limits.deviceOpenBurst = 1'000'000;
  RoutesTestHost host(options);
  host.handler->finishWith(bridge_test::FakeBridgeHandler::Finish::doneInside);
  BridgeStatus answer;
  answer.macName = "Bench Mac";
  answer.version = "1.0";
  host.handler->setStatus(answer);
  Snapshot snapshot = bigSnapshot();
  host.handler->setSnapshot(snapshot);
  // The Content-Length must match the two-byte body {}, or the client would misjudge where a reply
  // ends. Connections are reused, so that mistake would spill into the next reply.
  FixedServer fixed(
      "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n"
      "Content-Type: application/json\r\n\r\n{}");
  routesHost = &host;
  fixedServer = &fixed;
  snapshotValue = &snapshot;

  auto add = [&](const char* name, void (*function)(benchmark::State&)) {
    auto* bench = benchmark::RegisterBenchmark(name, function)->Unit(benchmark::kMillisecond);
    // The server's work happens outside the thread that runs the benchmark, so that thread's CPU
    // time would miss it; wall time includes it.
    bench->UseRealTime();
    if (tiny) bench->Iterations(2);
    return bench;
  };
  add("Baseline/fixedReply", fixedFloor);
  add("Routes/status", status);
  add("Routes/stopCommand", stopCommand);
  add("Baseline/wireCoderSnapshot", wireCoderAlone);
  add("Routes/snapshot", snapshotRoute);
  add("Baseline/saveUploadAlone", saveAlone);
  add("Uploads/saveBeside1000", saveBeside1000);
  add("Baseline/loopbackSink", uploadFloor);
  add("Routes/upload", uploadRoute);

  benchmark::Initialize(&argc, argv);
  benchkit::RunsReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\n");
  std::printf("fixed reply (baseline)   %9.0f req/s  p99 %6.2f ms\n", rates["fixed"],
              p99s["fixed"] * 1e3);
  std::printf(
      "GET /v1/status           %9.0f req/s  p99 %6.2f ms  %.0f %% of the baseline "
      "(goal >= 15000/s, p99 <= 5 ms)\n",
      rates["status"], p99s["status"] * 1e3,
      rates["fixed"] > 0 ? rates["status"] / rates["fixed"] * 100 : 0);
  // Counts only the lines of stop commands, so audit lines of other commands do not disturb the
  // comparison below.
  long audited = 0;
  for (const auto& line : host.auditLines()) {
    if (line.find(R"("command":"stop")") != std::string::npos) ++audited;
  }
  std::printf(
      "POST /v1/chats/c1/stop   %9.0f req/s  p99 %6.2f ms  %.0f %% of the baseline "
      "(goal >= 5000/s, p99 <= 10 ms); %ld requests, %ld audit lines, %zu jobs kept\n",
      rates["stop"], p99s["stop"] * 1e3,
      rates["fixed"] > 0 ? rates["stop"] / rates["fixed"] * 100 : 0, stopCount.load(), audited,
      host.host.server->jobs().size());
  const auto coder = reporter.seconds("Baseline/wireCoderSnapshot");
  std::printf(
      "GET /v1/snapshot (%zu B, %d connections) %5.0f req/s  p99 %6.2f ms; wire coder alone "
      "%.2f ms (goal >= 100/s, p99 <= 50 ms)\n",
      snapshotBytes, kSnapshotConnections, rates["snapshot"], p99s["snapshot"] * 1e3,
      coder ? *coder * 1e3 : 0);
  std::printf("save an upload beside %d: %.2f ms, alone %.2f ms (goal <= 20 ms)\n",
              tiny ? 100 : 1000, saveMillis, saveBaselineMillis);
  std::printf("upload of %lld MiB: %.0f MB/s, loopback sink %.0f MB/s (goal >= 100 MB/s)\n",
              static_cast<long long>(uploadBytes() / benchkit::MiB), megabytesPerSecond["upload"],
              megabytesPerSecond["sink"]);
  // Two lines are expected per stop request: 9,600 requests need 19,200 lines. If the stop
  // benchmark was filtered out, both sides are 0 and the check passes.
  const bool auditOk = audited == 2 * stopCount.load();
  if (!auditOk) std::printf("audit lines do not match: a job was lost\n");
  // The goals are only printed. The exit code reflects failed benchmarks and the audit count, not
  // a missed goal.
  return reporter.failed || !auditOk ? 1 : 0;
}
