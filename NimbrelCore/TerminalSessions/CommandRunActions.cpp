// What the phone can do to a run: type into it, interrupt it, end it and remove it.

#include <signal.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <set>
#include <system_error>

#include "NimbrelCore/Base/ProcessTree.hpp"
#include "NimbrelCore/TerminalSessions/CommandRuns.hpp"
#include "NimbrelCore/TerminalSessions/TerminalInjector.hpp"
#include "Platform/Clock.hpp"
#include "Platform/ProcessSignal.hpp"
#include "Platform/Subprocess.hpp"
#include "Platform/Unicode.hpp"

namespace nimbrel::CommandRuns {

namespace run_actions {

RetryError permanent(std::string message) {
  return RetryError{std::move(message), true, false};
}
RetryError retryable(std::string message) {
  return RetryError{std::move(message), false, false};
}

std::optional<State> currentState(std::string_view id, const std::filesystem::path& dir) {
  return state(id, dir, Date{systemClock()->now()});
}

// The process a run file named, when it still runs and is that process.
std::optional<ProcessIdentity> namedProcess(std::int32_t pid, const std::filesystem::path& file) {
  if (pid < 1) return std::nullopt;
  auto identity = identifyProcess(pid);
  if (!identity) return std::nullopt;
  if (auto written = mtime(file);
      written && identity->startedAt > written->seconds + identitySlackSeconds) {
    return std::nullopt;
  }
  return identity;
}

// Every descendant of `pid`, generation by generation, from one snapshot of the process table.
std::vector<ProcessTree::Proc> descendants(std::int32_t pid) {
  const auto procs = ProcessTree::all();
  std::vector<ProcessTree::Proc> found;
  std::set<std::int32_t> parents = {pid};
  std::set<std::int32_t> seen = {pid};
  while (!parents.empty()) {
    std::set<std::int32_t> next;
    for (const auto& proc : procs) {
      if (parents.count(proc.ppid) && seen.insert(proc.pid).second) {
        found.push_back(proc);
        next.insert(proc.pid);
      }
    }
    parents = std::move(next);
  }
  return found;
}

// Signals each descendant of the run's wrapper; how many there were.
std::size_t signalDescendants(const State& state, const std::filesystem::path& dir, int signal) {
  const std::string base = state.run.id;
  if (!namedProcess(*state.pid, dir / (base + ".tty"))) return 0;
  const auto children = descendants(*state.pid);
  for (const auto& child : children) {
    (void)signalProcess(ProcessIdentity{child.pid, child.startedAt.seconds}, signal);
  }
  return children.size();
}

}  // namespace run_actions

using run_actions::permanent;
using run_actions::retryable;

RetryResult type(const std::string& text, std::string_view id, const std::filesystem::path& dir,
                 const TerminalInjector& injector) {
  auto current = run_actions::currentState(id, dir);
  if (!current || !current->isRunning) return permanent("That command has finished");
  if (!current->tty) return retryable("Its terminal window is still opening. Try again");
  return injector.typeLine(text, *current->tty);
}

std::optional<std::int32_t> foregroundGroup(std::int32_t pid) {
  auto ran =
      runSubprocess("/bin/ps", {"-o", "tpgid=", "-p", std::to_string(pid)}, SubprocessOptions{});
  if (!ran || !ran->exitCode || *ran->exitCode != 0) return std::nullopt;
  const std::string text = unicode::trimmed(unicode::sanitizeUtf8(ran->output));
  std::int32_t group = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), group);
  if (error != std::errc() || end != text.data() + text.size() || group <= 0) return std::nullopt;
  return group;
}

RetryResult interrupt(std::string_view id, const std::filesystem::path& dir) {
  auto current = run_actions::currentState(id, dir);
  if (!current || !current->isRunning || !current->pid) {
    return permanent("That command has finished");
  }
  if (current->run.isShell()) {
    const std::string base = current->run.id;
    std::optional<std::int32_t> group;
    if (current->shellPid &&
        run_actions::namedProcess(*current->shellPid, dir / (base + ".shell"))) {
      group = foregroundGroup(*current->shellPid);
    }
    if (!group) return retryable("Couldn't reach the session's shell");
    if (*group == *current->shellPid) {
      return RetryResult::success("Nothing is running: the shell is at its prompt");
    }
    if (::killpg(*group, SIGINT) != 0) return retryable("Couldn't send Ctrl-C");
    return RetryResult::success("Sent Ctrl-C");
  }
  if (run_actions::signalDescendants(*current, dir, SIGINT) == 0) {
    return permanent("Nothing is running under it any more");
  }
  return RetryResult::success("Sent Ctrl-C");
}

RetryResult end(std::string_view id, const std::filesystem::path& dir) {
  auto current = run_actions::currentState(id, dir);
  if (!current || !current->isRunning) return permanent("That session has already ended");
  const std::string base = current->run.id;
  if (current->shellPid) {
    if (auto shell = run_actions::namedProcess(*current->shellPid, dir / (base + ".shell"))) {
      switch (signalProcess(*shell, SIGHUP)) {
        case SignalOutcome::sent:
          return RetryResult::success(
              "Ended the session. Its window on the Mac stays open, showing it ended");
        case SignalOutcome::gone:
          return retryable(std::string("Couldn't end the session's shell: ") +
                           std::strerror(ESRCH));
        case SignalOutcome::refused:
          return retryable(std::string("Couldn't end the session's shell: ") +
                           std::strerror(EPERM));
      }
    }
  }
  if (!current->pid) return retryable("Its terminal window is still opening. Try again");
  if (run_actions::signalDescendants(*current, dir, SIGHUP) == 0) {
    return permanent("Nothing is running under it any more");
  }
  return RetryResult::success("Ended the session");
}

RetryResult remove(std::string_view id, const std::filesystem::path& dir) {
  auto current = run_actions::currentState(id, dir);
  if (!current) return permanent("That session isn't on the Mac any more");
  if (current->isRunning) return permanent("End the session first");
  const std::string prefix = std::string(id) + ".";
  std::vector<std::string> names;
  for (std::string& name : folderNames(dir)) {
    if (name.rfind(prefix, 0) == 0) names.push_back(std::move(name));
  }
  std::error_code error;
  auto isRecord = [](const std::string& name) {
    return name.size() >= 5 && name.compare(name.size() - 5, 5, ".json") == 0;
  };
  std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) {
    if (isRecord(a) != isRecord(b)) return !isRecord(a);
    return a < b;
  });
  std::vector<std::string> failed;
  for (const auto& name : names) {
    std::filesystem::remove(dir / name, error);
    if (error) failed.push_back(name);
  }
  if (!failed.empty()) {
    std::string joined;
    for (const auto& name : failed) joined += (joined.empty() ? "" : ", ") + name;
    return retryable("Couldn't remove " + joined);
  }
  return RetryResult::success("Removed the session and its recorded output");
}

}  // namespace nimbrel::CommandRuns
