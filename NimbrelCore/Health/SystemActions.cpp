/*
 * Turns one requested action into signals, window closings or disk cleaning, and answers with an
 * ok flag and a sentence to show. run() picks the handler by the variant's type, and the handlers
 * reach processes, time, windows and the cleaner largely through env_, whose functions can be
 * swapped. quit() and kill() both hold the process first, then ask the guard, then signal. They
 * wait by sleeping on the calling thread, so a forced quit can block for a little over 30 seconds.
 * The methods are const and keep nothing between calls.
 */
#include "NimbrelCore/Health/SystemActions.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <csignal>
#include <thread>

#include "NimbrelCore/Health/HeldProcess.hpp"
#include "NimbrelCore/Health/KillGuard.hpp"
#include "Platform/Clock.hpp"
#include "Platform/Env.hpp"

#include <fmt/format.h>

namespace nimbrel {

namespace system_actions_detail {

// Waits are in seconds. This one bounds how long a plain quit watches for the app to go after
// SIGTERM.
constexpr double kQuitWait = 10;
constexpr double kForceWait = 30;
constexpr double kPoll = 0.25;
// Gives the kernel a moment to remove killed processes before the last look.
constexpr double kAfterKill = 0.5;
constexpr double kWindowsTimeout = 20;

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string text;
  for (const auto& part : parts) {
    if (!text.empty()) text += separator;
    text += part;
  }
  return text;
}

std::string names(const std::vector<Profile>& profiles) {
  std::vector<std::string> list;
  for (const auto& p : profiles) list.push_back(p.name);
  return system_actions_detail::joined(list, ", ");
}

// Accepts plain decimal digits and nothing else: "123" gives 123, "12x" fails because parsing
// stops before the end, and 99999999999 fails as out of range.
std::optional<std::int32_t> parsePid(std::string_view text) {
  std::int32_t pid = 0;
  // from_chars accepts a minus sign for a signed type, so signs are turned away beforehand.
  if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return pid;
}

}  // namespace system_actions_detail

SystemActions::Environment SystemActions::systemEnvironment() {
  // procfs, uid and self keep the defaults of their member initialisers; the functions have none
  // and are filled in below.
  Environment env;
  env.monotonic = [] { return systemClock()->monotonic(); };
  env.sleep = [](double seconds) {
    std::this_thread::sleep_for(std::chrono::nanoseconds(delayNanos(seconds)));
  };
  env.instances = [] { return ClaudeProcesses::list(); };
  env.quitWindows = [](const std::vector<Profile>& profiles, double timeout) {
    return WindowControl::quit(profiles, timeout);
  };
  env.clean = [](const std::vector<std::string>& targets) {
    return DiskCleaner::forHome(homeFolder()).clean(targets);
  };
  return env;
}

SystemActions::SystemActions(Environment environment) : env_(std::move(environment)) {}

// Prefers the name of the listed row. For an unlisted id it takes the part after the last slash
// and drops the extension, so "/opt/Foo.app" gives "Foo", while ".foo" stays whole because its dot
// comes first.
std::string SystemActions::displayName(const std::string& appId,
                                       const std::vector<AppUsage>& apps) {
  for (const auto& app : apps) {
    if (app.id == appId) return app.name;
  }
  std::string last = appId.substr(appId.rfind('/') == std::string::npos ? 0 : appId.rfind('/') + 1);
  auto dot = last.rfind('.');
  return dot == std::string::npos || dot == 0 ? last : last.substr(0, dot);
}

ActionResult SystemActions::kill(std::int32_t pid) const {
  // A failed open is not reported yet, so that a refusal by the guard gives its own message first.
  auto held = HeldProcess::open(pid);
  auto verdict = KillGuard::allowsLive(*env_.procfs, pid, env_.uid, env_.self);
  // On refusal the message is the reason; when the guard allows the kill, the texts below use the
  // same field as the process's name.
  if (!verdict.ok) return {false, verdict.message};
  const std::string suffix = " (pid " + std::to_string(pid) + ")";
  if (!held || !held->signal(SIGKILL)) return {false, "Couldn't kill " + verdict.message + suffix};
  // Waits at most 20 times 0.1 s, so 2 s, for the pid to leave procfs, and stops early once it
  // has.
  for (int i = 0; i < 20 && env_.procfs->read(pid); ++i) env_.sleep(0.1);
  return {true, "Killed " + verdict.message + suffix};
}

