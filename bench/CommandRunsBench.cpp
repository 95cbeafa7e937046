// Phone-started runs: listing every run of the commands folder, as each poll does, and
// cleaning a full 64 KiB output tail. Baselines measured in the same run: reading the same
// files whole, and copying the same output byte by byte while counting its lines.
// NIMBREL_BENCH_TINY=1 runs a tiny input.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BenchSupport.hpp"
#include "NimbrelCore/TerminalSessions/CommandRuns.hpp"

namespace {

namespace fs = std::filesystem;
namespace CR = nimbrel::CommandRuns;

// Builds a temporary folder of run files and two large strings, then times CR::all over the folder
// and CR::clean over the strings, beside the two baselines. main constructs the one Fixture,
// points the global at it and registers the benchmark functions, which take nothing but their
// State and so reach the data through that pointer. The pointer must be set before
// RunSpecifiedBenchmarks, and the Fixture must outlive the run, since its destructor deletes the
// folder. Afterwards main reads the times back from the reporter and prints ratios.
struct Fixture {
  fs::path dir;
  std::vector<fs::path> files;
  std::string noisy;
  std::string oneLine;
  double now = benchkit::wallNow();

  Fixture(int runs, std::size_t outputBytes) {
    std::string pattern = "/tmp/nimbrel-bench-XXXXXX";
    // mkdtemp replaces the X's inside the string itself, so pattern holds the real path only after
    // this call.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    // The .tty and .shell files name this process, which stays alive for as long as the benchmarks
    // run.
    const std::string self = std::to_string(::getpid());
    for (int i = 0; i < runs; ++i) {
      const std::string id = "cmd-" + std::to_string(100000000000 + i);
      auto put = [&](const std::string& suffix, const std::string& text) {
        files.push_back(dir / (id + suffix));
        std::ofstream(files.back()) << text;
      };
      // Starts go back one minute per run: run 3 started 180 seconds before now.
      put(".json", R"({"command":"make test )" + std::to_string(i) +
                       R"(","cwd":"\/home\/me\/proj","id":")" + id +
                       R"(","shell":true,"startedAt":)" + std::to_string(now - i * 60) + "}");
      put(".sh", "#!/bin/sh\n");
      put(".tty", "/dev/pts/" + std::to_string(i) + " " + self + "\n");
      put(".shell", "/dev/pts/" + std::to_string(i + 1000) + " " + self + "\n");
      put(".log", "output\n");
      // Only odd runs get an exit file, so 5 of 10 runs have a recorded exit status.
      if (i % 2) put(".exit", "0\n");
    }
    int line = 0;
    // Appends whole chunks until the size is reached or passed; the resize below then cuts to the
    // exact size, possibly inside an escape sequence.
    while (noisy.size() < outputBytes) {
      noisy += "\x1B]0;title\x07\x1B[1;32mok\x1B[0m step " + std::to_string(line++) +
               "\r\x1B[2K progress 50%\rprogress 100%\r\nab\bc\t\x1B(Bdone\n";
      if (line % 50 == 0) noisy += "%" + std::string(79, ' ') + "\r \r\n\n\n";
    }
    noisy.resize(outputBytes);
    oneLine = std::string(outputBytes, 'x');
  }
  ~Fixture() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};

Fixture* fixture = nullptr;

void listAll(benchmark::State& state) {
  for (auto _ : state) {
    auto runs = CR::all(fixture->dir, nimbrel::Date{fixture->now});
    benchmark::DoNotOptimize(runs);
  }
}

void readFilesBaseline(benchmark::State& state) {
  char buffer[4096];
  for (auto _ : state) {
    for (const auto& file : fixture->files) {
      // One read is enough, since each file the fixture writes is shorter than the 4096-byte
      // buffer.
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      benchmark::DoNotOptimize(::read(fd, buffer, sizeof buffer));
      ::close(fd);
    }
  }
}

void cleanNoisy(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(CR::clean(fixture->noisy));
}

void cleanOneLine(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(CR::clean(fixture->oneLine));
}

void copyBaseline(benchmark::State& state) {
  for (auto _ : state) {
    std::string copy;
    copy.reserve(fixture->noisy.size());
    std::size_t lines = 0;
    for (const char c : fixture->noisy) {
      // The comparison adds 1 for a newline and 0 otherwise, so the loop has no branch of its own.
      lines += c == '\n';
      copy += c;
    }
    benchmark::DoNotOptimize(copy);
    benchmark::DoNotOptimize(lines);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool tiny = benchkit::tinyRun();
  const int runs = tiny ? 10 : 200;
  Fixture files(runs, tiny ? 4096 : 65536);
  fixture = &files;

  auto add = [&](const char* name, void (*function)(benchmark::State&)) {
    auto* bench = benchmark::RegisterBenchmark(name, function)->Unit(benchmark::kMicrosecond);
    if (tiny) bench->Iterations(3);
  };
  add("CommandRuns/all", listAll);
  add("Baseline/readFiles", readFilesBaseline);
  add("CommandRuns/clean", cleanNoisy);
  add("CommandRuns/cleanOneLine", cleanOneLine);
  add("Baseline/copyAndCount", copyBaseline);

  benchmark::Initialize(&argc, argv);
  benchkit::RunsReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  auto ratio = [&](const char* measured, const char* baseline) {
    const auto a = reporter.seconds(measured), b = reporter.seconds(baseline);
    // Prints nothing when either benchmark has no time, and never divides by zero. A ratio of 2.00
    // means twice the baseline's time.
    if (!a || !b || *b <= 0) return;
    std::printf("%-28s %10.1f us   %-22s %10.1f us   ratio %.2f\n", measured, *a * 1e6, baseline,
                *b * 1e6, *a / *b);
  };
  std::printf("\n%d runs, %zu bytes of output\n", runs, files.noisy.size());
  ratio("CommandRuns/all", "Baseline/readFiles");
  ratio("CommandRuns/clean", "Baseline/copyAndCount");
  ratio("CommandRuns/cleanOneLine", "Baseline/copyAndCount");
  return reporter.failed ? 1 : 0;
}
