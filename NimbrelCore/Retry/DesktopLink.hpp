#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "NimbrelCore/Desktop/ClaudeProcesses.hpp"
#include "NimbrelCore/Retry/DesktopLaunch.hpp"
#include "NimbrelProtocol/Models/Profile.hpp"

// The one way to reach a profile's desktop-app instance from outside its window: find it, or
// start it from its kept launch line and wait until it is up.
namespace nimbrel::DesktopLink {

// What the link touches, passed in so tests can drive time and processes.
struct Environment {
  std::function<std::vector<ClaudeProcesses::Instance>()> list;
  // Starts the line detached, in a session of its own; the outcome is not looked at.
  std::function<void(const DesktopLaunch&)> start;
  std::filesystem::path launchRecords;
  std::function<double()> now;
  std::function<void(double seconds)> sleep;
};

// The real processes, desktop-launch.json in the support folder, the system clock and sleep.
Environment systemEnvironment();

constexpr double pollSeconds = 1;
constexpr double settleSeconds = 6;
constexpr double startTimeout = 25;

// The process id of the instance serving `profile`: a listed one at once; otherwise its kept
// launch line is started and listed again once a second until `timeout` passes, then given 6 s
// to settle. Nothing at once when no line is kept. Blocks the caller.
std::optional<std::int32_t> ensureRunning(const Profile& profile, double timeout,
                                          const Environment& environment = systemEnvironment());

// claude://code/continue?session=<id>.
std::string continueURL(const std::string& sessionId);

// Sending the app a URL needs Apple events, which this system does not have: always false.
bool sendGetURL(const std::string& url, std::int32_t pid);
bool openSession(const std::string& sessionId, std::int32_t pid);

// Returns at once; in the background makes sure the profile's instance runs and asks it to open
// the chat. Nothing reaches the caller.
void reveal(const std::string& sessionId, const Profile& profile,
            const Environment& environment = systemEnvironment());

}  // namespace nimbrel::DesktopLink
