// `nimbrel status --json` as a whole process, against what merely reading the same files costs.
//
// Cold: a generated home (750 transcripts, about 1 GB) with no support folder, so no scan
// cache, beside the parallel read floor over the same files:
//   find <projects> -name '*.jsonl' -print0 | xargs -0 -P<cores> -n 16 wc -l
// where <cores> is the number of processors this program may run on (run it under taskset to
// choose). Warm: a generated home of 100,000 small transcripts (about 400 MB) after a first run
// left its caches, beside one listing and stat of every transcript (find -printf). The two
// sides of each ratio alternate, run after run, and the best of each is compared, as the
// machine may be busy with other work; the medians are printed beside them. Files are in the
// page cache.
//
// Sizes: NIMBREL_BENCH_TINY=1 gives homes of a few MB (CI). Otherwise NIMBREL_BENCH_FILES and
// NIMBREL_BENCH_MB size the cold home, NIMBREL_BENCH_WARM_FILES and NIMBREL_BENCH_WARM_MB the
// warm one, NIMBREL_BENCH_RUNS the runs of each side (default 7). The homes are written under
// NIMBREL_BENCH_DIR (default /tmp) and removed afterwards (kept with NIMBREL_BENCH_KEEP);
// NIMBREL_BENCH_SEED picks them. The `nimbrel` binary is NIMBREL_BINARY, else ../nimbrel beside
// this program. HOME points at the generated home, and every XDG_*, CLAUDE_* and NIMBREL_*
// variable is removed before anything looks at them.

#include <sched.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "BenchSupport.hpp"
#include "GeneratedHome.hpp"

namespace {

using namespace benchkit;

struct Settings {
  int coldFiles = 750;
  std::uint64_t coldBytes = 1024 * MiB;
  int warmFiles = 100000;
  std::uint64_t warmBytes = 400 * MiB;
  int runs = 7;
  std::uint64_t seed = 42;
  std::string baseDir = "/tmp";
  bool keep = false;
  std::optional<std::string> binary;
};

Settings settingsFromEnv() {
  Settings s;
  if (tinyRun()) {
    s.coldFiles = 24;
    s.coldBytes = 3 * MiB;
    s.warmFiles = 300;
    s.warmBytes = 2 * MiB;
    s.runs = 2;
  }
  s.coldFiles = static_cast<int>(envNumber("NIMBREL_BENCH_FILES", s.coldFiles));
  s.coldBytes = static_cast<std::uint64_t>(
                    envNumber("NIMBREL_BENCH_MB", static_cast<long>(s.coldBytes / MiB))) *
                MiB;
  s.warmFiles = static_cast<int>(envNumber("NIMBREL_BENCH_WARM_FILES", s.warmFiles));
  s.warmBytes = static_cast<std::uint64_t>(
                    envNumber("NIMBREL_BENCH_WARM_MB", static_cast<long>(s.warmBytes / MiB))) *
                MiB;
  s.runs = static_cast<int>(envNumber("NIMBREL_BENCH_RUNS", s.runs));
  s.seed = static_cast<std::uint64_t>(envNumber("NIMBREL_BENCH_SEED", 42));
  if (const char* dir = std::getenv("NIMBREL_BENCH_DIR"); dir && *dir) s.baseDir = dir;
  s.keep = std::getenv("NIMBREL_BENCH_KEEP") != nullptr;
  if (const char* binary = std::getenv("NIMBREL_BINARY"); binary && *binary) s.binary = binary;
  return s;
}

unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
}

// Wall times of the runs of one side of a ratio.
struct Times {
  std::vector<double> seconds;
  long peakKiB = 0;
  bool failed = false;

  void add(const ProgramRun& run) {
    if (!run.succeeded) failed = true;
    seconds.push_back(run.wallSeconds);
    peakKiB = std::max(peakKiB, run.usage.ru_maxrss);
  }
  double best() const {
    return seconds.empty() ? 0 : *std::min_element(seconds.begin(), seconds.end());
  }
  double median() const {
    if (seconds.empty()) return 0;
    std::vector<double> sorted = seconds;
    std::sort(sorted.begin(), sorted.end());
    return sorted[sorted.size() / 2];
  }
};

ProgramRun runShell(const std::string& command) {
  return runProgram({"/bin/sh", "-c", command}, false);
}

std::string quoted(const fs::path& path) {
  std::string text = "'";
  for (char c : path.string()) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return text + "'";
}

std::uint64_t sizeOf(const fs::path& file) {
  std::error_code error;
  const auto size = fs::file_size(file, error);
  return error ? 0 : size;
}

void printSide(const char* name, const Times& times) {
  std::printf("  %-52s best %8.1f ms   median %8.1f ms%s\n", name, 1e3 * times.best(),
              1e3 * times.median(), times.failed ? "   (a run FAILED)" : "");
}

