// The live-sync hot paths on a 2,000-chat snapshot: building the entity store, diffing two
// stores that differ in 10 chats, and encoding + compressing the snapshot frame. Each is
// printed beside the time of merely serialising the same snapshot with the wire coder,
// measured in the same run. NIMBREL_BENCH_TINY=1 runs a tiny input.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "BenchSupport.hpp"
#include "NimbrelProtocol/Json/Json.hpp"
#include "NimbrelProtocol/LiveSync/LiveCodec.hpp"
#include "NimbrelProtocol/LiveSync/LiveEntities.hpp"
#include "NimbrelProtocol/LiveSync/LiveOp.hpp"
#include "NimbrelProtocol/Models/Snapshot.hpp"

namespace {

using namespace nimbrel;

// Each date in the input is an offset from this fixed moment, not from the clock, so every run
// measures the same data.
constexpr double t0 = 1'700'000'000;

// Everything varies with n alone, so the same n gives the same chat. The moduli mix the shapes: n
// = 20 gets a task, a running tool and the working state, n = 4 only the task, n = 5 only the tool
// and the state, n = 1 none of them.
SessionStatus chatNumber(int n, const std::string& profileId) {
  SessionStatus chat;
  // Adding a large base keeps the digit count constant, so ids have the same length for small and
  // large n: 0 gives 100000 and 1999 gives 101999.
  chat.info.id = "local_" + std::to_string(100000 + n);
  chat.info.cliSessionId = "0f3c2a1e-9b7d-4c6e-8a5f-" + std::to_string(100000000000 + n);
  chat.info.profileId = profileId;
  chat.info.accountUuid = "6d1f0c1e-acct";
  chat.info.title = "Refactor the importer and add tests " + std::to_string(n);
  chat.info.cwd = "/home/me/projects/app-" + std::to_string(n % 17);
  chat.info.model = "claude-opus";
  chat.info.lastActivityAt = Date{t0 + n * 1.5};
  chat.info.recordModifiedAt = Date{t0 + n};
  chat.info.folder = "acct/org";
  chat.activity = n % 5 == 0 ? SessionStatus::Activity::working : SessionStatus::Activity::idle;
  chat.tail.last = TranscriptTail::Last::assistantDone;
  chat.tail.lastAt = Date{t0 + n};
  chat.tokens5h = 1234.5 + n;
  chat.tokens7d = 98765.25 + n;
  if (n % 4 == 0) chat.tasks = {TaskItem{"1", "Write the parser", "Writing", {}}};
  if (n % 5 == 0)
    chat.work =
        LiveWork{{RunningTool{"toolu_" + std::to_string(n), "Bash", "npm test", Date{t0}}}, {}, {}};
  return chat;
}

// Chats are dealt out in blocks of 100 per account: 2,000 chats make 20 accounts, and the 20 of a
// tiny run make one.
Snapshot snapshotOf(int chats) {
  Snapshot snapshot;
  snapshot.at = Date{t0};
  const int perAccount = 100;
  for (int n = 0; n < chats; ++n) {
    // True at n = 0 as well, so an account exists before back() is first used below.
    if (n % perAccount == 0) {
      AccountStatus account;
      const std::string id = "profile-" + std::to_string(n / perAccount);
      account.profile = Profile{id, "Work " + id, Url::file("/home/me/Claude-Profiles/" + id, true),
                                std::nullopt};
      account.memberProfileIds = {id};
      account.tokens5h = 5000;
      snapshot.accounts.push_back(std::move(account));
    }
    snapshot.accounts.back().sessions.push_back(chatNumber(n, snapshot.accounts.back().profile.id));
  }
  return snapshot;
}

// The same Mac a poll later: ten chats changed, half of them only in patchable fields.
Snapshot withTenChatsChanged(Snapshot snapshot) {
  // The only change outside the chats; the rest of the difference between the two stores comes
  // from the loop below.
  snapshot.at = snapshot.at + 15;
  int changed = 0;
  for (auto& account : snapshot.accounts) {
    for (auto& chat : account.sessions) {
      // Leaves both loops at once. With 100 chats per account, all ten changed chats sit in the
      // first account.
      if (changed == 10) return snapshot;
      chat.tokens5h += 10;
      // Chats 1, 3, 5, 7 and 9 get a new title as well as new tokens; the even ones differ in
      // tokens5h alone.
      if (changed % 2 == 1) chat.info.title += " (renamed)";
      ++changed;
    }
  }
  // Reached only when the snapshot holds ten chats or fewer.
  return snapshot;
}

// Input shared by all benchmarks. It is filled once before they run, so the cost of preparing it
// stays out of their timings, and they only read it.
struct Fixture {
  Snapshot snapshot;
  LiveEntities store;
  LiveEntities changed;
  LiveFrame snapFrame;
};
// Points at a local of main, so it is usable only from the assignment there until main returns,
// which covers the whole benchmark run.
Fixture* fixture = nullptr;

void buildStore(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(LiveEntities::from(fixture->snapshot, {}));
}

void diffTenChats(benchmark::State& state) {
  for (auto _ : state) {
    auto ops = fixture->store.diff(fixture->changed, true);
    // Ties the timing to the intended input: ten changed chats plus one meta op make 11. Changing
    // how many chats withTenChatsChanged touches means changing this number too.
    if (ops.size() != 11) state.SkipWithError("expected ten chat ops and one meta op");
    benchmark::DoNotOptimize(ops);
  }
}

void snapFrameJson(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(LiveCodec::data(fixture->snapFrame));
}

void encodeAndCompressSnap(benchmark::State& state) {
  for (auto _ : state) {
    auto wire = LiveCodec::encode(fixture->snapFrame, true);
    // Without this check, a frame that failed to encode or went out uncompressed would be timed as
    // if it had been compressed.
    if (!wire || wire->kind != LiveWire::Kind::binary) state.SkipWithError("not compressed");
    benchmark::DoNotOptimize(wire);
  }
}

// The denominator of every ratio printed by main; it serialises the same snapshot the store was
// built from.
void wireEncodeSnapshotBaseline(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(json::encode(fixture->snapshot, json::Style::wire()));
}

}  // namespace