// Chooses processes by the form of the id, sends each SIGTERM, then polls until they are gone or
// time is up. An id such as "pid:7" chooses nothing here and gets the "isn't running" answer.
ActionResult SystemActions::quit(const std::string& appId, const std::vector<AppUsage>& apps,
                                 bool force) const {
  const std::string name = displayName(appId, apps);
  struct Chosen {
    HeldProcess process;
    // Start time seen by the guard; together with the pid it tells this process from a later one
    // with the same number.
    Date started;
  };
  std::vector<Chosen> chosen;
  // Holds the process first, then asks the guard, then signals through the pidfd.
  auto terminate = [&](std::int32_t pid) {
    auto held = HeldProcess::open(pid);
    if (!held) return;
    auto verdict = KillGuard::allowsLive(*env_.procfs, pid, env_.uid, env_.self);
    // A refused or unreachable process is left out of chosen, so the waiting below covers just
    // those that were sent SIGTERM.
    if (!verdict.ok || !held->signal(SIGTERM)) return;
    chosen.push_back({std::move(*held), verdict.process->started});
  };

  bool claudeForm = false;
  if (appId.starts_with("claude:")) {
    if (auto pid = system_actions_detail::parsePid(std::string_view(appId).substr(7))) {
      // Set as soon as the pid parses, even if it is no listed instance, so such an id never falls
      // through to matching by name.
      claudeForm = true;
      bool isInstance = false;
      for (const auto& instance : env_.instances()) isInstance |= instance.pid == *pid;
      if (isInstance) terminate(*pid);
    }
  }
  if (claudeForm) {
    // Handled above.
  } else if (appId.ends_with(".app")) {
    // No application bundles run here: the row's main process stands for the app.
    for (const auto& app : apps) {
      if (app.id == appId) {
        terminate(app.mainPid);
        break;
      }
    }
  } else if (!appId.starts_with("pid:")) {
    // One name can cover several processes; each match is held, checked and signalled separately.
    for (const auto& proc : env_.procfs->ownedBy(env_.uid)) {
      if (KillGuard::displayName(*env_.procfs, proc.pid) == appId) terminate(proc.pid);
    }
  }
  if (chosen.empty()) return {false, name + " isn't running"};

  // Signal 0 delivers nothing and just tests that the process can still be signalled. The start
  // time must match as well, since the procfs lookup goes by pid.
  auto alive = [&](const Chosen& c) {
    if (!c.process.signal(0)) return false;
    auto now = env_.procfs->read(c.process.pid());
    return now && now->started == c.started;
  };
  auto anyAlive = [&] {
    for (const auto& c : chosen) {
      if (alive(c)) return true;
    }
    return false;
  };
  // Uses the monotonic clock, so a change of the wall clock neither shortens nor stretches the
  // wait. At 0.25 s a poll, a plain quit looks about 40 times.
  const double deadline = env_.monotonic() + (force ? system_actions_detail::kForceWait
                                                    : system_actions_detail::kQuitWait);
  while (env_.monotonic() < deadline && anyAlive()) env_.sleep(system_actions_detail::kPoll);
  if (!anyAlive()) return {true, "Quit " + name};
  // Without force the work ends here, and the app keeps running with its SIGTERM pending or
  // ignored.
  if (!force) return {false, name + " is still running (it may be asking to save)"};
  for (const auto& c : chosen) {
    if (!alive(c)) continue;
    // Asks the guard again, because up to 30 s have passed since its first answer. A process it
    // now refuses gets no SIGKILL.
    if (KillGuard::allowsLive(*env_.procfs, c.process.pid(), env_.uid, env_.self).ok) {
      c.process.signal(SIGKILL);
    }
  }
  env_.sleep(system_actions_detail::kAfterKill);
  if (anyAlive()) return {false, name + " is still running"};
  return {true, "Force-quit " + name};
}

ActionResult SystemActions::run(const SystemAction& action, const std::optional<Snapshot>& snapshot,
                                const std::vector<AppUsage>& apps, bool force) const {
  if (auto* quitApp = std::get_if<QuitApp>(&action)) return quit(quitApp->appId, apps, force);
  if (auto* killProcess = std::get_if<KillProcess>(&action)) return kill(killProcess->pid);
  if (auto* targets = std::get_if<CleanTargets>(&action)) return clean(targets->ids);
  // CloseIdleClaude is the one alternative left. A new alternative in SystemAction needs its own
  // branch above, or it would land here.
  return closeIdleClaude(snapshot);
}

ActionResult SystemActions::clean(const std::vector<std::string>& targets) const {
  DiskCleaner::Cleaned cleaned = env_.clean(targets);
  std::string message = "Freed " + fmt::format("{:.1f} GB", cleaned.freed / 1e9);
  for (const auto& error : cleaned.errors) message += " \u00b7 " + error;
  // One error is enough to make the result not ok, though the message still tells how much was
  // freed.
  return {cleaned.errors.empty(), message};
}

ActionResult SystemActions::closeIdleClaude(const std::optional<Snapshot>& snapshot) const {
  if (!snapshot) return {false, "No data yet"};
  // Listed once, so that every profile is matched against the same set of processes.
  auto instances = env_.instances();
  std::vector<Profile> open;
  for (const auto& profile : snapshot->profiles) {
    if (ClaudeProcesses::pid(profile, instances)) open.push_back(profile);
  }
  std::vector<std::string> busy;
  for (const auto& account : snapshot->accounts) {
    for (const auto& chat : account.sessions) {
      // A waiting chat counts as busy too, so its window stays open. A profile with several such
      // chats appears more than once in busy, which the search below tolerates.
      if (chat.activity == SessionStatus::Activity::working ||
          chat.activity == SessionStatus::Activity::waiting) {
        busy.push_back(chat.info.profileId);
      }
    }
  }
  std::vector<Profile> kept, toClose;
  for (const auto& profile : open) {
    bool isBusy = std::find(busy.begin(), busy.end(), profile.id) != busy.end();
    (isBusy ? kept : toClose).push_back(profile);
  }
  // Nothing to close counts as success, whether no window is open or all are busy.
  if (toClose.empty()) {
    if (kept.empty()) return {true, "No Claude windows are open"};
    return {true,
            "No idle Claude windows \u00b7 kept " + system_actions_detail::names(kept) + " (busy)"};
  }
  auto result = env_.quitWindows(toClose, system_actions_detail::kWindowsTimeout);
  std::vector<std::string> parts;
  if (!result.quit.empty()) parts.push_back("Closed " + system_actions_detail::names(result.quit));
  if (!kept.empty()) parts.push_back("kept " + system_actions_detail::names(kept) + " (busy)");
  if (!result.stuck.empty())
    parts.push_back("couldn't close " + system_actions_detail::names(result.stuck));
  // A single stuck window makes the result not ok, even if others closed. One profile closed and
  // one kept reads "Closed A · kept B (busy)".
  return {result.stuck.empty(), system_actions_detail::joined(parts, " \u00b7 ")};
}

}  // namespace nimbrel
