/*
 * Finds or starts a profile's app instance and builds the link that opens a chat in it.
 * ensureRunning() does the waiting on the calling thread; reveal() runs the same steps on a
 * detached thread. Processes, time and the records file are reached through Environment.
 */
#include "NimbrelCore/Retry/DesktopLink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <thread>

#include "NimbrelCore/Base/Paths.hpp"
#include "Platform/Clock.hpp"
#include "Platform/DetachedProcess.hpp"

namespace nimbrel::DesktopLink {
namespace {

// Percent-encodes each byte outside the kept set, so a space becomes %20 and a two-byte UTF-8
// letter becomes two escapes. The unsigned char matters: isalnum and the hex index need a
// non-negative value.
std::string queryValue(const std::string& text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

Environment systemEnvironment() {
  Environment environment;
  environment.list = [] { return ClaudeProcesses::list(); };
  environment.start = [](const DesktopLaunch& line) {
    // The app's output goes nowhere: it must not hold on to this process's terminal or pipes.
    const int nowhere = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    (void)startDetached(
        DetachedLaunch{line.executable, line.arguments, std::nullopt, std::nullopt, nowhere, true});
    // This closes only our own descriptor; open gives -1 on failure, and then there is nothing to
    // close.
    if (nowhere >= 0) ::close(nowhere);
  };
  environment.launchRecords = Paths::support() / "desktop-launch.json";
  environment.now = [] { return systemClock()->now(); };
  environment.sleep = [](double seconds) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(delayNanos(seconds)));
  };
  return environment;
}

std::optional<std::int32_t> ensureRunning(const Profile& profile, double timeout,
                                          const Environment& environment) {
  if (auto pid = ClaudeProcesses::pid(profile, environment.list())) return pid;
  const auto line = DesktopLaunchRecords::load(environment.launchRecords).lineFor(profile);
  if (!line) return std::nullopt;
  environment.start(*line);
  // The clock starts after the launch, and the settling time comes on top: an instance first
  // listed at 24 s of a 25 s timeout is returned at about 30 s.
  const double deadline = environment.now() + timeout;
  while (environment.now() < deadline) {
    environment.sleep(pollSeconds);
    if (auto pid = ClaudeProcesses::pid(profile, environment.list())) {
      // Only an instance started here gets this pause; one already listed was returned at the top.
      environment.sleep(settleSeconds);
      return pid;
    }
  }
  return std::nullopt;
}

std::string continueURL(const std::string& sessionId) {
  return "claude://code/continue?session=" + queryValue(sessionId);
}

bool sendGetURL(const std::string&, std::int32_t) {
  return false;
}

bool openSession(const std::string& sessionId, std::int32_t pid) {
  return sendGetURL(continueURL(sessionId), pid);
}

void reveal(const std::string& sessionId, const Profile& profile,
            const Environment& environment) {
  // Everything is captured by copy because the thread outlives this call and the caller's
  // references.
  std::thread([sessionId, profile, environment] {
    if (auto pid = ensureRunning(profile, startTimeout, environment)) {
      (void)openSession(sessionId, *pid);
    }
  }).detach();
}

}  // namespace nimbrel::DesktopLink
