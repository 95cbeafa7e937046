#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/FilesTestSupport.hpp"

namespace nimbrel::cli_test {

using files_test::contentOf;
using files_test::putFile;
using files_test::ScratchFolder;

struct RunResult {
  int exitCode = -1;  // -1 when the program did not exit by itself
  std::string out;
  std::string err;
  long peakKilobytes = 0;  // the program's peak resident memory
};

struct RunOptions {
  // Variables beside HOME and PATH; nothing else of the test's environment gets through.
  std::vector<std::pair<std::string, std::string>> env;
  // Standard output is a terminal this many columns wide (raw mode: no "\r" added).
  std::optional<unsigned short> terminalColumns;
  // Writing any byte to a file fails (the file-size limit is 0).
  bool noFileWrites = false;
};

// Runs the real nimbrel binary with `home` as HOME and a clean environment.
inline RunResult runNimbrel(const std::filesystem::path& home,
                            const std::vector<std::string>& arguments,
                            const RunOptions& options = {}) {
  int outRead = -1, outWrite = -1, errPipe[2];
  if (options.terminalColumns) {
    winsize size{};
    size.ws_col = *options.terminalColumns;
    size.ws_row = 40;
    termios raw{};
    ::cfmakeraw(&raw);
    if (::openpty(&outRead, &outWrite, nullptr, &raw, &size) != 0) return {};
  } else {
    int outPipe[2];
    if (::pipe(outPipe) != 0) return {};
    outRead = outPipe[0];
    outWrite = outPipe[1];
  }
  if (::pipe(errPipe) != 0) return {};

  std::vector<std::string> envText{"HOME=" + home.string(), "PATH=/usr/bin:/bin"};
  for (const auto& [name, value] : options.env) envText.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& text : envText) envp.push_back(text.data());
  envp.push_back(nullptr);
  std::vector<std::string> argText{NIMBREL_BINARY};
  argText.insert(argText.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& text : argText) argv.push_back(text.data());
  argv.push_back(nullptr);

  const pid_t child = ::fork();
  if (child == 0) {
    const int devNull = ::open("/dev/null", O_RDONLY);
    ::dup2(devNull, 0);
    ::dup2(outWrite, 1);
    ::dup2(errPipe[1], 2);
    ::close(outRead);
    ::close(errPipe[0]);
    if (options.noFileWrites) {
      ::signal(SIGXFSZ, SIG_IGN);
      rlimit limit{0, 0};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ::chdir(home.c_str());
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(outWrite);
  ::close(errPipe[1]);

  RunResult result;
  pollfd fds[2] = {{outRead, POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int open = 2;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    if (::poll(fds, 2, 1000) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t count = ::read(fds[i].fd, buffer, sizeof buffer);
      if (count > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(count));
      } else {
        // End of output (a terminal reports EIO once the program has closed its side).
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  if (open > 0) ::kill(child, SIGKILL);
  int status = 0;
  rusage usage{};
  if (::wait4(child, &status, 0, &usage) == child && WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  }
  result.peakKilobytes = usage.ru_maxrss;
  return result;
}

// The lines of a program's output (the text after the last line feed is dropped).
inline std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// A home folder in a scratch folder, with the support folder where the tool looks for it.
class CliHome {
 public:
  CliHome() { std::filesystem::create_directories(support()); }
  std::filesystem::path home() const { return scratch_ / "home"; }
  std::filesystem::path support() const { return home() / ".local/share/nimbrel"; }
  RunResult run(const std::vector<std::string>& arguments, const RunOptions& options = {}) const {
    return runNimbrel(home(), arguments, options);
  }

 private:
  ScratchFolder scratch_;
};

// Holds the retry engine's lock, as a dashboard running elsewhere would.
class EngineHeldElsewhere {
 public:
  explicit EngineHeldElsewhere(const CliHome& home) {
    fd_ = ::open((home.support() / "engine.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~EngineHeldElsewhere() { ::close(fd_); }
  EngineHeldElsewhere(const EngineHeldElsewhere&) = delete;
  EngineHeldElsewhere& operator=(const EngineHeldElsewhere&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace nimbrel::cli_test
