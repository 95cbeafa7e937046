// Typing a reply and pressing a prompt key into a `claude` stand-in in a private tmux server.
// Each operation finds the chat's terminal afresh (registry, ps, the pane listing) and then
// talks to tmux, so its figure is printed beside the baseline of one bare tmux call measured
// in the same run. Goal: under 150 ms for each. NIMBREL_BENCH_TINY=1 runs a few iterations.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "BenchSupport.hpp"
#include "NimbrelCore/TerminalSessions/TerminalInjector.hpp"

namespace {

namespace fs = std::filesystem;
using nimbrel::ExecResult;
using nimbrel::TerminalInjector;

constexpr const char* kSession = "55555555-2222-4333-8444-555555555555";

// Shows a numbered prompt again after every input, so every press finds one.
constexpr const char* kStandIn = R"(#!/usr/bin/python3
import json, os, sys, time, tty
cfg = os.environ["CLAUDE_CONFIG_DIR"]
tty.setraw(0)
prompt = b"\x1b[2J\x1b[H\xe2\x9d\xaf 1. Yes\r\n  2. No\r\n\r\nEsc to cancel\r\n"
os.write(1, b"\x1b[?2004h" + prompt)
os.makedirs(os.path.join(cfg, "sessions"), exist_ok=True)
with open(os.path.join(cfg, "sessions", "%d.json" % os.getpid()), "w") as f:
    json.dump({"pid": os.getpid(), "sessionId": sys.argv[1], "kind": "interactive"}, f)
while os.read(0, 4096):
    os.write(1, prompt)
)";

void writeExecutable(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0700);
}

struct Server {
  fs::path root, config, wrapper;
  nimbrel::SessionInfo chat;
  TerminalInjector injector{
      &TerminalInjector::run, std::nullopt, nullptr, nullptr, nullptr, nullptr};

  Server() {
    char pattern[] = "/tmp/nb-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    root = pattern;
    config = root / "config";
    fs::create_directories(config);
    const std::string socket = (root / "s").string();
    wrapper = root / "tmux";
    writeExecutable(wrapper,
                    "#!/bin/sh\nunset TMUX\nexec /usr/bin/tmux -S '" + socket + "' \"$@\"\n");
    writeExecutable(root / "claude", kStandIn);
    TerminalInjector::run(
        "/usr/bin/env",
        {"-i", "HOME=" + root.string(), "CLAUDE_CONFIG_DIR=" + config.string(), "SHELL=/bin/sh",
         "PATH=/usr/bin:/bin", "TERM=xterm-256color", "/usr/bin/tmux", "-S", socket, "-f",
         "/dev/null", "new-session", "-d", (root / "claude").string() + " " + kSession});
    injector = TerminalInjector(
        &TerminalInjector::run, wrapper.string(), [](const std::string&) { return false; },
        [] { return nimbrel::MacScreen{}; }, [] {}, [](double) {});
    chat.id = kSession;
    for (int i = 0; i < 500 && !injector.promptShowing(chat, config).value_or(false); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Server() {
    TerminalInjector::run(wrapper.string(), {"kill-server"});
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

Server& server() {
  static Server instance;
  return instance;
}

int iterations() {
  return benchkit::tinyRun() ? 3 : 40;
}

void BM_BareTmuxCall(benchmark::State& state) {
  for (auto _ : state) {
    ExecResult result = TerminalInjector::run(server().wrapper.string(), {"list-panes", "-a"});
    if (result.status != 0) state.SkipWithError("tmux failed");
  }
}
BENCHMARK(BM_BareTmuxCall)->Iterations(iterations())->Unit(benchmark::kMillisecond);

void BM_Send(benchmark::State& state) {
  for (auto _ : state) {
    if (!server().injector.send("hello there", server().chat, server().config).ok()) {
      state.SkipWithError("send failed");
    }
  }
}
BENCHMARK(BM_Send)->Iterations(iterations())->Unit(benchmark::kMillisecond);

void BM_Press(benchmark::State& state) {
  using Key = TerminalInjector::PromptKey;
  for (auto _ : state) {
    state.PauseTiming();
    // Let the stand-in draw its prompt again before the next press looks for it.
    for (int i = 0;
         i < 250 &&
         !server().injector.promptShowing(server().chat, server().config).value_or(false);
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    state.ResumeTiming();
    if (!server().injector.press(Key::option(1), server().chat, server().config).ok()) {
      state.SkipWithError("press failed");
    }
  }
}
BENCHMARK(BM_Press)->Iterations(iterations())->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  server();  // started and showing its prompt before any timing
  benchkit::RunsReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto seconds = [&](const std::string& name) {
    for (const auto& [runName, run] : reporter.runs) {
      if (runName.starts_with(name)) {
        return run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      }
    }
    return 0.0;
  };
  const double base = seconds("BM_BareTmuxCall");
  for (const char* name : {"BM_Send", "BM_Press"}) {
    const double t = seconds(name);
    std::printf("%-10s %8.1f ms  = %5.1f x one bare tmux call (%.1f ms); goal < 150 ms\n", name,
                t * 1000, base > 0 ? t / base : 0.0, base * 1000);
  }
  benchmark::Shutdown();
  return reporter.failed ? 1 : 0;
}
