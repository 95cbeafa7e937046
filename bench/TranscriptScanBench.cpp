// Transcript scanning against a seeded tree of Claude Code transcripts.
//
// Prints the cold scan rate beside the rate of merely reading the same files and splitting
// them into lines, the time of a poll when nothing changed and when 1 MiB was appended to one
// file, and the peak memory of a cold scan. Times are CPU time of this one thread (reads
// included), so that the figures hold on a busy machine.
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

#include "NimbrelCore/ScanCache.hpp"
#include "NimbrelCore/TranscriptFileScan.hpp"
#include "NimbrelProtocol/Date.hpp"

namespace {

using nimbrel::Date;
using nimbrel::ScanCache;
using nimbrel::TranscriptFileScan;
namespace fs = std::filesystem;

constexpr std::size_t MiB = 1 << 20;

long envNumber(const char* name, long fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  return (end && *end == '\0' && value > 0) ? value : fallback;
}

struct Sizes {
  std::uint64_t totalBytes;
  int bigFiles;
  int pollFiles;
};

Sizes sizesFromEnv() {
  const bool tiny =
      std::getenv("NIMBREL_BENCH_TINY") && std::string(std::getenv("NIMBREL_BENCH_TINY")) == "1";
  Sizes sizes = tiny ? Sizes{8 * MiB, 8, 200} : Sizes{1024 * MiB, 400, 2000};
  sizes.totalBytes = static_cast<std::uint64_t>(
                         envNumber("NIMBREL_BENCH_MB", static_cast<long>(sizes.totalBytes / MiB))) *
                     MiB;
  sizes.bigFiles = static_cast<int>(envNumber("NIMBREL_BENCH_FILES", sizes.bigFiles));
  sizes.pollFiles = std::max(
      sizes.bigFiles, static_cast<int>(envNumber("NIMBREL_BENCH_POLL_FILES", sizes.pollFiles)));
  return sizes;
}

double wallNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Writes transcripts the way Claude Code does: prompts, streamed assistant messages that repeat
// one message id with growing usage, tool calls and their (often large) results, and the
// small bookkeeping lines in between.
class TranscriptWriter {
 public:
  TranscriptWriter(std::uint64_t seed, double start) : random_(seed), clock_(start) {}

  void writeFile(const fs::path& file, const std::string& sessionId, std::uint64_t bytes) {
    std::FILE* out = std::fopen(file.c_str(), "wb");
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", file.c_str());
      std::exit(1);
    }
    session_ = sessionId;
    std::uint64_t written = 0;
    while (written < bytes) {
      line_.clear();
      nextLine();
      line_ += '\n';
      std::fwrite(line_.data(), 1, line_.size(), out);
      written += line_.size();
    }
    std::fclose(out);
  }

  // Complete lines of about `bytes` in total.
  std::string lines(std::uint64_t bytes) {
    std::string text;
    while (text.size() < bytes) {
      line_.clear();
      nextLine();
      text += line_;
      text += '\n';
    }
    return text;
  }

 private:
  void nextLine() {
    clock_ += 0.5 + pick(0, 4000) / 1000.0;
    if (!pendingResults_.empty()) return toolResult();
    if (streamLeft_ > 0) return assistantPart();
    const int roll = pick(0, 99);
    if (roll < 10) return userPrompt();
    if (roll < 18) return bookkeeping();
    startMessage();
    assistantPart();
  }

  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

  std::string uuid() {
    static const char hex[] = "0123456789abcdef";
    std::string text(36, '-');
    for (int i = 0; i < 36; ++i) {
      if (i != 8 && i != 13 && i != 18 && i != 23) text[i] = hex[pick(0, 15)];
    }
    return text;
  }

