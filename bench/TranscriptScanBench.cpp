// Transcript scanning against a seeded tree of Claude Code transcripts.
//
// Prints the cold scan rate beside the rate of merely reading the same files and splitting
// them into lines, the time of a poll when nothing changed and when 1 MiB was appended to one
// file, and the peak memory of a cold scan. Times are CPU time of this one thread (reads
// included), so that the figures hold on a busy machine. Beside them, in wall time: the cold
// scan of the engine's scanner on its pool of threads, against the same scan held to one
// thread and against reading and splitting on one thread.
//
// Sizes: NIMBREL_BENCH_TINY=1 gives a tree of a few MB that runs in seconds (CI). Otherwise
// about 1 GB in 400 transcripts plus small ones up to 2,000 files; NIMBREL_BENCH_MB,
// NIMBREL_BENCH_FILES and NIMBREL_BENCH_POLL_FILES change that. The tree is written under
// NIMBREL_BENCH_DIR (default /tmp) and removed afterwards (kept with NIMBREL_BENCH_KEEP);
// NIMBREL_BENCH_SEED picks the tree and NIMBREL_BENCH_RUNS the number of cold scans.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "BenchSupport.hpp"
#include "NimbrelCore/Transcripts/ScanCache.hpp"
#include "NimbrelCore/Transcripts/TranscriptFileScan.hpp"
#include "NimbrelCore/Transcripts/TranscriptScanner.hpp"
#include "NimbrelProtocol/Date.hpp"

namespace {

using nimbrel::Date;
using nimbrel::ScanCache;
using nimbrel::TranscriptFileScan;
using nimbrel::TranscriptScanner;
namespace fs = std::filesystem;
using namespace benchkit;

struct Sizes {
  std::uint64_t totalBytes;
  int bigFiles;
  int pollFiles;
};

Sizes sizesFromEnv() {
  const bool tiny = tinyRun();
  Sizes sizes = tiny ? Sizes{8 * MiB, 8, 200} : Sizes{1024 * MiB, 400, 2000};
  sizes.totalBytes = static_cast<std::uint64_t>(
                         envNumber("NIMBREL_BENCH_MB", static_cast<long>(sizes.totalBytes / MiB))) *
                     MiB;
  sizes.bigFiles = static_cast<int>(envNumber("NIMBREL_BENCH_FILES", sizes.bigFiles));
  sizes.pollFiles = std::max(
      sizes.bigFiles, static_cast<int>(envNumber("NIMBREL_BENCH_POLL_FILES", sizes.pollFiles)));
  return sizes;
}

const std::string cwd = "/home/dev/projects/nimbrel";

struct Tree {
  fs::path root;
  std::vector<fs::path> files;     // every transcript, the big ones first
  std::vector<std::string> chats;  // the chat id of each file
  std::uint64_t bigBytes = 0;      // bytes of the big transcripts (what the rates count)
  int bigFiles = 0;
};

Tree& tree() {
  static Tree instance;
  return instance;
}

void buildTree(const Sizes& sizes) {
  Tree& t = tree();
  const char* base = std::getenv("NIMBREL_BENCH_DIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/nimbrel-bench-XXXXXX";
  if (!::mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    std::exit(1);
  }
  t.root = pattern;
  const auto seed = static_cast<std::uint64_t>(envNumber("NIMBREL_BENCH_SEED", 42));
  TranscriptWriter writer(seed);
  double clock = wallNow() - 3 * 86400;
  t.bigFiles = sizes.bigFiles;
  for (int i = 0; i < sizes.pollFiles; ++i) {
    const fs::path folder = t.root / "projects" / ("-home-dev-project" + std::to_string(i % 40));
    fs::create_directories(folder);
    char id[40];
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012d", static_cast<unsigned>(seed), i);
    const fs::path file = folder / (std::string(id) + ".jsonl");
    const std::uint64_t bytes =
        i < sizes.bigFiles ? sizes.totalBytes / static_cast<std::uint64_t>(sizes.bigFiles) : 8192;
    clock = writer.writeFile(file, id, cwd, clock, bytes);
    t.files.push_back(file);
    t.chats.push_back(std::string("local_") + id);
    if (i < sizes.bigFiles) t.bigBytes += fs::file_size(file);
  }
}

Date horizonNow() {
  return Date{wallNow() - TranscriptFileScan::retention};
}

std::size_t scanAll(TranscriptFileScan& scanner, ScanCache& cache, int count) {
  const Date horizon = horizonNow();
  std::size_t read = 0;
  for (int i = 0; i < count; ++i) {
    read += scanner.scanFile(cache, tree().files[i], tree().chats[i], true, horizon) ? 1 : 0;
  }
  return read;
}

// Reading the same files in the same chunks and finding every line: what any reader pays.
std::uint64_t readAndSplit(int count) {
  std::vector<char> buffer(TranscriptFileScan::readChunk);
  std::uint64_t lines = 0;
  for (int i = 0; i < count; ++i) {
    const int fd = ::open(tree().files[i].c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    off_t at = 0;
    for (ssize_t got; (got = ::pread(fd, buffer.data(), buffer.size(), at)) > 0; at += got) {
      const char* data = buffer.data();
      const char* end = data + got;
      for (const char* p = data; p < end;) {
        const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
        if (!lf) break;
        benchmark::DoNotOptimize(p);
        ++lines;
        p = static_cast<const char*>(lf) + 1;
      }
    }
    ::close(fd);
  }
  return lines;
}

struct Figures {
  double baselineSeconds = 0;
  double coldSeconds = 0;
  double noChangeSeconds = 0;
  double appendOneFileSeconds = 0;
  double appendPollSeconds = 0;
  long peakKiB = 0;
  long startKiB = 0;
  std::uint64_t appendedBytes = 0;
};
Figures figures;

void BM_ReadAndSplitBaseline(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(readAndSplit(tree().bigFiles));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tree().bigBytes));
}

void BM_ColdScan(benchmark::State& state) {
  for (auto _ : state) {
    ScanCache cache;
    TranscriptFileScan scanner;
    benchmark::DoNotOptimize(scanAll(scanner, cache, tree().bigFiles));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tree().bigBytes));
}