int main(int argc, char** argv) {
  const bool tiny = benchkit::tinyRun();
  const int chats = tiny ? 20 : 2000;

  Fixture data;
  data.snapshot = snapshotOf(chats);
  data.store = LiveEntities::from(data.snapshot, {});
  data.changed = LiveEntities::from(withTenChatsChanged(data.snapshot), {});
  data.snapFrame = LiveFrame{LiveSnap{"0a1b2c3d", 42, data.store}};
  fixture = &data;

  auto add = [&](const char* name, void (*function)(benchmark::State&)) {
    auto* bench = benchmark::RegisterBenchmark(name, function)->Unit(benchmark::kMicrosecond);
    // Three iterations keep a tiny run short; otherwise the library picks the count itself.
    if (tiny) bench->Iterations(3);
  };
  add("LiveSync/buildStore", buildStore);
  add("LiveSync/diffTenChats", diffTenChats);
  add("LiveSync/snapFrameJson", snapFrameJson);
  add("LiveSync/encodeAndCompressSnap", encodeAndCompressSnap);
  add("Baseline/wireEncodeSnapshot", wireEncodeSnapshotBaseline);

  benchmark::Initialize(&argc, argv);
  benchkit::RunsReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  // Encoded once more outside the timed loops, just to report sizes. If encoding yields nothing,
  // an empty LiveWire stands in and the JSON size prints as 0.
  const auto json = LiveCodec::data(data.snapFrame);
  const auto wire = json ? LiveCodec::wire(*json, true) : LiveWire{};
  std::printf("\n%d chats; snapshot frame %zu bytes of JSON, %zu on the wire\n", chats,
              json ? json->size() : 0, wire.byteCount());
  auto ratio = [&](const char* measured, const char* goal) {
    const char* baseline = "Baseline/wireEncodeSnapshot";
    const auto a = reporter.seconds(measured), b = reporter.seconds(baseline);
    // A benchmark may have no result, for instance when a command-line filter left it out; its row
    // is then dropped, which also avoids dividing by zero.
    if (!a || !b || *b <= 0) return;
    // Seconds become microseconds: 0.003 s against a baseline of 0.002 s prints 3000.0 us, 2000.0
    // us and ratio 1.50.
    std::printf("%-32s %10.1f us %-8s  %s %10.1f us   ratio %.2f\n", measured, *a * 1e6, goal,
                baseline, *b * 1e6, *a / *b);
  };
  // The goals are printed text only; missing one does not change the exit code.
  ratio("LiveSync/buildStore", "(<=3ms)");
  ratio("LiveSync/diffTenChats", "(<=2ms)");
  ratio("LiveSync/snapFrameJson", "");
  ratio("LiveSync/encodeAndCompressSnap", "");
  return reporter.failed ? 1 : 0;
}
