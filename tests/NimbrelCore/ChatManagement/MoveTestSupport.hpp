#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "NimbrelCore/ChatManagement/ChatLocations.hpp"
#include "NimbrelCore/ChatManagement/MoveFileOps.hpp"
#include "Platform/FilesTestSupport.hpp"

#include <gtest/gtest.h>

namespace nimbrel::move_test {

using files_test::contentOf;
using files_test::putFile;
using files_test::ScratchFolder;

inline Profile desktopProfile(const std::string& id, const std::string& name,
                              const std::filesystem::path& data) {
  return Profile{id, name, Url::file(data, true), std::nullopt};
}

inline ChatLocation locationOf(const Profile& profile, const std::string& account,
                               const std::string& org) {
  return ChatLocation(profile.id, account, org, profile.name, profile.name + " \u00B7 " + org, 0);
}

// Writes a file, making its folder first.
inline void writeFile(const std::filesystem::path& file, const std::string& content) {
  std::filesystem::create_directories(file.parent_path());
  putFile(file, content);
}

// Every regular file under `root` with its bytes, except those under `skip`.
inline std::map<std::string, std::string> filesUnder(const std::filesystem::path& root,
                                                     const std::filesystem::path& skip = {}) {
  std::map<std::string, std::string> files;
  for (auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const auto path = entry.path();
    if (!skip.empty() && path.string().rfind(skip.string(), 0) == 0) continue;
    if (entry.is_regular_file()) files[path.lexically_relative(root).string()] = contentOf(path);
  }
  return files;
}

// A file or folder that cannot be changed for one scope: immutable (root ignores permissions),
// else read-only. `ok()` is false where neither can be had.
class Unchangeable {
 public:
  explicit Unchangeable(std::filesystem::path path) : path_(std::move(path)) {
    ok_ = ::geteuid() == 0 ? immutable(true) : ::chmod(path_.c_str(), 0500) == 0;
  }
  ~Unchangeable() {
    if (::geteuid() == 0) {
      (void)immutable(false);
    } else {
      (void)::chmod(path_.c_str(), 0700);
    }
  }
  Unchangeable(const Unchangeable&) = delete;
  Unchangeable& operator=(const Unchangeable&) = delete;
  bool ok() const { return ok_; }

 private:
  bool immutable(bool on) {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }
  std::filesystem::path path_;
  bool ok_ = false;
};

// Real file operations, except that call number `failAt` (and `alsoFailAt`) fails; `after`
// runs after each call that was made, with its number.
struct FailingOps {
  int calls = 0;
  int failAt = 0;
  int alsoFailAt = 0;
  std::function<void(int)> after;
  MoveFileOps ops;

  FailingOps() {
    const MoveFileOps& real = MoveFileOps::real();
    auto gate = [this](const std::function<Status()>& call) -> Status {
      ++calls;
      if (calls == failAt || calls == alsoFailAt) {
        return Error{"injected failure " + std::to_string(calls)};
      }
      Status done = call();
      if (after) after(calls);
      return done;
    };
    ops.write = [gate, &real](const std::filesystem::path& f, std::string_view b, mode_t m) {
      return gate([&] { return real.write(f, b, m); });
    };
    ops.rename = [gate, &real](const std::filesystem::path& a, const std::filesystem::path& b) {
      return gate([&] { return real.rename(a, b); });
    };
    ops.moveNew = [gate, &real](const std::filesystem::path& a, const std::filesystem::path& b) {
      return gate([&] { return real.moveNew(a, b); });
    };
    ops.link = [gate, &real](const std::filesystem::path& a, const std::filesystem::path& b) {
      return gate([&] { return real.link(a, b); });
    };
    ops.remove = [gate, &real](const std::filesystem::path& f) {
      return gate([&] { return real.remove(f); });
    };
    ops.makeFolders = [gate, &real](const std::filesystem::path& f) {
      return gate([&] { return real.makeFolders(f); });
    };
  }
  FailingOps(const FailingOps&) = delete;
  FailingOps& operator=(const FailingOps&) = delete;
};

// Kills a child process that runs `run` right after each file operation call in turn (as many as
// one whole run makes), and then, when the environment variable `roundsVariable` holds a number,
// that many times at a random moment within about the time one run takes. `prepare` sets the
// files up before each run; `check` looks at them after each kill.
inline void killAtEveryCall(const std::function<void()>& prepare,
                            const std::function<void(const MoveFileOps&)>& run,
                            const std::function<void()>& check, const char* roundsVariable) {
  prepare();
  FailingOps counting;
  const auto started = std::chrono::steady_clock::now();
  run(counting.ops);
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count();
  for (int k = 1; k <= counting.calls; ++k) {
    SCOPED_TRACE("killed after call " + std::to_string(k));
    prepare();
    const int exit = files_test::exitCodeOfChild([&] {
      FailingOps killing;
      killing.after = [k](int call) {
        if (call == k) ::raise(SIGKILL);
      };
      run(killing.ops);
      return 0;
    });
    ASSERT_EQ(exit, -1);  // killed
    check();
  }
  const char* rounds = std::getenv(roundsVariable);
  std::srand(static_cast<unsigned>(::getpid()));
  for (int round = 0; rounds != nullptr && round < std::atoi(rounds); ++round) {
    SCOPED_TRACE("killed in round " + std::to_string(round));
    prepare();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      run(MoveFileOps::real());
      ::_exit(0);
    }
    ::usleep(static_cast<useconds_t>(std::rand() % (took + 1)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    check();
  }
}

}  // namespace nimbrel::move_test
