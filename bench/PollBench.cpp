// The whole poll over a generated home folder, beside the transcript scan alone on the same
// files, so that the poll's own cost shows.
//
// The home holds one Claude Code configuration directory (~/.claude with an account in
// ~/.claude.json) and seeded transcripts in ~/.claude/projects/<project>/<uuid>.jsonl, all
// written within the last six days. Prints, in wall time with the files in the page cache:
// the first poll (Monitor::create and pollOnce on an empty support folder), a poll with
// nothing changed, `nimbrel status --json` as a whole process (without and with the scan cache
// a previous run left), and the first and the unchanged scan of a TranscriptScanner alone.
// Beside them, measured in the same run: reading every transcript and splitting it into lines
// on one thread, one status check (stat) per transcript, and the first scan on one thread; the
// goals are printed as ratios to these.
//
// Sizes: NIMBREL_BENCH_TINY=1 gives a few MB in a few dozen transcripts (CI). Otherwise 2,000
// transcripts of about 1 GB in all; NIMBREL_BENCH_FILES and NIMBREL_BENCH_MB change that. The
// home is written under NIMBREL_BENCH_DIR (default /tmp) and removed afterwards (kept with
// NIMBREL_BENCH_KEEP); NIMBREL_BENCH_SEED picks it and NIMBREL_BENCH_RUNS the number of cold
// runs (a warm status runs five times as often). The `nimbrel` binary is NIMBREL_BINARY, else
// ../nimbrel beside this program; without one the process figures are left out. HOME points at the
// generated home, and every XDG_*, CLAUDE_* and NIMBREL_* variable is removed before anything looks
// at them.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "BenchSupport.hpp"
#include "GeneratedHome.hpp"
#include "NimbrelCore/Base/Paths.hpp"
#include "NimbrelCore/Engine/Monitor.hpp"
#include "NimbrelCore/Transcripts/TranscriptScanner.hpp"
#include "NimbrelProtocol/Date.hpp"

namespace {

using nimbrel::Date;
using nimbrel::Monitor;
using nimbrel::SessionInfo;
using nimbrel::TranscriptScanner;
namespace fs = std::filesystem;
using namespace benchkit;

struct Settings {
  bool tiny = false;
  int files = 2000;
  std::uint64_t totalBytes = 1024 * MiB;
  std::uint64_t seed = 42;
  int coldRuns = 3;
  std::string baseDir = "/tmp";
  bool keep = false;
  std::optional<std::string> binary;
};

Settings settingsFromEnv() {
  Settings settings;
  settings.tiny = tinyRun();
  if (settings.tiny) {
    settings.files = 24;
    settings.totalBytes = 3 * MiB;
    settings.coldRuns = 2;
  }
  settings.files = static_cast<int>(envNumber("NIMBREL_BENCH_FILES", settings.files));
  settings.totalBytes = static_cast<std::uint64_t>(envNumber(
                            "NIMBREL_BENCH_MB", static_cast<long>(settings.totalBytes / MiB))) *
                        MiB;
  settings.seed = static_cast<std::uint64_t>(envNumber("NIMBREL_BENCH_SEED", 42));
  settings.coldRuns = static_cast<int>(envNumber("NIMBREL_BENCH_RUNS", settings.coldRuns));
  if (const char* dir = std::getenv("NIMBREL_BENCH_DIR"); dir && *dir) settings.baseDir = dir;
  settings.keep = std::getenv("NIMBREL_BENCH_KEEP") != nullptr;
  if (const char* binary = std::getenv("NIMBREL_BINARY"); binary && *binary) {
    settings.binary = binary;
  }
  return settings;
}

struct Home : GeneratedHome {
  std::optional<fs::path> binary;

