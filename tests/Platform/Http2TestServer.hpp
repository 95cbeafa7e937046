#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace nimbrel::http2_test {

// Where nghttpd (Debian package nghttp2-server) is: on the PATH or in /usr/sbin, which a
// user's PATH may leave out.
inline std::optional<std::filesystem::path> findNghttpd() {
  std::vector<std::string> folders;
  if (const char* path = std::getenv("PATH")) {
    std::stringstream entries(path);
    for (std::string folder; std::getline(entries, folder, ':');) folders.push_back(folder);
  }
  folders.insert(folders.end(), {"/usr/sbin", "/usr/local/sbin"});
  for (const auto& folder : folders) {
    const auto candidate = std::filesystem::path(folder) / "nghttpd";
    if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// nghttpd, an HTTP/2 server over TLS, serving the files of `documents` on 127.0.0.1 with the
// key and certificate at `certificateBase` (.key, .pem). A POST or PUT gets its own body back.
// What it received, headers included, goes to `logFile`; with `hexdump`, the bytes it read
// too. Killed and reaped when this goes.
class Nghttpd {
 public:
  Nghttpd(const std::filesystem::path& executable, const std::filesystem::path& documents,
          const std::string& certificateBase, std::filesystem::path logFile, bool hexdump = false)
      : logFile_(std::move(logFile)) {
    // The free port chosen may be taken before nghttpd binds it: then it exits, and another
    // port is tried.
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
      port_ = freePort();
      std::vector<std::string> arguments{"--address=127.0.0.1", "--htdocs=" + documents.string(),
                                         "--echo-upload", "--verbose"};
      if (hexdump) arguments.push_back("--hexdump");
      arguments.insert(arguments.end(),
                       {std::to_string(port_), certificateBase + ".key", certificateBase + ".pem"});
      start(executable, std::move(arguments));
      if (!waitUntilAccepting()) stop();
    }
    if (pid_ < 0) throw std::runtime_error("nghttpd did not start; see " + logFile_.string());
  }
  ~Nghttpd() { stop(); }
  Nghttpd(const Nghttpd&) = delete;
  Nghttpd& operator=(const Nghttpd&) = delete;

  // "<host>:443:127.0.0.1:<port>": requests for `host` reach this server.
  std::string connectTo(const std::string& host) const {
    return host + ":443:127.0.0.1:" + std::to_string(port_);
  }

  std::string log() const {
    std::ifstream in(logFile_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // The decrypted bytes it read, in order, from the hex lines of a `hexdump` server's log
  // ("00000010  7b 22 61 ...  |{"a...|").
  std::string received() const {
    std::string bytes;
    std::stringstream lines(log());
    for (std::string line; std::getline(lines, line);) {
      const std::size_t bar = line.find('|');
      if (line.size() < 10 || line.compare(8, 2, "  ") != 0 || bar == std::string::npos ||
          line.find_first_not_of("0123456789abcdef") != 8) {
        continue;
      }
      std::stringstream hex(line.substr(10, bar - 10));
      for (std::string pair; hex >> pair;) {
        if (pair.size() == 2) bytes.push_back(static_cast<char>(std::stoi(pair, nullptr, 16)));
      }
    }
    return bytes;
  }

 private:
  static int freePort() {
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool bound = ::bind(probe, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                       ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    ::close(probe);
    if (!bound) throw std::runtime_error("no free port on 127.0.0.1");
    return ntohs(address.sin_port);
  }

  void start(const std::filesystem::path& executable, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "nghttpd");
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, logFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                       0600);
    ::posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    if (::posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
      pid_ = pid;
    }
    ::posix_spawn_file_actions_destroy(&actions);
  }

  // Tries to connect until nghttpd accepts; false when it exited first or took too long.
  bool waitUntilAccepting() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      if (accepts()) return true;
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;  // exited and reaped
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  bool accepts() const {
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port_));
    const bool connected =
        ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(client);
    return connected;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::filesystem::path logFile_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace nimbrel::http2_test
