#include "nimbrel/TerminalMode.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace nimbrel::cli::TerminalMode {

namespace {

constexpr char enterSequence[] = "\x1b[?1049h\x1b[?25l";
constexpr char leaveSequence[] = "\x1b[?25h\x1b[?1049l";

// Signals that end the process unless handled, besides the real-time ones (all of which do):
// each leaves the terminal first. An interrupt (SIGINT, SIGTERM) then ends the process with
// status 0; any other goes on as it would have.
constexpr std::array<int, 20> endingSignals = {
    SIGHUP,  SIGQUIT, SIGPIPE, SIGUSR1,   SIGUSR2, SIGALRM, SIGABRT, SIGXCPU, SIGXFSZ, SIGVTALRM,
    SIGPROF, SIGTRAP, SIGIO,   SIGSTKFLT, SIGPWR,  SIGSYS,  SIGSEGV, SIGBUS,  SIGFPE,  SIGILL};

// Set once before the handlers are installed; the handlers only read them.
struct Saved {
  bool isTerminal = false;
  termios attributes{};
  int flags = -1;
  struct sigaction previous[NSIG] {};
  std::terminate_handler previousTerminate = nullptr;
  pthread_t drawing{};  // the thread that entered the mode and draws the frames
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

// Only async-signal-safe calls here and below: write, tcsetattr, fcntl, sigaction, raise,
// pthread_kill and the signal mask.
void putBack() {
  writeAll(leaveSequence, sizeof leaveSequence - 1);
  if (saved.isTerminal) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved.attributes);
  if (saved.flags >= 0) ::fcntl(STDIN_FILENO, F_SETFL, saved.flags);
}

void takeOver() {
  if (saved.isTerminal) {
    termios raw = saved.attributes;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    ::tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    if (saved.flags >= 0) ::fcntl(STDIN_FILENO, F_SETFL, saved.flags | O_NONBLOCK);
  }
  writeAll(enterSequence, sizeof enterSequence - 1);
}

void restore() {
  if (left) return;
  left = 1;
  putBack();
}

// A signal taken on another thread is handed to the drawing thread, so that no frame is
// written between putting the terminal back and ending or stopping. True when handed on.
bool handedToDrawing(int signal) {
  if (left || pthread_equal(pthread_self(), saved.drawing)) return false;
  return ::pthread_kill(saved.drawing, signal) == 0;
}

extern "C" void onInterrupt(int signal) {
  const int keptErrno = errno;
  if (handedToDrawing(signal)) {
    errno = keptErrno;
    return;
  }
  restore();
  errno = keptErrno;
  ::_exit(0);
}

// A fault the program itself made: SEGV, BUS, FPE or ILL from the kernel. One that another
// process sent (kill, sigqueue, tgkill: a code of 0 or less) is a signal like any other.
bool madeFault(int signal, const siginfo_t* info) {
  const bool faultSignal =
      signal == SIGSEGV || signal == SIGBUS || signal == SIGFPE || signal == SIGILL;
  return faultSignal && info != nullptr && info->si_code > 0;
}

extern "C" void onEnding(int signal, siginfo_t* info, void*) {
  const int keptErrno = errno;
  const bool fault = madeFault(signal, info);
  if (!fault && handedToDrawing(signal)) {
    errno = keptErrno;
    return;
  }
  restore();
  ::sigaction(signal, &saved.previous[signal], nullptr);
  errno = keptErrno;
  // A fault happens again on return, now with the handler that was there before; any other
  // signal is sent again, and ends the process once this handler returns.
  if (!fault) ::raise(signal);
}

// Ctrl-Z: the terminal as it was while stopped, the dashboard's again once continued. The
// frame loop wakes from its sleep at the continue and draws at once.
extern "C" void onStop(int signal) {
  const int keptErrno = errno;
  if (handedToDrawing(signal)) {
    errno = keptErrno;
    return;
  }
  const bool holding = left == 0;
  if (holding) putBack();
  struct sigaction stopping {};
  stopping.sa_handler = SIG_DFL;
  sigemptyset(&stopping.sa_mask);
  struct sigaction ours {};
  ::sigaction(SIGTSTP, &stopping, &ours);
  ::raise(SIGTSTP);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTSTP);
  sigset_t previous;
  ::pthread_sigmask(SIG_UNBLOCK, &stop, &previous);  // stops here until continued
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ::sigaction(SIGTSTP, &ours, nullptr);
  if (holding && left == 0) takeOver();
  errno = keptErrno;
}

extern "C" void onContinue(int) {}

void onTerminate() {
  leave();
  if (saved.previousTerminate != nullptr) saved.previousTerminate();
  std::abort();
}

void install(int signal, void (*handler)(int), struct sigaction* previous) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, previous);
}

void installEnding(int signal) {
  struct sigaction current {};
  ::sigaction(signal, nullptr, &current);
  // A signal the process was started ignoring stays ignored.
  if (current.sa_handler == SIG_IGN) return;
  struct sigaction action {};
  action.sa_sigaction = onEnding;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, &saved.previous[signal]);
}

}  // namespace

void enter() {
  saved.drawing = pthread_self();
  saved.isTerminal = ::isatty(STDIN_FILENO) == 1;
  if (saved.isTerminal && ::tcgetattr(STDIN_FILENO, &saved.attributes) == 0) {
    saved.flags = ::fcntl(STDIN_FILENO, F_GETFL);
  } else {
    saved.isTerminal = false;
  }
  std::fflush(stdout);
  takeOver();

  install(SIGINT, onInterrupt, nullptr);
  install(SIGTERM, onInterrupt, nullptr);
  for (const int signal : endingSignals) installEnding(signal);
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) installEnding(signal);
  install(SIGTSTP, onStop, nullptr);
  install(SIGCONT, onContinue, nullptr);
  saved.previousTerminate = std::set_terminate(onTerminate);
}

void leave() {
  std::fflush(stdout);
  // A signal arriving while leaving finds the work done.
  sigset_t blocked, previous;
  sigfillset(&blocked);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  restore();
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

bool stdinIsTerminal() {
  return saved.isTerminal;
}

}  // namespace nimbrel::cli::TerminalMode
