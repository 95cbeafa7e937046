// The desktop session index over many chat records: the first read parses every record, a
// poll with nothing changed should cost only a status call per file and folder. Each figure
// is printed beside a baseline measured in the same run: reading and parsing the same files,
// and only calling stat on them. NIMBREL_BENCH_TINY=1 runs a tiny input.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "BenchSupport.hpp"
#include "NimbrelCore/Desktop/SessionIndex.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "Platform/AtomicFile.hpp"

namespace {

namespace fs = std::filesystem;
using nimbrel::Profile;
using nimbrel::SessionIndex;

// Writes `count` chat records under account and org folders in a scratch folder, and removes them
// all on destruction. `records` and `folders` keep the paths that the baselines read or stat.
struct Fixture {
  fs::path folder;
  Profile profile;
  std::vector<std::string> records;
  std::vector<std::string> folders;

  explicit Fixture(int count) {
    std::string pattern = "/tmp/nimbrel-bench-XXXXXX";
    // mkdtemp replaces the X's in place, so it is given the string's own writable buffer;
    // afterwards `pattern` names the folder it made.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    folder = pattern;
    profile = Profile{"work", "work", nimbrel::Url::file(folder, true), std::nullopt};
    const fs::path root = folder / "claude-code-sessions";
    folders.push_back(root.string());
    const double hourAgo = static_cast<double>(std::time(nullptr)) - 3600;
    for (int i = 0; i < count; ++i) {
      const fs::path orgFolder =
          root / ("account-" + std::to_string(i % 2)) / ("org-" + std::to_string(i % 4));
      // create_directories returns true only when it made the folder, so an org folder is listed
      // once: i = 1 creates account-1/org-1, and i = 5 finds it there and adds nothing.
      if (fs::create_directories(orgFolder)) {
        folders.push_back(orgFolder.parent_path().string());
        folders.push_back(orgFolder.string());
      }
      // The number i makes each record distinct. Adding it to a twelve-digit base keeps the last
      // group of the id at twelve digits: i = 5 gives 100000000005.
      const fs::path file = orgFolder / ("local_" + std::to_string(i) + ".json");
      std::ofstream(file)
          << R"({"sessionId":"local_)" << i << R"(","cliSessionId":"0f3c2a1e-9b7d-4c6e-8a5f-)"
          << 100000000000 + i << R"(","cwd":"/home/me/projects/app-)" << i % 17
          << R"(","title":"Refactor the importer and add tests )" << i
          << R"(","model":"claude-opus","permissionMode":"default","lastActivityAt":)"
          << 1700000000000 + i * 1000 << R"(,"isArchived":false,"pendingToolPermissions":[],)"
          << R"("priorCliSessionIds":["a","b"],"extra":{"note":"ignored"}})";
      // The stream above is a temporary that closes at the end of its statement, so its write
      // cannot move the time set here. Every record gets the same modification time, an hour
      // before the fixture was built.
      timespec times[2] = {{static_cast<time_t>(hourAgo), 0}, {static_cast<time_t>(hourAgo), 0}};
      ::utimensat(AT_FDCWD, file.c_str(), times, 0);
      records.push_back(file.string());
    }
  }
  ~Fixture() {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

// The registered functions take only the State, so they reach the input through this pointer; main
// must set it before any benchmark runs.
Fixture* fixture = nullptr;

void firstRead(benchmark::State& state) {
  for (auto _ : state) {
    // Each iteration builds its own index, so nothing held by the previous one is reused. Creating
    // and destroying it is timed too.
    SessionIndex index;
    benchmark::DoNotOptimize(index.sessions(fixture->profile));
  }
}

void readAndParseBaseline(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& path : fixture->records) {
      auto bytes = nimbrel::readWholeFile(path);
      auto tree = nimbrel::json::parse(*bytes);
      benchmark::DoNotOptimize(tree);
    }
  }
}

void unchangedPoll(benchmark::State& state) {
  SessionIndex index;
  // Fills the index before the timed loop, so the loop measures only repeat calls. The size found
  // here is what each poll must match.
  const size_t expected = index.sessions(fixture->profile).size();
  for (auto _ : state) {
    auto chats = index.sessions(fixture->profile);
    if (chats.size() != expected) state.SkipWithError("the index lost records");
    benchmark::DoNotOptimize(chats);
  }
}

void statOnlyBaseline(benchmark::State& state) {
  for (auto _ : state) {
    struct stat info {};
    for (const auto& path : fixture->folders) benchmark::DoNotOptimize(::stat(path.c_str(), &info));
    for (const auto& path : fixture->records) benchmark::DoNotOptimize(::stat(path.c_str(), &info));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool tiny = benchkit::tinyRun();
  const int count = tiny ? 20 : 1000;
  Fixture records(count);
  fixture = &records;

  auto add = [&](const char* name, void (*function)(benchmark::State&)) {
    auto* bench = benchmark::RegisterBenchmark(name, function)->Unit(benchmark::kMicrosecond);
    if (tiny) bench->Iterations(3);
  };
  add("SessionIndex/firstRead", firstRead);
  add("Baseline/readAndParse", readAndParseBaseline);
  add("SessionIndex/unchangedPoll", unchangedPoll);
  add("Baseline/statOnly", statOnlyBaseline);

  benchmark::Initialize(&argc, argv);
  benchkit::RunsReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  auto ratio = [&](const char* measured, const char* baseline) {
    const auto a = reporter.seconds(measured), b = reporter.seconds(baseline);
    // Prints nothing when either figure is absent or the baseline is zero, which could not be
    // divided by. For 0.012 s against 0.010 s the line shows 12000.0 us, 10000.0 us and ratio
    // 1.20.
    if (!a || !b || *b <= 0) return;
    std::printf("%-28s %10.1f us   %-22s %10.1f us   ratio %.2f\n", measured, *a * 1e6, baseline,
                *b * 1e6, *a / *b);
  };
  std::printf("\n%d records\n", count);
  ratio("SessionIndex/firstRead", "Baseline/readAndParse");
  ratio("SessionIndex/unchangedPoll", "Baseline/statOnly");
  return reporter.failed ? 1 : 0;
}
