#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "NimbrelCore/Base/RetryError.hpp"
#include "NimbrelProtocol/Api/ChatMessage.hpp"
#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Json/Json.hpp"
#include "NimbrelProtocol/Models/SessionInfo.hpp"

namespace nimbrel {

class TerminalInjector;

// Commands and shells started from the phone, each in its own terminal window under a
// recording wrapper. Nothing is kept in memory: the run files in the commands folder are the
// whole state, read afresh by every call of every process, without a lock.
namespace CommandRuns {

inline constexpr std::string_view idPrefix = "cmd-";
// An ended run stays listed while its last activity is younger than this.
inline constexpr double window = 86400;
// A run file last modified longer ago than this is deleted by `prune`.
inline constexpr double keep = 604800;
// A running shell run quiet for this long no longer counts as working.
inline constexpr double quietAfter = 4;
// A run whose window has not yet named its terminal counts as running this long.
inline constexpr double openingSeconds = 30;
// A process counts as the one a run file named only when it started no later than this after
// the file was written; a later one got a reused process id.
inline constexpr double identitySlackSeconds = 1;

// The record of one run, `<id>.json`.
struct Run {
  std::string id;
  std::string command;  // empty for a shell session
  std::string cwd;
  Date startedAt;
  std::optional<bool> shell;

  bool isShell() const { return shell.value_or(false); }

  template <class V>
  void fields(V& v) {
    v("id", id);
    v("command", command);
    v("cwd", cwd);
    v("startedAt", startedAt);
    v("shell", shell);
  }
  bool operator==(const Run&) const = default;
};
NIMBREL_JSON(Run)

// A run's live state as its files tell it.
struct State {
  Run run;
  std::optional<std::string> tty;
  std::optional<std::int32_t> pid;
  std::optional<std::string> shellTTY;
  std::optional<std::int32_t> shellPid;
  std::optional<std::int32_t> exitStatus;
  std::optional<Date> endedAt;
  std::optional<Date> outputAt;
  bool isRunning = false;

  Date lastActivityAt() const;
  bool operator==(const State&) const = default;
};

// Whether the process with this id is still the one a run file named; `namedAt` is when that
// file was last written (absent when unknown).
using Liveness = std::function<bool(std::int32_t pid, std::optional<Date> namedAt)>;
bool isAlive(std::int32_t pid, std::optional<Date> namedAt);

struct Prepared {
  Run run;
  std::string line;
};

bool isId(std::string_view id);
// The names of the folder's entries in listing order; empty when it cannot be listed.
std::vector<std::string> folderNames(const std::filesystem::path& dir);
std::optional<Date> mtime(const std::filesystem::path& file);

// Writes the record and the wrapper of a new run and returns the line a terminal runs.
Expected<Prepared> prepare(std::string_view command, const std::string& cwd,
                           const std::filesystem::path& dir, Date now);
std::string wrapper(const Run& run, const std::filesystem::path& dir);
std::string launchLine(const Run& run, const std::filesystem::path& dir);

std::optional<State> state(std::string_view id, const std::filesystem::path& dir, Date now,
                           const Liveness& alive = isAlive);
// The runs worth listing, the latest activity first.
std::vector<State> all(const std::filesystem::path& dir, Date now,
                       double window = CommandRuns::window, const Liveness& alive = isAlive);
void prune(const std::filesystem::path& dir, Date now);

std::string title(const Run& run);
std::string clip(std::string_view text, std::size_t count);
SessionInfo info(const State& state, const std::string& accountUuid, const std::string& profileId);
bool isWorking(const SessionInfo& chat, Date now);

RetryResult type(const std::string& text, std::string_view id, const std::filesystem::path& dir,
                 const TerminalInjector& injector);
RetryResult interrupt(std::string_view id, const std::filesystem::path& dir);
RetryResult end(std::string_view id, const std::filesystem::path& dir);
RetryResult remove(std::string_view id, const std::filesystem::path& dir);
// The foreground process group of the terminal that this process has.
std::optional<std::int32_t> foregroundGroup(std::int32_t pid);

// The run's output: the last 64 KiB of its recording, made readable.
std::string output(std::string_view id, const std::filesystem::path& dir);
// Captured terminal output without escape sequences, overwritten pieces and redraw noise.
std::string clean(std::string_view text);
bool isPromptMark(std::string_view text);
std::string fenced(std::string_view text);
std::vector<ChatMessage> messages(const State& state, const std::string& output);
std::optional<std::vector<ChatMessage>> messages(std::string_view id,
                                                 const std::filesystem::path& dir);

}  // namespace CommandRuns

}  // namespace nimbrel
