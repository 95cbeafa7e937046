// Listing the chat locations of every desktop profile, as each poll does: only folder
// listings are read. The baseline lists the same folders with readdir and nothing else.
// NIMBREL_BENCH_TINY=1 runs a tiny input.

#include <benchmark/benchmark.h>
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BenchSupport.hpp"
#include "NimbrelCore/ChatManagement/ChatLocations.hpp"

namespace {

namespace fs = std::filesystem;
using nimbrel::Profile;

// Owns a temporary tree that lives as long as the object. Each profile holds one sessions folder,
// one account folder in it and the organisation folders below that, so 10 profiles with 5
// organisations give 10 x (2 + 5) = 70 listed folders.
struct Fixture {
  fs::path folder;
  std::vector<Profile> profiles;
  std::vector<std::string> folders;

  // With records above 0, both other counts must be at least 1; otherwise orgFolders is empty and
  // the modulo below divides by zero.
  Fixture(int profileCount, int orgsPerProfile, int records) {
    std::string pattern = "/tmp/nimbrel-bench-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and `pattern`
    // holds the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    folder = pattern;
    std::vector<fs::path> orgFolders;
    for (int p = 0; p < profileCount; ++p) {
      const fs::path data = folder / ("profile-" + std::to_string(p));
      profiles.push_back(
          Profile{"p" + std::to_string(p), "P", nimbrel::Url::file(data, true), std::nullopt});
      const fs::path sessions = data / "claude-code-sessions";
      const fs::path account = sessions / "0b3f6c1e-account";
      folders.push_back(sessions.string());
      folders.push_back(account.string());
      for (int o = 0; o < orgsPerProfile; ++o) {
        const fs::path org = account / ("9e1d" + std::to_string(o) + "-organisation");
        // Creates the sessions and account folders on the way. It has to come before the files,
        // since ofstream does not create missing folders.
        fs::create_directories(org);
        std::ofstream(org / "archived-sessions.idx") << R"({"v":1,"archived":[]})";
        orgFolders.push_back(org);
        folders.push_back(org.string());
      }
    }
    for (int i = 0; i < records; ++i) {
      // Deals the records out in turn: with 50 organisation folders, records 0 and 50 both land in
      // the first, and 2,000 records make 40 in each.
      const fs::path& org = orgFolders[static_cast<std::size_t>(i) % orgFolders.size()];
      std::ofstream(org / ("local_" + std::to_string(i) + ".json")) << R"({"sessionId":"x"})";
    }
  }
  ~Fixture() {
    // The error_code overload reports failure without throwing; an exception leaving a destructor
    // would end the program.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  }
};

Fixture* fixture = nullptr;

void locations(benchmark::State& state) {
  const nimbrel::Config config;
  for (auto _ : state) {
    auto found = nimbrel::SessionMover::locations(fixture->profiles, config);
    benchmark::DoNotOptimize(found);
  }
}

// Walks the paths the fixture recorded, so it needs no search of its own. The count exists to give
// the loop a result that DoNotOptimize can keep alive.
void readdirBaseline(benchmark::State& state) {
  for (auto _ : state) {
    std::size_t names = 0;
    for (const auto& path : fixture->folders) {
      DIR* dir = ::opendir(path.c_str());
      if (dir == nullptr) continue;
      while (::readdir(dir) != nullptr) ++names;
      ::closedir(dir);
    }
    benchmark::DoNotOptimize(names);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool tiny = benchkit::tinyRun();
  // Declared in main so that the tree outlasts the benchmarks, which reach it through `fixture`,
  // and is removed when main returns.
  Fixture tree(tiny ? 2 : 10, tiny ? 2 : 5, tiny ? 20 : 2000);
  fixture = &tree;

  auto add = [&](const char* name, void (*function)(benchmark::State&)) {
    auto* bench = benchmark::RegisterBenchmark(name, function)->Unit(benchmark::kMicrosecond);
    if (tiny) bench->Iterations(3);
  };
  add("ChatLocations/locations", locations);
  add("Baseline/readdir", readdirBaseline);

  benchmark::Initialize(&argc, argv);
  benchkit::RunsReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const auto measured = reporter.seconds("ChatLocations/locations");
  const auto baseline = reporter.seconds("Baseline/readdir");
  // A filter on the command line may leave out either benchmark; the table needs both, and a
  // baseline above zero to divide by.
  if (measured && baseline && *baseline > 0) {
    std::printf("\n%zu profiles, %zu folders\n", tree.profiles.size(), tree.folders.size());
    std::printf("%-26s %10.1f us   %-18s %10.1f us   ratio %.2f\n", "ChatLocations/locations",
                *measured * 1e6, "Baseline/readdir", *baseline * 1e6, *measured / *baseline);
  }
  return reporter.failed ? 1 : 0;
}