// The chats of the big transcripts, as the engine hands them to its scanner.
std::vector<nimbrel::SessionInfo> bigSessions() {
  std::vector<nimbrel::SessionInfo> sessions;
  for (int i = 0; i < tree().bigFiles; ++i) {
    nimbrel::SessionInfo session;
    session.id = tree().chats[i];
    session.cliSessionId = tree().chats[i].substr(6);
    session.lastActivityAt = Date{wallNow()};
    sessions.push_back(std::move(session));
  }
  return sessions;
}

// The engine's scanner over the big transcripts, from an empty cache, on `threads` threads.
void BM_ColdScanThreads(benchmark::State& state) {
  const std::vector<nimbrel::SessionInfo> sessions = bigSessions();
  const unsigned threads = state.range(0) == 0 ? TranscriptScanner::defaultThreads()
                                               : static_cast<unsigned>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ignored;
    fs::remove(tree().root / "scan-cache.json", ignored);
    state.ResumeTiming();
    TranscriptScanner scanner(tree().root / "scan-cache.json", tree().root / "projects");
    scanner.setThreads(threads);
    scanner.scan(sessions, Date{wallNow()});
    if (scanner.cache().files.size() != sessions.size()) {
      state.SkipWithError("the scan missed transcripts");
      return;
    }
  }
  state.counters["threads"] = threads;
}

// A poll over every file after they were all read.
void BM_PollNothingChanged(benchmark::State& state) {
  ScanCache cache;
  TranscriptFileScan scanner;
  scanAll(scanner, cache, static_cast<int>(tree().files.size()));
  for (auto _ : state) {
    if (scanAll(scanner, cache, static_cast<int>(tree().files.size())) != 0) {
      state.SkipWithError("a file was read though nothing changed");
      return;
    }
  }
  state.counters["files"] = static_cast<double>(tree().files.size());
}

// 1 MiB appended to one transcript before each poll; timed: the poll over every file.
void BM_PollAfterAppend(benchmark::State& state) {
  const bool wholePoll = state.range(0) == 1;
  ScanCache cache;
  TranscriptFileScan scanner;
  scanAll(scanner, cache, static_cast<int>(tree().files.size()));
  TranscriptWriter writer(7);
  writer.begin(tree().chats[0].substr(6), cwd, wallNow() - 3600);
  const fs::path& target = tree().files[0];
  for (auto _ : state) {
    state.PauseTiming();
    const std::string more = writer.lines(MiB);
    std::ofstream(target, std::ios::binary | std::ios::app) << more;
    figures.appendedBytes = more.size();
    state.ResumeTiming();
    std::size_t read = 0;
    if (wholePoll) {
      read = scanAll(scanner, cache, static_cast<int>(tree().files.size()));
    } else {
      read = scanner.scanFile(cache, target, tree().chats[0], true, horizonNow()) ? 1 : 0;
    }
    if (read != 1) {
      state.SkipWithError("the appended file was not read alone");
      return;
    }
  }
}

// Runs one cold scan in a child process and gives its peak resident memory (and the resident
// memory it started with), in KiB.
// With `threads` > 0, the engine's scanner on that many threads instead of one file scan.
std::pair<long, long> coldScanPeak(unsigned threads = 0) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return {0, 0};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFds[0]);
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const long start = usage.ru_maxrss;
    {
      if (threads == 0) {
        ScanCache cache;
        TranscriptFileScan scanner;
        scanAll(scanner, cache, tree().bigFiles);
      } else {
        TranscriptScanner scanner(tree().root / "peak-scan-cache.json", tree().root / "projects");
        scanner.setThreads(threads);
        scanner.scan(bigSessions(), Date{wallNow()});
      }
    }
    ::getrusage(RUSAGE_SELF, &usage);
    const long result[2] = {usage.ru_maxrss, start};
    const ssize_t written = ::write(pipeFds[1], result, sizeof result);
    ::_exit(written == sizeof result ? 0 : 1);
  }
  ::close(pipeFds[1]);
  long result[2] = {0, 0};
  if (::read(pipeFds[0], result, sizeof result) != sizeof result) result[0] = result[1] = 0;
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return {result[0], result[1]};
}

}  // namespace

