#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "NimbrelCore/Desktop/ClaudeProcesses.hpp"
#include "NimbrelCore/Retry/DesktopLaunch.hpp"
#include "NimbrelCore/Retry/DesktopLink.hpp"
#include "NimbrelProtocol/Models/Profile.hpp"
#include "Platform/ProcessSignal.hpp"

// Closes the desktop-app instances that serve given profiles, and starts them again the way
// they were started.
namespace nimbrel::WindowControl {

// What quitting touches, passed in so tests can drive processes and time.
struct Environment {
  std::function<std::vector<ClaudeProcesses::Instance>()> list;
  std::function<std::optional<ProcessIdentity>(pid_t)> identify;
  std::function<SignalOutcome(const ProcessIdentity&)> terminate;
  std::function<bool(const ProcessIdentity&)> running;
  std::function<std::optional<DesktopLaunch>(pid_t)> launchLine;
  // Where each quit instance's launch line is kept (desktop-launch.json).
  std::filesystem::path launchRecords;
  std::function<double()> now;
  std::function<void(double seconds)> sleep;
};

// Real processes from /proc, SIGTERM through a pidfd, the system clock and sleep; launch lines
// kept in `launchRecords`, or in the support folder's desktop-launch.json.
Environment systemEnvironment(std::filesystem::path launchRecords = {});

constexpr double pollSeconds = 0.25;
constexpr double restartTimeout = 20;

struct QuitResult {
  // Instances that have exited, in the order of the profiles given.
  std::vector<Profile> quit;
  // Instances that refused the request, then those still running when the time-out ended.
  std::vector<Profile> stuck;
};

// Keeps each instance's launch line, asks it to quit (SIGTERM) and waits up to `timeout`
// seconds for the exits. Profiles without a running instance are in neither list.
QuitResult quit(const std::vector<Profile>& profiles, double timeout,
                const Environment& environment = systemEnvironment());

// Starts each profile's instance from its kept line, one after the other, 25 s each at most.
void relaunch(const std::vector<Profile>& profiles,
              const DesktopLink::Environment& environment = DesktopLink::systemEnvironment());

}  // namespace nimbrel::WindowControl