  std::string timestamp() {
    const auto whole = static_cast<std::time_t>(clock_);
    std::tm parts{};
    gmtime_r(&whole, &parts);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<int>((clock_ - static_cast<double>(whole)) * 1000));
    return text;
  }

  // Text as JSON string content: words, escaped line breaks, quotes and tabs.
  void prose(std::size_t bytes) {
    static const char* words[] = {"the",    "function", "returns", "a",           "value",  "when",
                                  "called", "with",     "index",   "std::string", "error:", "line",
                                  "const",  "int",      "test",    "build",       "passed", "{",
                                  "}",      "=>",       "42"};
    const std::size_t end = line_.size() + bytes;
    while (line_.size() < end) {
      const int roll = pick(0, 99);
      if (roll < 8) {
        line_ += "\\n";
      } else if (roll < 10) {
        line_ += "\\\"";
      } else if (roll < 11) {
        line_ += "\\t";
      } else {
        line_ += words[pick(0, static_cast<int>(std::size(words)) - 1)];
      }
      line_ += ' ';
    }
  }

  void envelope() {
    line_ += R"({"parentUuid":")" + uuid() + R"(","isSidechain":false,"userType":"external",)";
    line_ += R"("cwd":"/home/dev/projects/nimbrel","sessionId":")" + session_ +
             R"(","version":"2.0.14","gitBranch":"main",)";
  }

  void userPrompt() {
    envelope();
    line_ += R"("type":"user","message":{"role":"user","content":")";
    prose(static_cast<std::size_t>(pick(20, 600)));
    line_ += R"("},"uuid":")" + uuid() + R"(","timestamp":")" + timestamp() + R"("})";
  }

  void bookkeeping() {
    if (pick(0, 1) == 0) {
      line_ +=
          R"({"type":"system","subtype":"compact_boundary","content":"Conversation compacted",)"
          R"("isMeta":false,"timestamp":")" +
          timestamp() + R"(","uuid":")" + uuid() + R"("})";
    } else {
      envelope();
      line_ +=
          R"("type":"attachment","attachment":{"type":"todo_reminder","content":[],"itemCount":0},)"
          R"("uuid":")" +
          uuid() + R"(","timestamp":")" + timestamp() + R"("})";
    }
  }

  void startMessage() {
    messageId_ = "msg_01" + uuid().substr(0, 22);
    streamLeft_ = pick(1, 4);
    input_ = pick(1, 50);
    cacheRead_ = pick(10000, 150000);
    cacheCreation_ = pick(0, 8000);
    output_ = 1;
  }

  void assistantPart() {
    --streamLeft_;
    output_ += pick(5, 400);
    envelope();
    line_ += R"("message":{"id":")" + messageId_ +
             R"(","type":"message","role":"assistant","model":"claude-sonnet-4-5","content":[)";
    const bool last = streamLeft_ == 0;
    std::string toolId;
    if (last && pick(0, 99) < 70) {
      toolId = "toolu_01" + uuid().substr(0, 24);
      line_ += R"({"type":"tool_use","id":")" + toolId + R"(","name":"Bash","input":{"command":")";
      prose(static_cast<std::size_t>(pick(10, 200)));
      line_ += R"(","description":"Run the tests"}})";
      pendingResults_.push_back(toolId);
    } else {
      line_ += R"({"type":"text","text":")";
      prose(static_cast<std::size_t>(pick(50, 1500)));
      line_ += R"("})";
    }
    line_ += R"(],"stop_reason":)";
    line_ += last ? (toolId.empty() ? R"("end_turn")" : R"("tool_use")") : "null";
    line_ += R"(,"stop_sequence":null,"usage":{"input_tokens":)" + std::to_string(input_) +
             R"(,"cache_creation_input_tokens":)" + std::to_string(cacheCreation_) +
             R"(,"cache_read_input_tokens":)" + std::to_string(cacheRead_) +
             R"(,"output_tokens":)" + std::to_string(output_) + R"(,"service_tier":"standard"}},)";
    line_ += R"("requestId":"req_011CT)" + uuid().substr(0, 18) +
             R"(","type":"assistant","uuid":")" + uuid() + R"(","timestamp":")" + timestamp() +
             R"("})";
  }

  // Tool output appears twice, as Claude Code writes it: in the message and in toolUseResult.
  void toolResult() {
    const std::string id = pendingResults_.back();
    pendingResults_.pop_back();
    const int roll = pick(0, 999);
    std::size_t size = static_cast<std::size_t>(pick(200, 6000));
    if (roll < 250) size = static_cast<std::size_t>(pick(6000, 40000));
    if (roll < 40) size = static_cast<std::size_t>(pick(40000, 200000));
    if (roll < 4) size = static_cast<std::size_t>(pick(300000, 1500000));
    envelope();
    line_ += R"("type":"user","message":{"role":"user","content":[{"tool_use_id":")" + id +
             R"(","type":"tool_result","content":")";
    const std::size_t contentStart = line_.size();
    prose(size / 2);
    const std::string content = line_.substr(contentStart);
    line_ += R"(","is_error":false}]},"uuid":")" + uuid() + R"(","timestamp":")" + timestamp() +
             R"(","toolUseResult":{"stdout":")" + content +
             R"(","stderr":"","interrupted":false,"isImage":false}})";
  }

  std::mt19937_64 random_;
  double clock_;
  std::string session_;
  std::string line_;
  std::string messageId_;
  int streamLeft_ = 0;
  int input_ = 0, cacheRead_ = 0, cacheCreation_ = 0, output_ = 0;
  std::vector<std::string> pendingResults_;
};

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
  TranscriptWriter writer(seed, wallNow() - 3 * 86400);
  t.bigFiles = sizes.bigFiles;
  for (int i = 0; i < sizes.pollFiles; ++i) {
    const fs::path folder = t.root / "projects" / ("-home-dev-project" + std::to_string(i % 40));
    fs::create_directories(folder);
    char id[40];
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012d", static_cast<unsigned>(seed), i);
    const fs::path file = folder / (std::string(id) + ".jsonl");
    const std::uint64_t bytes =
        i < sizes.bigFiles ? sizes.totalBytes / static_cast<std::uint64_t>(sizes.bigFiles) : 8192;
    writer.writeFile(file, id, bytes);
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
  TranscriptWriter writer(7, wallNow() - 3600);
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
std::pair<long, long> coldScanPeak() {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return {0, 0};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFds[0]);
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const long start = usage.ru_maxrss;
    {
      ScanCache cache;
      TranscriptFileScan scanner;
      scanAll(scanner, cache, tree().bigFiles);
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

class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred || run.iterations == 0) continue;
      const double seconds =
          run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      const std::string name = run.benchmark_name();
      if (name.starts_with("BM_ReadAndSplitBaseline")) figures.baselineSeconds = seconds;
      if (name.starts_with("BM_ColdScan")) figures.coldSeconds = seconds;
      if (name.starts_with("BM_PollNothingChanged")) figures.noChangeSeconds = seconds;
      if (name.starts_with("BM_PollAfterAppend/0")) figures.appendOneFileSeconds = seconds;
      if (name.starts_with("BM_PollAfterAppend/1")) figures.appendPollSeconds = seconds;
    }
  }
};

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
  Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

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
  std::printf(
      "  cold scan peak memory           %9.1f MB (%.1f MB when it started; goal < 64 MB)\n",
      static_cast<double>(peak) / 1024, static_cast<double>(start) / 1024);

  std::error_code ignored;
  if (!std::getenv("NIMBREL_BENCH_KEEP")) fs::remove_all(tree().root, ignored);
  return 0;
}
