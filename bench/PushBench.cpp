// Push payload hot paths: fitting a prompt with a 1 MiB detail into an alert note (goal under
// 10 ms: the detail's character boundaries are found once), building the Live Activity content
// from an 8-account snapshot, and signing the provider token (done at most once per 3,000 s).
// Each is printed beside one wire encoding of the same input, measured in the same run.
// NIMBREL_BENCH_TINY=1 runs a tiny input.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "BenchSupport.hpp"
#include "NimbrelBridge/Delivery/PushNote.hpp"
#include "NimbrelBridge/Delivery/Pusher.hpp"
#include "NimbrelProtocol/Json/Json.hpp"
#include "NimbrelProtocol/LiveSync/LiveLimits.hpp"
#include "NimbrelProtocol/Models/PendingPrompt.hpp"
#include "NimbrelProtocol/Models/Snapshot.hpp"

namespace {

using namespace nimbrel;

// A key made for this benchmark only.
constexpr const char* kBenchKey = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgF9eStywOiMCIVuWG
gIarF53ceZPQxyreCE4u+xYdF4ShRANCAASiqOYECvUhFukcWMN7ab+yM2GDrbVR
aPi3a8+4Q24FdNI1O4zb5BHz7Q2dNJ8X2xf+3eKEOHzHatfjGEMlgvoh
-----END PRIVATE KEY-----
)";

struct Fixture {
  PendingPrompt prompt;
  bridge::PushNote note;
  Snapshot snapshot;
};
Fixture* fixture = nullptr;

PendingPrompt promptWithDetail(size_t bytes) {
  PendingPrompt prompt;
  prompt.id = "local_1/toolu_1";
  prompt.chatId = "local_1";
  prompt.profileId = "work";
  prompt.chatTitle = "Refactor the importer";
  prompt.toolName = "Bash";
  prompt.summary = "npm test -- --watch=false";
  prompt.at = Date{1'700'000'000};
  std::string detail;
  const std::string line =
      "diff --git a/src/importer.ts b/src/importer.ts \u00e9\u4e2d\U0001F600\n";
  while (detail.size() < bytes) detail += line;
  prompt.detail = detail;
  return prompt;
}

Snapshot snapshotOf(int accounts) {
  Snapshot snapshot;
  snapshot.at = Date{1'700'000'000};
  for (int i = 0; i < accounts; ++i) {
    AccountStatus account;
    account.profile.id = "profile-" + std::to_string(i);
    account.profile.name =
        "me" + std::to_string(i) + "@example.com (Team " + std::to_string(i) + ")";
    account.memberProfileIds = {account.profile.id};
    account.running = true;
    account.state = i % 3 == 0 ? AccountState::working : AccountState::free;
    account.fiveHour.percent = 10.5 * i;
    account.weekly.percent = 5.25 * i;
    account.fiveHour.resetsAt = Date{1'700'003'600.5};
    for (int c = 0; c < 10; ++c) {
      SessionStatus chat;
      chat.info.id = "local_" + std::to_string(i * 10 + c);
      chat.info.profileId = account.profile.id;
      chat.activity = c % 2 ? SessionStatus::Activity::working : SessionStatus::Activity::idle;
      account.sessions.push_back(chat);
    }
    snapshot.accounts.push_back(account);
  }
  for (int p = 0; p < 4; ++p) {
    PendingPrompt prompt = promptWithDetail(200);
    prompt.id = "local_" + std::to_string(p) + "/toolu";
    prompt.chatId = "local_" + std::to_string(p);
    prompt.profileId = "profile-" + std::to_string(p);
    snapshot.prompts.push_back(prompt);
  }
  return snapshot;
}

void fittingPromptJSON(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(fixture->note.fittingPromptJSON(fixture->prompt));
}
void encodePromptBaseline(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(json::encode(fixture->prompt, json::Style::wire()));
  }
}
void liveLimitsFromSnapshot(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(LiveLimits::from(fixture->snapshot));
}
void encodeSnapshotBaseline(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(json::encode(fixture->snapshot, json::Style::wire()));
  }
}
void signProviderToken(benchmark::State& state) {
  bridge::Pusher pusher(bridge::APNsKey{"KEY", "TEAM", kBenchKey, "app.example"},
                        bridge::PusherSetup{{}, [](std::function<void()>) {}});
  double now = 1'700'000'000;
  for (auto _ : state) {
    now += bridge::Pusher::tokenLifetime;  // every call signs anew
    benchmark::DoNotOptimize(pusher.jwt(Date{now}));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool tiny = benchkit::tinyRun();
  Fixture data;
  data.prompt = promptWithDetail(tiny ? 16 * 1024 : benchkit::MiB);
  data.note = bridge::PushNote::prompt(data.prompt, "Work");
  data.snapshot = snapshotOf(8);
  fixture = &data;

  auto add = [&](const char* name, void (*function)(benchmark::State&)) {
    auto* bench = benchmark::RegisterBenchmark(name, function)->Unit(benchmark::kMicrosecond);
    if (tiny) bench->Iterations(3);
  };
  add("Push/fittingPromptJSON", fittingPromptJSON);
  add("Baseline/encodePrompt", encodePromptBaseline);
  add("Push/liveLimitsFromSnapshot", liveLimitsFromSnapshot);
  add("Baseline/encodeSnapshot", encodeSnapshotBaseline);
  add("Push/signProviderToken", signProviderToken);

  benchmark::Initialize(&argc, argv);
  benchkit::RunsReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\ndetail %zu bytes; 8 accounts\n", data.prompt.detail->size());
  auto ratio = [&](const char* measured, const char* baseline, const char* goal) {
    const auto a = reporter.seconds(measured), b = reporter.seconds(baseline);
    if (!a || !b || *b <= 0) return;
    std::printf("%-30s %10.1f us %-9s  %s %10.1f us   ratio %.2f\n", measured, *a * 1e6, goal,
                baseline, *b * 1e6, *a / *b);
  };
  ratio("Push/fittingPromptJSON", "Baseline/encodePrompt", "(<10ms)");
  ratio("Push/liveLimitsFromSnapshot", "Baseline/encodeSnapshot", "");
  ratio("Push/signProviderToken", "Baseline/encodeSnapshot", "");
  return reporter.failed ? 1 : 0;
}
