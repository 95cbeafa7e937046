// One sample of the system watch over 500 processes: memory, swap, pressure and the process
// scan with app grouping, as every 5 s on the watch's queue (the clean-up walk runs on the
// measuring queue and is left out). The baseline reads the same /proc files (each process's
// stat and status, meminfo and the pressure file) into memory and does nothing else.
//
// The processes are a generated /proc tree in a scratch folder, laid out as the kernel writes
// it; the same pair runs once more over the machine's real /proc. The clock moves 5 s per
// sample, so executables are read again for every identity older than 120 s, as in use.
// NIMBREL_BENCH_TINY=1 uses 20 processes (CI); NIMBREL_BENCH_PROCESSES changes the 500.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "BenchSupport.hpp"
#include "NimbrelCore/Health/SystemWatch.hpp"
#include "Platform/ManualExecutor.hpp"

namespace {

namespace fs = std::filesystem;
using namespace nimbrel;

// The stream is a temporary, so the text is flushed and the file closed before this returns. The
// parent folder must already exist, as a stream does not create one.
void write(const fs::path& file, const std::string& text) {
  std::ofstream(file) << text;
}

// A status file with the fields and the size of a real one.
std::string statusText(int pid, int ppid, const std::string& name, unsigned uid, long rssKB) {
  std::string text = "Name:\t" + name + "\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t" +
                     std::to_string(pid) + "\nNgid:\t0\nPid:\t" + std::to_string(pid) +
                     "\nPPid:\t" + std::to_string(ppid) + "\nTracerPid:\t0\n";
  // The Uid line holds the real, effective, saved and filesystem ids, here all the same; the group
  // lines reuse that number.
  const std::string id = std::to_string(uid);
  text += "Uid:\t" + id + "\t" + id + "\t" + id + "\t" + id + "\nGid:\t" + id + "\t" + id + "\t" +
          id + "\t" + id + "\nFDSize:\t64\nGroups:\t" + id + "\n";
  // The sizes agree with each other: VmRSS is RssAnon plus the fixed 9000 kB of RssFile, so an
  // rssKB of 20000 gives a VmRSS of 29000 kB.
  text +=
      "VmPeak:\t  812344 kB\nVmSize:\t  812344 kB\nVmLck:\t       0 kB\nVmPin:\t       0 kB\n"
      "VmHWM:\t  " +
      std::to_string(rssKB + 9000) + " kB\nVmRSS:\t  " + std::to_string(rssKB + 9000) +
      " kB\nRssAnon:\t  " + std::to_string(rssKB) +
      " kB\nRssFile:\t    9000 kB\nRssShmem:\t       0 kB\nVmData:\t  120000 kB\n"
      "VmStk:\t     132 kB\nVmExe:\t    2000 kB\nVmLib:\t   40000 kB\nVmPTE:\t     400 kB\n"
      "VmSwap:\t     128 kB\nHugetlbPages:\t       0 kB\nCoreDumping:\t0\nTHP_enabled:\t1\n"
      "Threads:\t12\nSigQ:\t0/63000\nSigPnd:\t0000000000000000\nShdPnd:\t0000000000000000\n"
      "SigBlk:\t0000000000000000\nSigIgn:\t0000000000001000\nSigCgt:\t0000000180004a02\n"
      "CapInh:\t0000000000000000\nCapPrm:\t0000000000000000\nCapEff:\t0000000000000000\n"
      "CapBnd:\t000001ffffffffff\nCapAmb:\t0000000000000000\nNoNewPrivs:\t0\nSeccomp:\t0\n"
      "Speculation_Store_Bypass:\tthread vulnerable\nCpus_allowed:\tff\n"
      "Cpus_allowed_list:\t0-7\nMems_allowed:\t00000001\nMems_allowed_list:\t0\n"
      "voluntary_ctxt_switches:\t1200\nnonvoluntary_ctxt_switches:\t30\n";
  return text;
}

// A scratch folder that imitates /proc for `count` processes. Its files are written once, so CPU
// times and memory stay the same from one sample to the next. The destructor removes the folder
// and ignores errors, so that it does not throw.
struct FakeProcTree {
  fs::path root;
  std::vector<int> pids;

