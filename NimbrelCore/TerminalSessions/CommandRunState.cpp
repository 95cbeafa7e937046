// Reading a run's state back from its files, listing runs and pruning old files.

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

#include "NimbrelCore/TerminalSessions/CommandRuns.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "Platform/OutsideFile.hpp"
#include "Platform/Processes.hpp"
#include "Platform/Unicode.hpp"

namespace nimbrel::CommandRuns {

NIMBREL_JSON_DEFINE(Run)

namespace run_files {

// The wrapper's files are one short line; the record is small too.
constexpr std::uint64_t kSmallFileLimit = 64 * 1024;

std::optional<std::int32_t> parseInt32(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> splitAtBlanks(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t at = 0;
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (at < text.size()) {
    while (at < text.size() && blank(text[at])) ++at;
    const std::size_t start = at;
    while (at < text.size() && !blank(text[at])) ++at;
    if (at > start) pieces.push_back(text.substr(start, at - start));
  }
  return pieces;
}

// Sized by the file itself: `all` reads four of these per run on every poll.
std::optional<std::string> readText(const std::filesystem::path& file) {
  auto opened = OutsideFile::open(file);
  if (!opened) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(opened->info().st_size);
  if (size > kSmallFileLimit) return std::nullopt;
  // One byte more than the file had, to notice that it grew meanwhile.
  std::string text(static_cast<std::size_t>(size) + 1, '\0');
  std::size_t filled = 0;
  while (filled < text.size()) {
    const ssize_t got = opened->readAt(text.data() + filled, text.size() - filled, filled);
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled > size) return std::nullopt;
  text.resize(filled);
  if (!unicode::isValidUtf8(text)) return std::nullopt;
  return text;
}

// "<device> <pid>": the device only when it is one, the process id only when it is a number.
struct NamedProcess {
  std::optional<std::string> device;
  std::optional<std::int32_t> pid;
};
NamedProcess readNamedProcess(const std::filesystem::path& file) {
  NamedProcess named;
  auto text = readText(file);
  if (!text) return named;
  const auto pieces = splitAtBlanks(*text);
  if (pieces.size() < 2) return named;
  if (pieces[0].rfind("/dev/", 0) == 0) named.device = std::string(pieces[0]);
  named.pid = parseInt32(pieces[1]);
  return named;
}

}  // namespace run_files

Date State::lastActivityAt() const {
  Date latest = run.startedAt;
  if (outputAt) latest = std::max(latest, *outputAt);
  if (endedAt) latest = std::max(latest, *endedAt);
  return latest;
}

std::vector<std::string> folderNames(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code error;
  std::filesystem::directory_iterator entries(dir, error);
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    names.push_back(entries->path().filename().string());
  }
  return names;
}

bool isId(std::string_view id) {
  return id.rfind(idPrefix, 0) == 0 && id.find('/') == std::string_view::npos;
}

std::optional<Date> mtime(const std::filesystem::path& file) {
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) return std::nullopt;
  return Date{static_cast<double>(info.st_mtim.tv_sec) +
              static_cast<double>(info.st_mtim.tv_nsec) / 1e9};
}

bool isAlive(std::int32_t pid, std::optional<Date> namedAt) {
  if (pid < 1) return false;
  auto process = readProcess(pid);
  if (!process || process->hasExited()) return false;
  return !namedAt || process->startedAt <= namedAt->seconds + identitySlackSeconds;
}

std::optional<State> state(std::string_view id, const std::filesystem::path& dir, Date now,
                           const Liveness& alive) {
  if (!isId(id)) return std::nullopt;
  const std::string base = std::string(id);
  auto recordText = run_files::readText(dir / (base + ".json"));
  if (!recordText) return std::nullopt;
  auto record = json::decode<Run>(*recordText);
  if (!record) return std::nullopt;

  State state;
  state.run = std::move(*record);
  state.outputAt = mtime(dir / (base + ".log"));
  const auto wrapper = run_files::readNamedProcess(dir / (base + ".tty"));
  state.tty = wrapper.device;
  state.pid = wrapper.pid;
  const auto inner = run_files::readNamedProcess(dir / (base + ".shell"));
  state.shellTTY = inner.device;
  state.shellPid = inner.pid;

  const auto exitFile = dir / (base + ".exit");
  if (auto exitText = run_files::readText(exitFile)) {
    state.exitStatus = run_files::parseInt32(unicode::trimmed(*exitText)).value_or(-1);
    state.endedAt = mtime(exitFile);
  } else if (!state.pid) {
    state.isRunning = now - state.run.startedAt < openingSeconds;
    if (!state.isRunning) state.endedAt = state.run.startedAt;
  } else {
    state.isRunning = alive(*state.pid, mtime(dir / (base + ".tty")));
    if (!state.isRunning) state.endedAt = state.outputAt.value_or(state.run.startedAt);
  }
  return state;
}

std::vector<State> all(const std::filesystem::path& dir, Date now, double window,
                       const Liveness& alive) {
  std::vector<State> states;
  for (const std::string& name : folderNames(dir)) {
    if (name.rfind(idPrefix, 0) != 0 || name.size() < 5 ||
        name.compare(name.size() - 5, 5, ".json") != 0) {
      continue;
    }
    auto found = state(std::string_view(name).substr(0, name.size() - 5), dir, now, alive);
    if (!found) continue;
    if (found->isRunning || now - found->lastActivityAt() < window) {
      states.push_back(std::move(*found));
    }
  }
  std::stable_sort(states.begin(), states.end(), [](const State& a, const State& b) {
    return a.lastActivityAt() > b.lastActivityAt();
  });
  return states;
}

void prune(const std::filesystem::path& dir, Date now) {
  std::error_code error;
  for (const std::string& name : folderNames(dir)) {
    if (name.rfind(idPrefix, 0) != 0) continue;
    const Date modified = mtime(dir / name).value_or(now);
    if (now - modified > keep) std::filesystem::remove(dir / name, error);
  }
}

}  // namespace nimbrel::CommandRuns