// Cold status against the parallel read floor; false when a run failed.
bool measureCold(const Settings& settings, const fs::path& binary, unsigned cores) {
  std::printf("building the cold home: %d transcripts, about %" PRIu64 " MiB...\n",
              settings.coldFiles, settings.coldBytes / MiB);
  std::fflush(stdout);
  GeneratedHome h = generateHome(settings.baseDir, "nimbrel-status-cold", settings.coldFiles,
                                 settings.coldBytes, settings.seed);
  ::setenv("HOME", h.home.c_str(), 1);
  readEverything(h);
  const std::string floor = "find " + quoted(h.projects()) +
                            " -name '*.jsonl' -print0 | xargs -0 -P" + std::to_string(cores) +
                            " -n 16 wc -l >/dev/null";
  Times floorTimes;
  Times statusTimes;
  for (int run = 0; run < settings.runs; ++run) {
    floorTimes.add(runShell(floor));
    removeAll(h.support());
    statusTimes.add(runProgram({binary.string(), "status", "--json"}, true));
  }
  std::printf("\ncold: %zu transcripts, %.1f MB, %u cores, %d runs of each side\n",
              h.transcripts.size(), static_cast<double>(h.bytes) / 1e6, cores, settings.runs);
  printSide("read floor (find | xargs -P wc -l)", floorTimes);
  printSide("nimbrel status --json, no scan cache", statusTimes);
  std::printf("  cold status / read floor                             %6.2f   (goal <= 2)\n",
              floorTimes.best() > 0 ? statusTimes.best() / floorTimes.best() : 0.0);
  std::printf("  cold status peak memory                              %6.1f MB\n",
              static_cast<double>(statusTimes.peakKiB) / 1024);
  if (!settings.keep) removeAll(h.root);
  return !statusTimes.failed && !floorTimes.failed;
}

// Warm status over many transcripts against one stat of each; false when a run failed.
bool measureWarm(const Settings& settings, const fs::path& binary, unsigned cores) {
  std::printf("\nbuilding the warm home: %d transcripts, about %" PRIu64 " MiB...\n",
              settings.warmFiles, settings.warmBytes / MiB);
  std::fflush(stdout);
  GeneratedHome h = generateHome(settings.baseDir, "nimbrel-status-warm", settings.warmFiles,
                                 settings.warmBytes, settings.seed + 1);
  ::setenv("HOME", h.home.c_str(), 1);
  readEverything(h);
  // The first run reads everything and leaves the caches; the second finds them.
  Times first;
  first.add(runProgram({binary.string(), "status", "--json"}, true));
  first.add(runProgram({binary.string(), "status", "--json"}, true));
  const std::string listing =
      "find " + quoted(h.projects()) + " -name '*.jsonl' -printf '%s %T@\\n' >/dev/null";
  Times listingTimes;
  Times statusTimes;
  for (int run = 0; run < settings.runs; ++run) {
    listingTimes.add(runShell(listing));
    statusTimes.add(runProgram({binary.string(), "status", "--json"}, true));
  }
  const std::uint64_t scanCache = sizeOf(h.support() / "scan-cache.json");
  const std::uint64_t summaries = sizeOf(h.support() / "transcript-summaries.json");
  const double count = static_cast<double>(std::max<std::size_t>(h.transcripts.size(), 1));
  std::printf("\nwarm: %zu transcripts, %.1f MB, %u cores, %d runs of each side\n",
              h.transcripts.size(), static_cast<double>(h.bytes) / 1e6, cores, settings.runs);
  printSide("one listing and stat per transcript (find -printf)", listingTimes);
  printSide("nimbrel status --json, caches kept", statusTimes);
  std::printf(
      "  warm status                                      %8.1f ms   (goal <= 300 ms on 4 "
      "cores)\n",
      1e3 * statusTimes.best());
  std::printf("  warm status / listing and stat                       %6.2f\n",
              listingTimes.best() > 0 ? statusTimes.best() / listingTimes.best() : 0.0);
  std::printf(
      "  caches per transcript: scan cache %.0f B + summaries %.0f B = %.0f B   (goal "
      "<= 1024 B)\n",
      static_cast<double>(scanCache) / count, static_cast<double>(summaries) / count,
      static_cast<double>(scanCache + summaries) / count);
  std::printf("  warm status peak memory                              %6.1f MB\n",
              static_cast<double>(statusTimes.peakKiB) / 1024);
  if (!settings.keep) removeAll(h.root);
  return !first.failed && !statusTimes.failed && !listingTimes.failed;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);  // takes the options every benchmark is run with
  const Settings settings = settingsFromEnv();
  const auto binary = findBinary(settings.binary);
  cleanEnvironment("/nonexistent");
  if (!binary) {
    std::printf("nimbrel status --json: no binary (set NIMBREL_BINARY or build ../nimbrel)\n");
    return 0;
  }
  const unsigned cores = usableCores();
  const bool cold = measureCold(settings, *binary, cores);
  const bool warm = measureWarm(settings, *binary, cores);
  return cold && warm ? 0 : 1;
}