  fs::path scanAloneCache() const { return root / "scan-alone-cache.json"; }
};

Home& bench() {
  static Home instance;
  return instance;
}

// The chats the poll finds, as the scanner is handed them.
std::vector<SessionInfo> chats() {
  std::vector<SessionInfo> sessions;
  for (const auto& transcript : bench().transcripts) {
    SessionInfo session;
    session.id = transcript.sessionId;
    session.cliSessionId = transcript.sessionId;
    session.profileId = "terminal";
    session.cwd = transcript.cwd;
    session.lastActivityAt = transcript.modified;
    session.recordModifiedAt = transcript.modified;
    session.isTerminal = true;
    sessions.push_back(std::move(session));
  }
  return sessions;
}

// Tells what is wrong with a first poll's snapshot, or nothing.
std::optional<std::string> snapshotFault(Monitor& monitor, const nimbrel::Snapshot& snapshot) {
  if (snapshot.accounts.size() != 1) {
    return "the snapshot has " + std::to_string(snapshot.accounts.size()) + " accounts, not 1";
  }
  if (!(snapshot.accounts[0].tokens7d > 0)) return "the account has no tokens";
  const std::size_t read =
      monitor.sync([](Monitor& m) { return m.scanner().cache().files.size(); });
  if (read != bench().transcripts.size()) {
    return "the poll read " + std::to_string(read) + " of " +
           std::to_string(bench().transcripts.size()) + " transcripts";
  }
  return std::nullopt;
}

// CPU time of every thread of this process and of the children it waited for, over the timed
// parts of a benchmark; reported as the counter "cpu_ms" per iteration.
class CpuMeter {
 public:
  void start() { startedAt_ = processSeconds(); }
  void stop() { total_ += processSeconds() - startedAt_; }
  void addChild(const rusage& usage) {
    total_ += seconds(usage.ru_utime) + seconds(usage.ru_stime);
  }
  void report(benchmark::State& state) const {
    if (state.iterations() > 0) {
      state.counters["cpu_ms"] = 1e3 * total_ / static_cast<double>(state.iterations());
    }
  }

 private:
  static double seconds(const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
  }
  static double processSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  }
  double startedAt_ = 0;
  double total_ = 0;
};

void scanFirst(benchmark::State& state) {
  const std::vector<SessionInfo> sessions = chats();
  CpuMeter cpu;
  for (auto _ : state) {
    state.PauseTiming();
    removeAll(bench().scanAloneCache());
    state.ResumeTiming();
    cpu.start();
    TranscriptScanner scanner(bench().scanAloneCache(), bench().projects());
    scanner.scan(sessions, Date{wallNow()});
    cpu.stop();
    if (scanner.cache().files.size() != sessions.size()) {
      state.SkipWithError("the scan missed transcripts");
      return;
    }
  }
  cpu.report(state);
}

// The first scan of a TranscriptScanner held to one thread.
void scanFirstOneThread(benchmark::State& state) {
  const std::vector<SessionInfo> sessions = chats();
  CpuMeter cpu;
  for (auto _ : state) {
    state.PauseTiming();
    removeAll(bench().scanAloneCache());
    state.ResumeTiming();
    cpu.start();
    TranscriptScanner scanner(bench().scanAloneCache(), bench().projects());
    scanner.setThreads(1);
    scanner.scan(sessions, Date{wallNow()});
    cpu.stop();
  }
  cpu.report(state);
}

