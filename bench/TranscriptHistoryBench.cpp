// Opening a long chat and paging it back, against one generated Claude Code transcript.
//
// Prints, each beside the time of merely reading the same bytes in this run: opening the
// newest page (the 4 MiB window plus the steps back to a line end), one older page (one 1 MiB
// chunk), and a feed poll when nothing was appended (beside one stat). Also the bytes each
// read, from /proc/self/io. Times are CPU time of this one thread, reads included.
//
// Sizes: a 1 GB transcript; NIMBREL_BENCH_TINY=1 gives 16 MiB (CI), NIMBREL_BENCH_MB another
// size. It is written under NIMBREL_BENCH_DIR (default /tmp) and removed afterwards (kept with
// NIMBREL_BENCH_KEEP).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "BenchSupport.hpp"
#include "NimbrelCore/Transcripts/TranscriptCache.hpp"
#include "NimbrelCore/Transcripts/TranscriptHistory.hpp"

namespace {

using namespace benchkit;
using nimbrel::ChatFeed;
using nimbrel::TranscriptCache;
using nimbrel::TranscriptCursor;
using nimbrel::TranscriptHistory;

fs::path transcript;
std::uint64_t transcriptSize = 0;

// Bytes this process has read so far.
std::uint64_t bytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

// The plain reading the figures are measured against: `bytes` ending `fromEnd` bytes before
// the end of the file, read in one go.
void readTail(std::uint64_t bytes, std::uint64_t fromEnd) {
  static std::vector<char> buffer;
  buffer.resize(bytes);
  const int fd = ::open(transcript.c_str(), O_RDONLY | O_CLOEXEC);
  const std::uint64_t end = transcriptSize > fromEnd ? transcriptSize - fromEnd : 0;
  const std::uint64_t start = end > bytes ? end - bytes : 0;
  std::uint64_t done = 0;
  while (done < end - start) {
    const ssize_t got =
        ::pread(fd, buffer.data() + done, end - start - done, static_cast<off_t>(start + done));
    if (got <= 0) break;
    done += static_cast<std::uint64_t>(got);
  }
  ::close(fd);
  benchmark::DoNotOptimize(buffer.data());
}

void BM_ReadWindowBaseline(benchmark::State& state) {
  for (auto _ : state) readTail(TranscriptCache::liveWindow + 64 * 1024, 0);
}

void BM_OpenNewestPage(benchmark::State& state) {
  for (auto _ : state) {
    TranscriptCache cache(2);
    auto opened = cache.open(transcript, 50);
    benchmark::DoNotOptimize(opened.page.messages.data());
  }
}

void BM_ReadChunkBaseline(benchmark::State& state) {
  for (auto _ : state) readTail(TranscriptCache::chunk, TranscriptCache::liveWindow);
}

// A history opened at the end, then the page just before what the window holds.
std::optional<TranscriptHistory> openedHistory() {
  return TranscriptHistory::make(transcript, TranscriptCache::liveWindow, TranscriptCache::chunk,
                                 {});
}

void BM_OlderPage(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto history = openedHistory();
    const TranscriptCursor cursor{history->head(), history->file()};
    state.ResumeTiming();
    auto page = history->page(cursor, 50);
    benchmark::DoNotOptimize(page.messages.data());
  }
}

void BM_StatBaseline(benchmark::State& state) {
  for (auto _ : state) {
    struct stat info {};
    benchmark::DoNotOptimize(::stat(transcript.c_str(), &info));
  }
}

void BM_PollNothingAppended(benchmark::State& state) {
  ChatFeed feed = openedHistory()->feed().copy();
  for (auto _ : state) benchmark::DoNotOptimize(feed.poll());
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t bytes =
      static_cast<std::uint64_t>(envNumber("NIMBREL_BENCH_MB", tinyRun() ? 16 : 1024)) * MiB;
  const char* base = std::getenv("NIMBREL_BENCH_DIR");
  const fs::path folder =
      fs::path(base ? base : "/tmp") / ("nimbrel-history-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  transcript = folder / "0b3c9a51-7f3e-4f0e-9d2a-3c1b5e6f7a80.jsonl";
  std::printf("writing a %" PRIu64 " MiB transcript...\n", bytes / MiB);
  std::fflush(stdout);
  TranscriptWriter(7).writeFile(transcript, transcript.stem().string(), "/home/dev/projects/app",
                                1.76e9, bytes);
  transcriptSize = fs::file_size(transcript);

  // What one open and one older page read, measured once.
  std::uint64_t before = bytesRead();
  { TranscriptCache(2).open(transcript, 50); }
  const std::uint64_t openBytes = bytesRead() - before;
  auto history = openedHistory();
  const std::uint64_t head = history->head();
  before = bytesRead();
  const auto older = history->page(TranscriptCursor{head, history->file()}, 50);
  const std::uint64_t olderBytes = bytesRead() - before;

  benchmark::RegisterBenchmark("BM_ReadWindowBaseline", BM_ReadWindowBaseline)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_OpenNewestPage", BM_OpenNewestPage)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_ReadChunkBaseline", BM_ReadChunkBaseline)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_OlderPage", BM_OlderPage)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_StatBaseline", BM_StatBaseline)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("BM_PollNothingAppended", BM_PollNothingAppended)
      ->Unit(benchmark::kMicrosecond);

  benchmark::Initialize(&argc, argv);
  RunsReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto cpu = [&](const char* name) { return reporter.seconds(name, true).value_or(0); };
  const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };

  const double window = cpu("BM_ReadWindowBaseline"), open = cpu("BM_OpenNewestPage");
  const double chunk = cpu("BM_ReadChunkBaseline"), page = cpu("BM_OlderPage");
  const double stat = cpu("BM_StatBaseline"), poll = cpu("BM_PollNothingAppended");
  std::printf("\ntranscript history, %.1f MB transcript; CPU time, one thread\n",
              static_cast<double>(transcriptSize) / 1e6);
  std::printf(
      "  open newest page    %9.3f ms  read %6.2f MiB  reading 4 MiB + 64 KiB: %.3f ms "
      "(x%.1f; goal < 50 ms)\n",
      open * 1e3, static_cast<double>(openBytes) / MiB, window * 1e3, ratio(open, window));
  std::printf(
      "  one older page      %9.3f ms  read %6.2f MiB  reading 1 MiB: %.3f ms (x%.1f), "
      "%zu messages\n",
      page * 1e3, static_cast<double>(olderBytes) / MiB, chunk * 1e3, ratio(page, chunk),
      older.messages.size());
  std::printf("  poll, nothing new   %9.3f us  one stat: %.3f us (x%.1f)\n", poll * 1e6, stat * 1e6,
              ratio(poll, stat));

  std::error_code ignored;
  if (!std::getenv("NIMBREL_BENCH_KEEP")) fs::remove_all(folder, ignored);
  return reporter.failed ? 1 : 0;
}