int main(int argc, char** argv) {
  const Sizes sizes = sizesFromEnv();
  std::printf("building a transcript tree: %" PRIu64 " MiB in %d transcripts, %d files in all...\n",
              sizes.totalBytes / MiB, sizes.bigFiles, sizes.pollFiles);
  std::fflush(stdout);
  buildTree(sizes);

  const int coldRuns = static_cast<int>(envNumber("NIMBREL_BENCH_RUNS", 3));
  benchmark::RegisterBenchmark("BM_ReadAndSplitBaseline", BM_ReadAndSplitBaseline)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(coldRuns);
  benchmark::RegisterBenchmark("BM_ColdScan", BM_ColdScan)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(coldRuns);
  benchmark::RegisterBenchmark("BM_ColdScanThreads", BM_ColdScanThreads)
      ->Arg(1)
      ->Arg(0)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(coldRuns);
  benchmark::RegisterBenchmark("BM_PollNothingChanged", BM_PollNothingChanged)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_PollAfterAppend", BM_PollAfterAppend)
      ->Arg(0)
      ->Arg(1)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(20);

  benchmark::Initialize(&argc, argv);
  // One pass over the files first, so that the baseline and the scan both read from the cache.
  readAndSplit(static_cast<int>(tree().files.size()));
  // Measured first, while this process is still small: the child starts as a copy of it.
  const auto [peak, start] = coldScanPeak();
  const auto [poolPeak, poolStart] = coldScanPeak(8);
  RunsReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto cpuSeconds = [&](const char* name) {
    return reporter.seconds(name, true).value_or(0);
  };
  figures.baselineSeconds = cpuSeconds("BM_ReadAndSplitBaseline");
  figures.coldSeconds = cpuSeconds("BM_ColdScan");
  figures.noChangeSeconds = cpuSeconds("BM_PollNothingChanged");
  figures.appendOneFileSeconds = cpuSeconds("BM_PollAfterAppend/0");
  figures.appendPollSeconds = cpuSeconds("BM_PollAfterAppend/1");

  const double mb = static_cast<double>(tree().bigBytes) / 1e6;
  const double baselineRate = figures.baselineSeconds > 0 ? mb / figures.baselineSeconds : 0;
  const double coldRate = figures.coldSeconds > 0 ? mb / figures.coldSeconds : 0;
  std::printf(
      "\ntranscript scan, %.1f MB in %d transcripts (%zu files in all); CPU time, one thread\n", mb,
      tree().bigFiles, tree().files.size());
  std::printf("  read + split lines (baseline)   %9.1f MB/s\n", baselineRate);
  std::printf("  cold scan                       %9.1f MB/s   %.0f%% of the baseline (goal 40%%)\n",
              coldRate, baselineRate > 0 ? 100 * coldRate / baselineRate : 0.0);
  std::printf("  poll, nothing changed           %9.3f ms over %zu files (goal < 10 ms)\n",
              figures.noChangeSeconds * 1e3, tree().files.size());
  std::printf(
      "  poll, %.2f MiB appended to one   %9.3f ms for that file, %.3f ms for the whole poll (goal "
      "< 5 ms)\n",
      static_cast<double>(figures.appendedBytes) / MiB, figures.appendOneFileSeconds * 1e3,
      figures.appendPollSeconds * 1e3);
  const double splitWall = reporter.seconds("BM_ReadAndSplitBaseline").value_or(0);
  const double oneWall = reporter.seconds("BM_ColdScanThreads/1").value_or(0);
  const double poolWall = reporter.seconds("BM_ColdScanThreads/0").value_or(0);
  std::printf(
      "  wall time: read + split %.1f ms, scanner on one thread %.1f ms, on %u threads %.1f ms\n",
      splitWall * 1e3, oneWall * 1e3, TranscriptScanner::defaultThreads(), poolWall * 1e3);
  std::printf("  pooled scan / read + split        %9.2f   one-thread scan / pooled scan %.2f\n",
              splitWall > 0 ? poolWall / splitWall : 0.0, poolWall > 0 ? oneWall / poolWall : 0.0);
  std::printf("  cold scan peak memory, scanner on 8 threads %.1f MB (%.1f MB when it started)\n",
              static_cast<double>(poolPeak) / 1024, static_cast<double>(poolStart) / 1024);
  std::printf(
      "  cold scan peak memory           %9.1f MB (%.1f MB when it started; goal < 64 MB)\n",
      static_cast<double>(peak) / 1024, static_cast<double>(start) / 1024);

  std::error_code ignored;
  if (!std::getenv("NIMBREL_BENCH_KEEP")) fs::remove_all(tree().root, ignored);
  return reporter.failed ? 1 : 0;
}