// What any reader pays: every transcript read in 4 MiB pieces and split at its line feeds.
void readAndSplit(benchmark::State& state) {
  std::vector<char> buffer(4 << 20);
  CpuMeter cpu;
  for (auto _ : state) {
    cpu.start();
    std::uint64_t lines = 0;
    for (const auto& transcript : bench().transcripts) {
      const int fd = ::open(transcript.file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      std::size_t pending = 0;
      for (ssize_t got; (got = ::read(fd, buffer.data() + pending, buffer.size() - pending)) > 0;) {
        const char* data = buffer.data();
        const char* end = data + pending + static_cast<std::size_t>(got);
        const char* p = data;
        while (const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
          ++lines;
          p = static_cast<const char*>(lf) + 1;
        }
        pending = static_cast<std::size_t>(end - p);
        if (pending == buffer.size()) buffer.resize(buffer.size() * 2);
        std::memmove(buffer.data(), p, pending);
      }
      ::close(fd);
    }
    benchmark::DoNotOptimize(lines);
    cpu.stop();
  }
  cpu.report(state);
}

// One stat per transcript: the least a poll that looks at every file can cost.
void statEach(benchmark::State& state) {
  CpuMeter cpu;
  for (auto _ : state) {
    cpu.start();
    for (const auto& transcript : bench().transcripts) {
      struct stat info {};
      benchmark::DoNotOptimize(::stat(transcript.file.c_str(), &info));
    }
    cpu.stop();
  }
  cpu.report(state);
}

void scanNothingChanged(benchmark::State& state) {
  const std::vector<SessionInfo> sessions = chats();
  removeAll(bench().scanAloneCache());
  TranscriptScanner scanner(bench().scanAloneCache(), bench().projects());
  scanner.scan(sessions, Date{wallNow()});
  CpuMeter cpu;
  for (auto _ : state) {
    cpu.start();
    const bool read = scanner.scan(sessions, Date{wallNow()});
    cpu.stop();
    if (read) {
      state.SkipWithError("a transcript was read though nothing changed");
      return;
    }
  }
  cpu.report(state);
}

void pollFirst(benchmark::State& state) {
  CpuMeter cpu;
  for (auto _ : state) {
    state.PauseTiming();
    removeAll(bench().support());
    state.ResumeTiming();
    cpu.start();
    auto monitor = Monitor::create({});
    const nimbrel::Snapshot snapshot = monitor->pollOnce();
    cpu.stop();
    state.PauseTiming();
    if (auto fault = snapshotFault(*monitor, snapshot)) {
      state.SkipWithError(fault->c_str());
      return;
    }
    monitor.reset();
    state.ResumeTiming();
  }
  cpu.report(state);
}

void pollNothingChanged(benchmark::State& state) {
  removeAll(bench().support());
  auto monitor = Monitor::create({});
  if (auto fault = snapshotFault(*monitor, monitor->pollOnce())) {
    state.SkipWithError(fault->c_str());
    return;
  }
  CpuMeter cpu;
  for (auto _ : state) {
    cpu.start();
    benchmark::DoNotOptimize(monitor->pollOnce());
    cpu.stop();
  }
  cpu.report(state);
}

long peakKiB = 0;

// Runs `nimbrel status --json` with this process's environment; the bytes it printed, or
// nothing when it failed.
std::optional<std::size_t> runStatus(CpuMeter* cpu) {
  const ProgramRun run = runProgram({bench().binary->string(), "status", "--json"}, true);
  if (run.wallSeconds > 0) {
    if (cpu) cpu->addChild(run.usage);
    peakKiB = std::max(peakKiB, run.usage.ru_maxrss);
  }
  if (!run.succeeded) return std::nullopt;
  return run.bytes;
}

std::size_t statusBytes = 0;
long coldPeakKiB = 0;
long startKiB = 0;

void statusProcess(benchmark::State& state) {
  const bool keepCache = state.range(0) == 1;
  peakKiB = 0;
  if (keepCache) {
    removeAll(bench().support());
    if (!runStatus(nullptr)) {
      state.SkipWithError("nimbrel status --json failed");
      return;
    }
  }
  CpuMeter cpu;
  for (auto _ : state) {
    if (!keepCache) {
      state.PauseTiming();
      removeAll(bench().support());
      state.ResumeTiming();
    }
    const auto bytes = runStatus(&cpu);
    if (!bytes) {
      state.SkipWithError("nimbrel status --json failed");
      return;
    }
    statusBytes = *bytes;
  }
  if (!keepCache) coldPeakKiB = peakKiB;
  cpu.report(state);
}

struct Measured {
  double wallMs = 0;
  double cpuMs = 0;
};

std::optional<Measured> measuredOf(const RunsReporter& reporter, const std::string& name) {
  const auto* run = reporter.find(name);
  const auto wall = reporter.seconds(name);
  if (!run || !wall) return std::nullopt;
  Measured measured;
  measured.wallMs = 1e3 * *wall;
  if (auto cpu = run->counters.find("cpu_ms"); cpu != run->counters.end()) {
    measured.cpuMs = cpu->second.value;
  }
  return measured;
}

std::string milliseconds(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, ms < 10 ? "%.3f" : "%.1f", ms);
  return text;
}

// "wall / cpu ms", padded.
std::string figure(std::optional<Measured> measured) {
  const std::string text =
      measured ? milliseconds(measured->wallMs) + " / " + milliseconds(measured->cpuMs) + " ms"
               : "-";
  char padded[64];
  std::snprintf(padded, sizeof padded, "%24s", text.c_str());
  return padded;
}