  explicit FakeProcTree(int count) {
    std::string pattern = "/tmp/nimbrel-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root = pattern;
    // btime is the boot time in seconds since the epoch; the start times in the per-process stat
    // files count clock ticks from it.
    write(root / "stat", "cpu  1 2 3 4\nbtime 1700000000\n");
    write(root / "meminfo",
          "MemTotal:       16000000 kB\nMemFree:         2000000 kB\n"
          "MemAvailable:    6000000 kB\nBuffers:          100000 kB\nCached:          3000000 kB\n"
          "SwapCached:            0 kB\nSwapTotal:       2000000 kB\nSwapFree:        1500000 kB\n"
          "Zswap:              1000 kB\nZswapped:           4000 kB\n");
    fs::create_directories(root / "pressure");
    write(root / "pressure/memory",
          "some avg10=0.50 avg60=0.20 avg300=0.10 total=123456\n"
          "full avg10=0.00 avg60=0.00 avg300=0.00 total=2345\n");
    const unsigned me = ::getuid();
    for (int i = 0; i < count; ++i) {
      // For i = 26 the pid is 1182 and the parent is 1000 + 25 * 7 = 1175, which is the process of
      // i = 25 and the root of app1. Roots have parent 1, for which the tree has no folder.
      const int pid = 1000 + i * 7;
      // A tenth belong to another user; every 25 processes form one app's tree.
      const unsigned uid = i % 10 == 9 ? me + 1 : me;
      const int ppid = i % 25 == 0 ? 1 : 1000 + (i - i % 25) * 7;
      const std::string name = "app" + std::to_string(i / 25);
      const fs::path dir = root / std::to_string(pid);
      fs::create_directories(dir);
      // The fields follow the kernel's order: 100 + i is the user time, the 40 after it the system
      // time, 12 the thread count, as in the status file, and 5000 + i the start time.
      write(dir / "stat", std::to_string(pid) + " (" + name + ") S " + std::to_string(ppid) +
                              " 1000 1000 0 -1 4194304 5000 0 0 0 " + std::to_string(100 + i) +
                              " 40 0 0 20 0 12 0 " + std::to_string(5000 + i) +
                              " 812344000 3000 18446744073709551615 1 1 0 0 0 0 0 4096 "
                              "84483 0 0 0 17 3 0 0 0 0 0\n");
      // The chosen uid appears only in the text of this file; the files on disk belong to whoever
      // runs the benchmark.
      write(dir / "status", statusText(pid, ppid, name, uid, 20000 + i * 100));
      write(dir / "comm", name + "\n");
      // A symlink can be made without its target, so the exe link can be read back as
      // /opt/app0/bin/app0 with no such program installed.
      fs::create_symlink("/opt/" + name + "/bin/" + name, dir / "exe");
      pids.push_back(pid);
    }
  }
  ~FakeProcTree() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

// A watch over `proc`, sampled by hand on a manual queue and clock.
struct BenchWatch {
  // Both queues are built from this clock and share it. Members are initialised in the order they
  // are declared, so it must stay above them.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'800'000'000);
  std::shared_ptr<ManualExecutor> queue = std::make_shared<ManualExecutor>(clock);
  // Nothing here calls runReady or advance on this queue, which is how the clean-up walk stays out
  // of the figure.
  std::shared_ptr<ManualExecutor> measureQueue = std::make_shared<ManualExecutor>(clock);
  std::shared_ptr<SystemWatch> watch;

