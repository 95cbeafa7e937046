#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace nimbrel::child_test {

// A copy of a system program under a name and place a test chooses, started as a real child
// process with the arguments (the first included) and environment given. The test only ever
// signals the children it started; each is killed and reaped when the object goes.
class NamedChild {
 public:
  // A copy of /bin/sleep kept alive with "1000" as its argument.
  static NamedChild sleeping(const std::filesystem::path& copy,
                             std::vector<std::string> environment = {}) {
    return NamedChild("/bin/sleep", copy, {copy.string(), "1000"}, std::move(environment));
  }

  // A copy of /bin/sh waiting on its standard input, so further arguments are free to choose:
  // the command line reads <copy> -c "read line" <arguments...>.
  static NamedChild waitingShell(const std::filesystem::path& copy,
                                 const std::vector<std::string>& arguments,
                                 std::vector<std::string> environment = {}) {
    std::vector<std::string> argv = {copy.string(), "-c", "read line"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return NamedChild("/bin/sh", copy, std::move(argv), std::move(environment));
  }

  NamedChild(const std::filesystem::path& program, const std::filesystem::path& copy,
             std::vector<std::string> argv, std::vector<std::string> environment) {
    std::filesystem::create_directories(copy.parent_path());
    std::filesystem::copy_file(program, copy, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    input_ = fds[1];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    std::vector<char*> args, env;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : environment) env.push_back(e.data());
    env.push_back(nullptr);
    // A file just written may count as open for writing for a moment (ETXTBSY).
    for (int attempt = 0; attempt < 50; ++attempt) {
      const int error =
          ::posix_spawn(&pid_, copy.c_str(), &actions, nullptr, args.data(), env.data());
      if (error == 0) break;
      pid_ = -1;
      if (error != ETXTBSY) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    // The parent may run on before the new program's arguments are in place: until then the
    // child's command line reads empty, or as the parent's while the two share its memory.
    const std::string leading = argv.empty() ? std::string() : argv.front() + '\0';
    for (int i = 0; started() && i < 500 && !commandLine().starts_with(leading) && !isZombie();
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  NamedChild(NamedChild&& other) noexcept : pid_(other.pid_), input_(other.input_) {
    other.pid_ = -1;
    other.input_ = -1;
  }
  NamedChild(const NamedChild&) = delete;
  NamedChild& operator=(const NamedChild&) = delete;
  ~NamedChild() { stop(); }

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }

  std::string commandLine() const {
    std::ifstream file("/proc/" + std::to_string(pid_) + "/cmdline");
    return std::string((std::istreambuf_iterator<char>(file)), {});
  }

  // Whether the child has exited but is not reaped yet.
  bool isZombie() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string content((std::istreambuf_iterator<char>(stat)), {});
    const size_t close = content.rfind(')');
    return close != std::string::npos && content.size() > close + 2 && content[close + 2] == 'Z';
  }

  // Waits until the child is a zombie; false after 5 s.
  bool waitUntilZombie() const {
    for (int i = 0; i < 500; ++i) {
      if (isZombie()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  void stop() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
};

}  // namespace nimbrel::child_test
