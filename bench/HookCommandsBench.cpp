// How long Claude Code waits on the hook commands: `prompt-hook` from exec until its request
// reaches the prompt socket, and `hook-event` from exec to exit with a server answering at
// once. The baselines, measured in the same run: exec to exit of /bin/true, and of the same
// binary printing its usage.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BenchSupport.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Starts programs with posix_spawn, feeds them through a pipe on standard input and times them
// with the steady clock. The measured binary sits one folder above the folder of this program.
// Each iteration goes through spawn, feedAndClose and reap, and hands its own interval to
// SetIterationTime, which is why the registrations ask for manual time. The two hook benchmarks
// also play the server on the same thread: they listen before the first spawn, accept one
// connection per iteration and answer it before they reap the child.
fs::path nimbrelBinary() {
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "nimbrel";
}

// Plain values with no destructor: feedAndClose closes input and reap collects pid, once each per
// child.
struct Child {
  pid_t pid = -1;
  int input = -1;
};

Child spawn(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  int in[2];
  if (::pipe(in) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  // The child must not keep the write end of its own standard input, or it would never see end of
  // file there.
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // The argument arrays need writable char pointers, so the strings are copied first and the
  // pointers taken once the copies no longer move. posix_spawn does not search PATH, so the first
  // argument has to be a path. The child gets exactly env and nothing of this process's
  // environment.
  std::vector<std::string> argText = args;
  std::vector<char*> argv;
  for (auto& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText = env;
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  Child child;
  ::posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  child.input = in[1];
  return child;
}

void feedAndClose(Child& child, const std::string& input) {
  // Even with empty input the pipe is closed afterwards, because the close is what gives the child
  // its end of file.
  if (!input.empty()) (void)!::write(child.input, input.data(), input.size());
  ::close(child.input);
}

void reap(const Child& child) {
  // Blocks until the child has exited and frees its process entry; the exit status is dropped.
  int status = 0;
  ::waitpid(child.pid, &status, 0);
}

// A folder that lives as long as the benchmark function. Its name is kept short because a socket
// path has to fit in sun_path: with the "/s" added it is 16 characters.
struct Scratch {
  fs::path path;
  Scratch() {
    char name[] = "/tmp/nbbXXXXXX";
    path = ::mkdtemp(name);
  }
  ~Scratch() { fs::remove_all(path); }
};

void BM_ExecBaseline(benchmark::State& state) {
  for (auto _ : state) {
    const auto start = Clock::now();
    Child child = spawn({"/bin/true"}, {});
    feedAndClose(child, "");
    reap(child);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}

// The same binary doing nothing but print its usage: the cost of starting it at all.
void BM_NimbrelUsageBaseline(benchmark::State& state) {
  Scratch scratch;
  const std::vector<std::string> env{"HOME=" + scratch.path.string(), "PATH=/usr/bin:/bin"};
  for (auto _ : state) {
    const auto start = Clock::now();
    Child child = spawn({nimbrelBinary().string(), "help"}, env);
    feedAndClose(child, "");
    reap(child);
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
}

void BM_PromptHookToRequest(benchmark::State& state) {
  Scratch scratch;
  const std::string socketPath = (scratch.path / "s").string();
  // Bound and listening before any child starts, so a connect finds the socket ready.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socketPath.c_str());
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, 8);
  const std::string input =
      R"({"hook_event_name":"PermissionRequest","session_id":"s","tool_name":"Bash","tool_input":{"command":"ls"}})";
  const std::vector<std::string> env{"HOME=" + scratch.path.string(), "PATH=/usr/bin:/bin"};
  for (auto _ : state) {
    const auto start = Clock::now();
    Child child = spawn({nimbrelBinary().string(), "prompt-hook", "--socket", socketPath}, env);
    feedAndClose(child, input);
    const int connection = ::accept(listener, nullptr, nullptr);
    char c;
    // Reads byte by byte up to the newline that ends the request; a closed connection or an error
    // ends the loop too.
    while (::recv(connection, &c, 1, 0) == 1 && c != '\n') {
    }
    // The clock stops before the reply is sent, so the answer and the child's exit stay out of the
    // figure.
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    const char reply[] = "{\"decision\":\"defer\"}\n";
    (void)!::send(connection, reply, sizeof reply - 1, MSG_NOSIGNAL);
    ::close(connection);
    reap(child);
  }
  ::close(listener);
}

void BM_HookEventAnswered(benchmark::State& state) {
  Scratch scratch;
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // The port is left at zero, so the kernel picks a free one; getsockname reads it back and ntohs
  // puts it in host order for config.json.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
  ::listen(listener, 8);
  const fs::path support = scratch.path / ".local/share/nimbrel";
  fs::create_directories(support);
  // Both streams are temporaries, closed at the end of their statement, so the files are complete
  // before the first spawn.
  std::ofstream(support / "config.json") << "{\"bridgePort\":" << ntohs(address.sin_port) << "}";
  std::ofstream(support / "hook-token") << std::string(48, 'a');
  const std::vector<std::string> env{"HOME=" + scratch.path.string(), "PATH=/usr/bin:/bin"};
  for (auto _ : state) {
    const auto start = Clock::now();
    Child child = spawn({nimbrelBinary().string(), "hook-event"}, env);
    feedAndClose(child, R"({"session_id":"s","hook_event_name":"Stop"})");
    const int connection = ::accept(listener, nullptr, nullptr);
    std::string request;
    char buffer[4096];
    // The request is whole once the blank line after the headers has come and the last byte closes
    // the JSON body. While the string is empty the first test is already true, so back() is not
    // reached.
    while (request.find("\r\n\r\n") == std::string::npos || request.back() != '}') {
      const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
    }
    const char reply[] = "HTTP/1.1 204 No Content\r\n\r\n";
    (void)!::send(connection, reply, sizeof reply - 1, MSG_NOSIGNAL);
    ::close(connection);
    reap(child);
    // Taken after reap, unlike in the prompt benchmark, so this figure includes the child's exit.
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  ::close(listener);
}

// Must stand above the registrations: statics in one source file are initialised from top to
// bottom, and the registrations read it.
const int iterations = benchkit::tinyRun() ? 3 : 50;
BENCHMARK(BM_ExecBaseline)->UseManualTime()->Iterations(iterations)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NimbrelUsageBaseline)
    ->UseManualTime()
    ->Iterations(iterations)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PromptHookToRequest)
    ->UseManualTime()
    ->Iterations(iterations)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HookEventAnswered)
    ->UseManualTime()
    ->Iterations(iterations)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
