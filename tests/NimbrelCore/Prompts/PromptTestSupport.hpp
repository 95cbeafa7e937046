#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/WaitSupport.hpp"

// A scripted prompt broker on a short Unix socket path, a loopback TCP listener, and a runner
// for the real binary that feeds standard input.
namespace nimbrel::prompt_test {

inline void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
}

// Reads until a line feed or the end; the line without its line feed.
inline std::string readLine(int fd) {
  std::string line;
  char c;
  while (::recv(fd, &c, 1, 0) == 1 && c != '\n') line.push_back(c);
  return line;
}

// Reads until the peer closes (or a generous time passes).
inline void waitForClose(int fd) {
  pollfd watch{fd, POLLIN, 0};
  char buffer[256];
  for (int rounds = 0; rounds < 600; ++rounds) {
    if (::poll(&watch, 1, 100) > 0 && ::recv(fd, buffer, sizeof buffer, 0) <= 0) return;
  }
}

// A folder of its own under /tmp, removed with everything in it.
class ShortFolder {
 public:
  ShortFolder() {
    char name[] = "/tmp/nbXXXXXX";
    path_ = ::mkdtemp(name);
  }
  ~ShortFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Serves each connection on a thread of its own with the script; the script may read the
// request with `line(fd)` (recorded), answer, wait or close.
class FakeBroker {
 public:
  using Script = std::function<void(FakeBroker&, int fd)>;
  explicit FakeBroker(Script script, int backlog = 16, const std::string& name = "s")
      : script_(std::move(script)) {
    std::filesystem::create_directories((folder_.path() / name).parent_path());
    path_ = (folder_.path() / name).string();
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listen_, backlog);
    if (script_) accepter_ = std::thread([this] { acceptLoop(); });
  }
  ~FakeBroker() {
    stop_ = true;
    if (accepter_.joinable()) accepter_.join();
    for (auto& thread : connections_) thread.join();
    ::close(listen_);
  }
  const std::string& path() const { return path_; }
  std::string line(int fd) {
    std::string text = readLine(fd);
    std::lock_guard lock(mutex_);
    requests_.push_back(text);
    return text;
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  int connections() const { return accepted_; }

 private:
  void acceptLoop() {
    pollfd watch{listen_, POLLIN, 0};
    while (!stop_) {
      if (::poll(&watch, 1, 20) <= 0) continue;
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      connections_.emplace_back([this, fd] {
        script_(*this, fd);
        ::close(fd);
      });
    }
  }

  ShortFolder folder_;
  std::string path_;
  Script script_;
  int listen_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread accepter_;
  std::vector<std::thread> connections_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

// A loopback TCP listener that records what one connection sends and answers `reply` (or
// never answers when it is empty).
class FakeHookServer {
 public:
  explicit FakeHookServer(std::string reply) : reply_(std::move(reply)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    ::listen(listen_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeHookServer() {
    stop_ = true;
    thread_.join();
    ::close(listen_);
  }
  int port() const { return port_; }
  std::string received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  int connections() const { return accepted_; }

 private:
  void serve() {
    pollfd watch{listen_, POLLIN, 0};
    while (!stop_) {
      if (::poll(&watch, 1, 20) <= 0) continue;
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      std::string got;
      char buffer[4096];
      pollfd data{fd, POLLIN, 0};
      // The client checks who listens before it sends, reading the whole TCP table, which takes
      // a while on a machine with many sockets: its first bytes are waited for with patience,
      // and a pause after them ends the request.
      const auto patience = std::chrono::milliseconds(wait_test::kPatience).count();
      for (auto wait = patience; ::poll(&data, 1, static_cast<int>(wait)) > 0; wait = 300) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        received_ += got;
      }
      if (!reply_.empty()) sendAll(fd, reply_);
      if (reply_.empty()) waitForClose(fd);
      ::close(fd);
    }
  }

  std::string reply_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
  std::mutex mutex_;
  std::string received_;
};

inline std::string readAll(const std::filesystem::path& file) {
  std::string text;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

struct Run {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs the real binary (or `program`) with `input` on standard input, a clean environment (HOME,
// PATH and `env`) and `home` as working folder.
inline Run runWithInput(const std::filesystem::path& home, const std::vector<std::string>& args,
                        const std::string& input,
                        const std::vector<std::pair<std::string, std::string>>& env = {},
                        const std::vector<std::string>& program = {NIMBREL_BINARY}) {
  int in[2], out[2], err[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) return {};
  std::vector<std::string> envText{"HOME=" + home.string(), "PATH=/usr/bin:/bin"};
  for (const auto& [name, value] : env) envText.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& text : envText) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> argText = program;
  argText.insert(argText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& text : argText) argv.push_back(text.data());
  argv.push_back(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    ::setsid();  // no controlling terminal: what asks for a secret reads standard input
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    ::chdir(home.c_str());
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  std::thread writer([fd = in[1], &input] {
    std::string_view rest = input;
    ::signal(SIGPIPE, SIG_IGN);
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    ::close(fd);
  });
  Run result;
  auto drain = [](int fd, std::string& into) {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) into.append(buffer, static_cast<size_t>(n));
    ::close(fd);
  };
  std::thread errReader([&] { drain(err[0], result.err); });
  drain(out[0], result.out);
  errReader.join();
  writer.join();
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

}  // namespace nimbrel::prompt_test