  explicit BenchWatch(const fs::path& proc) {
    SystemWatch::Environment env;
    env.queue = queue;
    env.measureQueue = measureQueue;
    env.clock = clock;
    // Only the proc path follows the constructor's argument. /sys, the root folder and the load
    // average are the machine's own, even when the generated tree is sampled.
    env.probe = std::make_shared<SystemProbe>(
        SystemProbe::Sources{proc, "/sys", "/", ::getloadavg, [] { return 8L; }});
    env.procfs = std::make_shared<ProcFS>(proc);
    // The same uid that FakeProcTree gives to nine of every ten processes.
    env.uid = ::getuid();
    env.self = ::getpid();
    // These callbacks return empty lists at once, so they add almost nothing to a sample.
    env.instances = [] { return std::vector<ClaudeProcesses::Instance>{}; };
    env.measure = [] { return std::vector<CleanTarget>{}; };
    watch = SystemWatch::create([] { return SystemConfig{}; },
                                [] { return std::vector<Profile>{}; }, env);
    watch->start();
    // Runs what start left ready on the queue, so that it falls outside the timed loop.
    queue->runReady();
  }
  // The destructor's body runs before the members are destroyed, so the queues and the clock still
  // exist while the watch stops.
  ~BenchWatch() { watch->stop(); }
};

// Returns the number of bytes read. Each read overwrites the buffer from its start, so the
// contents are not kept. The buffer must not be empty, since a read of zero bytes would end the
// loop at once. A file that cannot be opened, such as that of a process that has just exited,
// counts as 0.
std::size_t readWhole(const fs::path& file, std::string& buffer) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return total;
}

std::vector<int> listPids(const fs::path& proc) {
  std::vector<int> pids;
  if (DIR* dir = ::opendir(proc.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      int pid = 0;
      const char* end = entry->d_name + std::char_traits<char>::length(entry->d_name);
      auto [stop, error] = std::from_chars(entry->d_name, end, pid);
      // Both tests are needed: "meminfo" fails to parse, while a name such as "12ab" parses as 12
      // without error but stops before its end.
      if (error == std::errc{} && stop == end) pids.push_back(pid);
    }
    ::closedir(dir);
  }
  return pids;
}

// The /proc root that both benchmarks use. They read it when they run, not when they are
// registered, so main must set it before each round.
fs::path procRoot;

void tick(benchmark::State& state) {
  BenchWatch bench(procRoot);
  for (auto _ : state) bench.queue->advance(SystemWatch::interval);
  // Counted after the loop, so this listing is not timed. Over the real /proc it is the number of
  // processes at the end of the run.
  state.counters["processes"] = static_cast<double>(listPids(procRoot).size());
}

void readBaseline(benchmark::State& state) {
  std::string buffer(4096, '\0');
  for (auto _ : state) {
    std::size_t bytes =
        readWhole(procRoot / "meminfo", buffer) + readWhole(procRoot / "pressure/memory", buffer);
    // The pids are listed again in every iteration, so walking the folder is part of the baseline
    // and processes that come and go are followed.
    for (int pid : listPids(procRoot)) {
      const fs::path dir = procRoot / std::to_string(pid);
      bytes += readWhole(dir / "stat", buffer) + readWhole(dir / "status", buffer);
    }
    benchmark::DoNotOptimize(bytes);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool tiny = benchkit::tinyRun();
  const int count =
      tiny ? 20 : static_cast<int>(benchkit::envNumber("NIMBREL_BENCH_PROCESSES", 500));
  FakeProcTree tree(count);

  benchmark::Initialize(&argc, argv);
  // Declared outside the loop over the roots, so the figures of both rounds are there when the
  // summary is printed.
  benchkit::RunsReporter reporter;
  struct Entry {
    const char* name;
    void (*function)(benchmark::State&);
  };
  const Entry entries[] = {{"Watch/tick", tick}, {"Baseline/readProc", readBaseline}};
  const std::pair<const char*, fs::path> roots[] = {{"fixture", tree.root}, {"real", "/proc"}};
  for (const auto& [label, root] : roots) {
    procRoot = root;
    for (const Entry& entry : entries) {
      auto* bench = benchmark::RegisterBenchmark((std::string(entry.name) + "/" + label).c_str(),
                                                 entry.function)
                        ->Unit(benchmark::kMillisecond);
      if (tiny) bench->Iterations(3);
    }
    // Each root needs its own round: if all four benchmarks were registered first and run
    // together, all would read the last root, /proc. Clearing the list afterwards keeps the second
    // round from running the "fixture" names again over /proc.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::ClearRegisteredBenchmarks();
  }
  benchmark::Shutdown();

  std::printf("\n");
  for (const char* label : {"fixture", "real"}) {
    // The names must match those built at registration, such as "Watch/tick/fixture". With 0.006 s
    // and 0.004 s the line shows 6.00 ms, 4.00 ms and ratio 1.50; if either figure is absent, that
    // root gets no line.
    const auto watch = reporter.seconds(std::string("Watch/tick/") + label, true);
    const auto baseline = reporter.seconds(std::string("Baseline/readProc/") + label, true);
    if (watch && baseline && *baseline > 0) {
      std::printf(
          "%-8s one sample %7.2f ms CPU (goal < 20 ms), reading the files %7.2f ms, "
          "ratio %.2f\n",
          label, *watch * 1e3, *baseline * 1e3, *watch / *baseline);
    }
  }
  // The 20 ms goal is only printed; the exit status depends on reporter.failed alone.
  return reporter.failed ? 1 : 0;
}