std::string overhead(std::optional<Measured> poll, std::optional<Measured> scan) {
  if (!poll || !scan) return "";
  char text[64];
  std::snprintf(text, sizeof text, "   %+.1f / %+.1f ms", poll->wallMs - scan->wallMs,
                poll->cpuMs - scan->cpuMs);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const Settings settings = settingsFromEnv();
  std::printf("building a home: %d transcripts, about %" PRIu64 " MiB...\n", settings.files,
              settings.totalBytes / MiB);
  std::fflush(stdout);
  Home& h = bench();
  static_cast<GeneratedHome&>(h) = generateHome(settings.baseDir, "nimbrel-poll-bench",
                                                settings.files, settings.totalBytes, settings.seed);
  h.binary = findBinary(settings.binary);
  cleanEnvironment(h.home);
  readEverything(h);

  auto add = [](const char* name, void (*function)(benchmark::State&)) {
    return benchmark::RegisterBenchmark(name, function)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  };
  // First, while this process is small: a child's peak memory counts what its parent held
  // when it was started. A warm run takes a few dozen milliseconds and scatters widely: it is
  // run five times as often as a cold one.
  if (h.binary) {
    add("StatusProcess", statusProcess)
        ->ArgName("keptCache")
        ->Arg(0)
        ->Iterations(settings.coldRuns);
    add("StatusProcess", statusProcess)
        ->ArgName("keptCache")
        ->Arg(1)
        ->Iterations(5 * settings.coldRuns);
  }
  add("Baseline/readAndSplit", readAndSplit)->Iterations(settings.coldRuns);
  add("Baseline/statEach", statEach);
  add("Scan/firstOneThread", scanFirstOneThread)->Iterations(settings.coldRuns);
  add("Scan/first", scanFirst)->Iterations(settings.coldRuns);
  add("Scan/nothingChanged", scanNothingChanged);
  add("Poll/first", pollFirst)->Iterations(settings.coldRuns);
  add("Poll/nothingChanged", pollNothingChanged);

  benchmark::Initialize(&argc, argv);
  rusage self{};
  ::getrusage(RUSAGE_SELF, &self);
  startKiB = self.ru_maxrss;
  RunsReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf(
      "\npoll over %zu transcripts, %.1f MB; wall / CPU time (CPU of every thread and child), "
      "files in the page cache\n",
      h.transcripts.size(), static_cast<double>(h.bytes) / 1e6);
  std::printf("%-22s%24s%24s   %s\n", "", "scan alone", "poll", "poll - scan");
  const auto scanFirstMs = measuredOf(reporter, "Scan/first");
  const auto pollFirstMs = measuredOf(reporter, "Poll/first");
  const auto scanSameMs = measuredOf(reporter, "Scan/nothingChanged");
  const auto pollSameMs = measuredOf(reporter, "Poll/nothingChanged");
  std::printf("  %-20s%s%s%s\n", "first poll", figure(scanFirstMs).c_str(),
              figure(pollFirstMs).c_str(), overhead(pollFirstMs, scanFirstMs).c_str());
  std::printf("  %-20s%s%s%s   (goal: poll < 30 ms)\n", "nothing changed",
              figure(scanSameMs).c_str(), figure(pollSameMs).c_str(),
              overhead(pollSameMs, scanSameMs).c_str());
  if (h.binary) {
    const auto cold = measuredOf(reporter, "StatusProcess/keptCache:0");
    const auto warm = measuredOf(reporter, "StatusProcess/keptCache:1");
    std::printf("  %-44s%s\n", "nimbrel status --json, no scan cache", figure(cold).c_str());
    std::printf("  %-44s%s", "nimbrel status --json, scan cache kept", figure(warm).c_str());
    if (warm) std::printf("   (%zu bytes of JSON)", statusBytes);
    std::printf("\n");
    const auto split = measuredOf(reporter, "Baseline/readAndSplit");
    const auto stats = measuredOf(reporter, "Baseline/statEach");
    const auto oneThread = measuredOf(reporter, "Scan/firstOneThread");
    const auto ratio = [](std::optional<Measured> a, std::optional<Measured> b) {
      return a && b && b->wallMs > 0 ? a->wallMs / b->wallMs : 0.0;
    };
    std::printf("\ngoals, as ratios of wall times measured in this run (%u threads)\n",
                TranscriptScanner::defaultThreads());
    std::printf("  %-44s%s\n", "read + split every transcript, one thread", figure(split).c_str());
    std::printf("  %-44s%s\n", "one stat per transcript", figure(stats).c_str());
    std::printf("  %-44s%s\n", "first scan alone, one thread", figure(oneThread).c_str());
    std::printf("  cold status / read + split           %6.2f   (goal <= 1.5)\n",
                ratio(cold, split));
    std::printf("  one-thread scan / cold status        %6.2f   (goal >= 3)\n",
                ratio(oneThread, cold));
    std::printf("  warm status / cold status            %6.1f %% (goal <= 10 %%)\n",
                100 * ratio(warm, cold));
    std::printf("  warm status - stat per transcript    %+6.1f ms (goal <= 20 ms)\n",
                warm && stats ? warm->wallMs - stats->wallMs : 0.0);
    std::printf("  unchanged poll / stat per transcript %6.2f   (goal <= 2)\n",
                ratio(pollSameMs, stats));
    std::printf(
        "  cold status peak memory              %6.1f MB (goal < 64 MB; at least the %.1f MB "
        "this program held when it started it)\n",
        static_cast<double>(coldPeakKiB) / 1024, static_cast<double>(startKiB) / 1024);
  } else {
    std::printf("  nimbrel status --json: no binary (set NIMBREL_BINARY or build ../nimbrel)\n");
  }

  if (!settings.keep) removeAll(h.root);
  return reporter.failed ? 1 : 0;
}
