/*
 * Runs one program to its end, feeding it optional input and collecting its output up to a limit.
 * Pipes and spawn attributes are set up first, then a single loop in the calling thread reaps the
 * child, enforces the timeout and moves bytes both ways through poll. Serving both pipes from one
 * loop keeps parent and child from blocking on each other's full pipe. The exit status is decoded
 * only after the loop, from what waitpid stored.
 */
#include "Platform/Subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "Platform/Clock.hpp"
#include "Platform/SystemError.hpp"

extern char** environ;

namespace nimbrel {
namespace {

using Steady = std::chrono::steady_clock;
// Upper bound on one poll, so the child's exit is still noticed by waitpid if the pidfd could not
// be opened.
constexpr auto kLookAgain = std::chrono::milliseconds(20);

// Owns one file descriptor, with -1 for none. Closing resets it to -1, so the destructor after an
// early close does nothing. Copying is deleted because two owners would close the same number
// twice.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { close(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void reset(int fd) {
    close();
    fd_ = fd;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

Steady::time_point after(Steady::time_point from, double seconds) {
  return from + std::chrono::nanoseconds(delayNanos(seconds));
}

// Writes to a pipe whose reader may be gone without letting SIGPIPE end this process: the
// signal is blocked in this thread for the write and a SIGPIPE it raised is taken back.
ssize_t writeWithoutSigpipe(int fd, const char* bytes, size_t size) {
  sigset_t pipeOnly, previous, pending;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
  sigpending(&pending);
  // A SIGPIPE already pending before the write belongs to someone else and must not be swallowed
  // below.
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t written = ::write(fd, bytes, size);
  // The calls below can change errno, and the caller tells EAGAIN and EINTR from real failures by
  // it.
  const int code = errno;
  if (written < 0 && code == EPIPE && !wasPending) {
    const timespec noWait{};
    while (sigtimedwait(&pipeOnly, nullptr, &noWait) < 0 && errno == EINTR) {
    }
  }
  // The old mask comes back only after the raised signal is consumed; unblocking earlier would
  // deliver it.
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = code;
  return written;
}

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

Expected<SubprocessResult> runSubprocess(const std::string& executable,
                                         const std::vector<std::string>& arguments,
                                         const SubprocessOptions& options) {
  auto failure = [&](int code) {
    return Error{fmt::format("Couldn't start {}: {}.", executable, systemErrorText(code))};
  };
  int outputPipe[2];
  // Close-on-exec keeps these ends out of programs that other threads start meanwhile. The copies
  // dup2 makes in the child lack the flag and survive.
  if (::pipe2(outputPipe, O_CLOEXEC) != 0) return failure(errno);
  Descriptor output(outputPipe[0]), childOutput(outputPipe[1]);
  Descriptor input, childInput;
  if (options.input) {
    int inputPipe[2];
    if (::pipe2(inputPipe, O_CLOEXEC) != 0) return failure(errno);
    childInput.reset(inputPipe[0]);
    input.reset(inputPipe[1]);
  }

  SpawnSetup setup;
  // Without given input the child reads /dev/null, never the input meant for us.
  if (childInput.open()) {
    posix_spawn_file_actions_adddup2(&setup.actions, childInput.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&setup.actions, childOutput.get(), 1);
  if (options.errorsToOutput) {
    posix_spawn_file_actions_adddup2(&setup.actions, childOutput.get(), 2);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // File actions run in the order they were added, so this must follow the dup2 calls: closing
  // first would take away the pipe ends they copy.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  // The child starts with no blocked signals and default handlers, whatever this thread uses.
  sigset_t noSignals, everySignal;
  sigemptyset(&noSignals);
  sigfillset(&everySignal);
  // The action of SIGKILL and SIGSTOP cannot be changed, so they are left out of the set.
  sigdelset(&everySignal, SIGKILL);
  sigdelset(&everySignal, SIGSTOP);
  posix_spawnattr_setsigmask(&setup.attributes, &noSignals);
  posix_spawnattr_setsigdefault(&setup.attributes, &everySignal);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // The pointers borrow from `executable` and `arguments`, which outlive the spawn call; the list
  // must end with a null.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(executable.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  // The path is used as given, with no search through PATH. The error comes back as the return
  // value, not in errno.
  int spawned = posix_spawn(&pid, executable.c_str(), &setup.actions, &setup.attributes,
                            argv.data(), environ);
  // While this process held the write end, the output pipe would never report its end, even after
  // the child had gone.
  childOutput.close();
  childInput.close();
  if (spawned != 0) return failure(spawned);

  SubprocessResult result;
  result.pid = pid;
  ::fcntl(output.get(), F_SETFL, O_NONBLOCK);
  if (input.open()) ::fcntl(input.get(), F_SETFL, O_NONBLOCK);
  // Until this child is reaped its pid cannot name another process, so signalling it is safe.
  Descriptor exitNotice(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

  const auto started = Steady::now();
  const auto deadline = after(started, options.timeout);
  Steady::time_point terminatedAt{}, exitedAt{};
  bool exited = false, terminated = false, killed = false;
  // False when the child ended without this process reaping it (SIGCHLD ignored, or another
  // waiter took it): its status is then unknown, never a made-up success.
  bool statusKnown = false;
  int status = 0;
  size_t inputWritten = 0;
  std::vector<char> buffer(64 * 1024);

  while (true) {
    if (!exited) {
      pid_t reaped = ::waitpid(pid, &status, WNOHANG);
      if (reaped == pid || (reaped < 0 && errno == ECHILD)) {
        statusKnown = reaped == pid;
        exited = true;
        exitedAt = Steady::now();
        exitNotice.close();
        input.close();
      }
    }
    const auto now = Steady::now();
    // After the child's exit, a descendant may still hold the output pipe open. Reading goes on
    // until the pipe ends, but no longer than the grace period.
    if (exited && (!output.open() || now >= after(exitedAt, options.graceSeconds))) break;
    Steady::time_point next = now + kLookAgain;
    if (!exited) {
      // With a timeout of 10 and a grace of 2 seconds, SIGTERM goes out at 10 and SIGKILL about 2
      // seconds later if the child is still running. The loop then keeps going until waitpid
      // confirms the exit.
      if (!terminated && now >= deadline) {
        ::kill(pid, SIGTERM);
        terminated = result.timedOut = true;
        terminatedAt = now;
      } else if (terminated && !killed && now >= after(terminatedAt, options.graceSeconds)) {
        ::kill(pid, SIGKILL);
        killed = true;
      }
      if (!terminated) next = std::min(next, deadline);
      if (terminated && !killed) next = std::min(next, after(terminatedAt, options.graceSeconds));
    } else {
      next = std::min(next, after(exitedAt, options.graceSeconds));
    }

    pollfd watched[3];
    nfds_t count = 0;
    if (output.open()) watched[count++] = {output.get(), POLLIN, 0};
    if (input.open()) watched[count++] = {input.get(), POLLOUT, 0};
    if (exitNotice.open()) watched[count++] = {exitNotice.get(), POLLIN, 0};
    // Rounded up, because 0.4 ms cut to 0 would make the loop spin until the deadline. The floor
    // of zero matters since a negative timeout makes poll wait without limit.
    auto wait =
        std::chrono::ceil<std::chrono::milliseconds>(std::max(next - now, Steady::duration{}));
    // A timeout or an interrupted poll just returns to the top, where the exit and the deadlines
    // are checked again.
    if (::poll(watched, count, static_cast<int>(wait.count())) <= 0) continue;

    for (nfds_t i = 0; i < count; ++i) {
      if (watched[i].revents == 0) continue;
      // Entries are matched by descriptor because their positions shift as pipes close. The exit
      // notice needs no branch: waking the loop is enough for waitpid to run.
      if (watched[i].fd == output.get()) {
        // With a limit of 100 and 90 bytes held, at most 10 more are read, then the pipe is
        // closed. A child that goes on writing gets a broken pipe.
        const size_t room = options.outputLimit - result.output.size();
        ssize_t got = ::read(output.get(), buffer.data(), std::min(buffer.size(), room));
        if (got > 0) {
          result.output.append(buffer.data(), static_cast<size_t>(got));
          if (result.output.size() >= options.outputLimit) output.close();
        } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
          output.close();
        }
      } else if (watched[i].fd == input.get()) {
        const std::string& bytes = *options.input;
        ssize_t put = writeWithoutSigpipe(input.get(), bytes.data() + inputWritten,
                                          bytes.size() - inputWritten);
        if (put > 0) inputWritten += static_cast<size_t>(put);
        // Closing the pipe is how the child sees the end of its input. Empty input closes at the
        // first writable notice, as 0 >= 0. A partial write resumes from inputWritten on a later
        // round.
        if (inputWritten >= bytes.size() || (put < 0 && errno != EAGAIN && errno != EINTR)) {
          input.close();
        }
      }
    }
  }

  // At most one of the two fields is set, and neither when the status is unknown, so callers can
  // tell that case from exit code 0.
  if (statusKnown && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (statusKnown && WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace nimbrel
