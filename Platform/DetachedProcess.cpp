#include "Platform/DetachedProcess.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "Platform/SystemError.hpp"

extern char** environ;

namespace nimbrel {

Expected<pid_t> startDetached(const DetachedLaunch& launch) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);

  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (launch.outputFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, launch.outputFd, 1);
    posix_spawn_file_actions_adddup2(&actions, launch.outputFd, 2);
  }
  if (launch.workingFolder) {
    posix_spawn_file_actions_addchdir_np(&actions, launch.workingFolder->c_str());
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  sigset_t noSignals, everySignal;
  sigemptyset(&noSignals);
  sigfillset(&everySignal);
  sigdelset(&everySignal, SIGKILL);
  sigdelset(&everySignal, SIGSTOP);
  posix_spawnattr_setsigmask(&attributes, &noSignals);
  posix_spawnattr_setsigdefault(&attributes, &everySignal);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (launch.newSession) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attributes, flags);

  std::vector<char*> argv;
  for (const auto& argument : launch.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  if (argv.empty()) argv.push_back(const_cast<char*>(launch.executable.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (launch.environment) {
    for (const auto& entry : *launch.environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  int error = 0;
  // A program file just written may still count as open for writing for a moment.
  for (int attempt = 0; attempt < 20; ++attempt) {
    error = posix_spawn(&pid, launch.executable.c_str(), &actions, &attributes, argv.data(),
                        launch.environment ? envp.data() : environ);
    if (error != ETXTBSY) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) return Error{systemErrorText(error)};

  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return pid;
}

}  // namespace nimbrel
