#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "NimbrelCore/Engine/Monitor.hpp"
#include "NimbrelCore/Retry/RetryEngine.hpp"
#include "Platform/Clock.hpp"
#include "nimbrel/Commands.hpp"
#include "nimbrel/DashboardFrame.hpp"
#include "nimbrel/DashboardKeys.hpp"
#include "nimbrel/EventNotice.hpp"
#include "nimbrel/Notifier.hpp"
#include "nimbrel/Render.hpp"
#include "nimbrel/TerminalMode.hpp"

namespace nimbrel::cli {

namespace {

// What the monitor's queue hands to the drawing loop.
struct LatestView {
  std::mutex lock;
  DashboardView shown;
};

// One byte of standard input when one is there already; never waits. Off a terminal the byte
// is asked for with a zero time-out poll, so an idle pipe never holds up the frames.
class KeyReader {
 public:
  explicit KeyReader(bool terminal) : terminal_(terminal) {}

  std::optional<char> next() {
    if (ended_) return std::nullopt;
    if (!terminal_) {
      pollfd input{STDIN_FILENO, POLLIN, 0};
      if (::poll(&input, 1, 0) <= 0 || (input.revents & (POLLIN | POLLHUP)) == 0) {
        return std::nullopt;
      }
    }
    char byte = 0;
    const ssize_t count = ::read(STDIN_FILENO, &byte, 1);
    if (count == 1) return byte;
    if (count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) ended_ = true;
    return std::nullopt;
  }

 private:
  bool terminal_;
  bool ended_ = false;
};

}  // namespace

int watchCommand(const Args&) {
  // Off a terminal the frames would be escape sequences written into a file or pipe for ever:
  // say what to run instead before anything, the engine lock included, is taken. The sentence
  // goes to standard error: standard output is the very stream nobody sees.
  if (::isatty(STDOUT_FILENO) != 1) {
    warn(dashboardNeedsTerminal);
    return 1;
  }
  auto monitor = Monitor::create({true});
  auto view = std::make_shared<LatestView>();
  std::weak_ptr<Monitor> weak = monitor;
  monitor->onSnapshot = [view, weak](const Snapshot& snapshot) {
    auto self = weak.lock();
    // Asked at every poll, as `status` asks: an owner elsewhere that has ended leaves a dashboard
    // that saw it saying so.
    const bool engineRunning = snapshot.engineOwner || EngineLock::heldByAnyone();
    std::lock_guard guard(view->lock);
    view->shown.snapshot = snapshot;
    view->shown.engineRunning = engineRunning;
    if (self) view->shown.notice = self->watcherNotice();
  };
  auto notifier = std::make_shared<DesktopNotifier>();
  if (monitor->engine().owner()) {
    monitor->onEvent = [notifier, weak](const NimbrelEvent& event) {
      // An owner that lost engine.lock to another process leaves the notices to that one.
      auto self = weak.lock();
      if (!self || !self->engine().owner()) return;
      const EventNotice notice = describe(event, Date{systemClock()->now()});
      notifier->notify(notice.title, notice.body);
    };
  }
  monitor->start();
  TerminalMode::enter();

  KeyReader keys(TerminalMode::stdinIsTerminal());
  for (std::int64_t frame = 0;; ++frame) {
    bool quit = false;
    while (!quit) {
      const auto key = keys.next();
      if (!key) break;
      quit = dashboardKey(*key, *monitor);
    }
    if (quit) break;

    DashboardView shown;
    {
      std::lock_guard guard(view->lock);
      shown = view->shown;
    }
    const std::string text = dashboardFrame(shown, frame, paneColumns(), termHeight());
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    notifier->reap();
    ::usleep(500'000);
  }

  TerminalMode::leave();
  monitor->stop();
  monitor->close();  // no poll asked for by a key still holds the monitor into the exit
  notifier->reap();
  return 0;
}

}  // namespace nimbrel::cli
