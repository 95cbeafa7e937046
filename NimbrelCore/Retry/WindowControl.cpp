/*
 * Quits the desktop app for a set of profiles and starts it again. quit() signals the running
 * processes, waits for them under one shared deadline and sorts their profiles into quit and
 * stuck. The launch line of a process is recorded before its signal, as it can't be read once the
 * process has ended. Processes, clock and pauses are reached through the Environment.
 */
#include "NimbrelCore/Retry/WindowControl.hpp"

#include <signal.h>

#include <chrono>
#include <thread>

#include "NimbrelCore/Base/Paths.hpp"
#include "Platform/Clock.hpp"

namespace nimbrel::WindowControl {
namespace {

struct Asked {
  // Points into the list given to quit(), so it is valid only during that call.
  const Profile* profile = nullptr;
  ProcessIdentity process;
};

}  // namespace

Environment systemEnvironment(std::filesystem::path launchRecords) {
  Environment environment;
  environment.list = [] { return ClaudeProcesses::list(); };
  environment.identify = [](pid_t pid) { return identifyProcess(pid); };
  environment.terminate = [](const ProcessIdentity& process) {
    return signalProcess(process, SIGTERM);
  };
  environment.running = [](const ProcessIdentity& process) { return isStillRunning(process); };
  environment.launchLine = [](pid_t pid) -> std::optional<DesktopLaunch> {
    auto line = processLaunchLine(pid);
    if (!line) return std::nullopt;
    return DesktopLaunch{std::move(line->executable), std::move(line->arguments)};
  };
  // An empty path selects the default file in the support directory.
  environment.launchRecords =
      launchRecords.empty() ? Paths::support() / "desktop-launch.json" : std::move(launchRecords);
  environment.now = [] { return systemClock()->now(); };
  environment.sleep = [](double seconds) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(delayNanos(seconds)));
  };
  return environment;
}

// A profile with no process appears in neither list. If A exits in time, B doesn't and C wasn't
// running, quit holds A and stuck holds B.
QuitResult quit(const std::vector<Profile>& profiles, double timeout,
                const Environment& environment) {
  const auto instances = environment.list();
  std::vector<Asked> accepted;
  QuitResult result;
  for (const auto& profile : profiles) {
    const auto pid = ClaudeProcesses::pid(profile, instances);
    if (!pid) continue;
    const auto process = environment.identify(*pid);
    if (!process) {
      // The process was listed but is gone by now, which counts as quit.
      result.quit.push_back(profile);
      continue;
    }
    if (auto line = environment.launchLine(process->pid)) {
      (void)DesktopLaunchRecords::remember(environment.launchRecords, profile.id, *line);
    }
    // A refused signal is stuck at once and isn't waited for; other outcomes join the wait.
    if (environment.terminate(*process) == SignalOutcome::refused) {
      result.stuck.push_back(profile);
    } else {
      accepted.push_back(Asked{&profile, *process});
    }
  }
  auto anyRunning = [&] {
    for (const auto& asked : accepted) {
      if (environment.running(asked.process)) return true;
    }
    return false;
  };
  // One deadline covers all processes, so more profiles don't lengthen the wait.
  const double deadline = environment.now() + timeout;
  while (environment.now() < deadline && anyRunning()) environment.sleep(pollSeconds);

  std::vector<Profile> stillRunning;
  // States are read once more after the wait, so an exit during the last pause still counts.
  for (const auto& asked : accepted) {
    (environment.running(asked.process) ? stillRunning : result.quit).push_back(*asked.profile);
  }
  // Quit keeps the order of the profiles given.
  std::vector<Profile> ordered;
  // Profiles found gone early come first in the list so far: if A quits after its signal and B was
  // gone before, it holds B, A and becomes A, B.
  for (const auto& profile : profiles) {
    for (const auto& done : result.quit) {
      if (done.id == profile.id) {
        ordered.push_back(profile);
        break;
      }
    }
  }
  result.quit = std::move(ordered);
  result.stuck.insert(result.stuck.end(), stillRunning.begin(), stillRunning.end());
  return result;
}

// Starts one profile after another; a failed start doesn't stop the next.
void relaunch(const std::vector<Profile>& profiles, const DesktopLink::Environment& environment) {
  for (const auto& profile : profiles) {
    (void)DesktopLink::ensureRunning(profile, DesktopLink::startTimeout, environment);
  }
}

}  // namespace nimbrel::WindowControl
