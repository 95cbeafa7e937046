#include "nimbrel/TerminalMode.hpp"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

namespace nimbrel::cli::TerminalMode {

namespace {

constexpr char enterSequence[] = "\x1b[?1049h\x1b[?25l";
constexpr char leaveSequence[] = "\x1b[?25h\x1b[?1049l";

// Set once before the handler is installed; the handler only reads them.
struct Saved {
  bool isTerminal = false;
  termios attributes{};
  int flags = -1;
};
Saved saved;
volatile sig_atomic_t left = 0;

void writeAll(const char* bytes, size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(STDOUT_FILENO, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes += written;
    size -= static_cast<size_t>(written);
  }
}

// Only async-signal-safe calls: write, tcsetattr, fcntl.
void restore() {
  if (left) return;
  left = 1;
  writeAll(leaveSequence, sizeof leaveSequence - 1);
  if (saved.isTerminal) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved.attributes);
  if (saved.flags >= 0) ::fcntl(STDIN_FILENO, F_SETFL, saved.flags);
}

extern "C" void onInterrupt(int) {
  const int keptErrno = errno;
  restore();
  errno = keptErrno;
  ::_exit(0);
}

}  // namespace

void enter() {
  saved.isTerminal = ::isatty(STDIN_FILENO) == 1;
  if (saved.isTerminal && ::tcgetattr(STDIN_FILENO, &saved.attributes) == 0) {
    termios raw = saved.attributes;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    saved.flags = ::fcntl(STDIN_FILENO, F_GETFL);
    if (saved.flags >= 0) ::fcntl(STDIN_FILENO, F_SETFL, saved.flags | O_NONBLOCK);
  } else {
    saved.isTerminal = false;
  }
  std::fflush(stdout);
  writeAll(enterSequence, sizeof enterSequence - 1);

  struct sigaction action {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

void leave() {
  std::fflush(stdout);
  // An interrupt arriving while leaving finds the work done.
  sigset_t blocked, previous;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  restore();
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

bool stdinIsTerminal() {
  return saved.isTerminal;
}

}  // namespace nimbrel::cli::TerminalMode
