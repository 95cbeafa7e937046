#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "NimbrelCore/ChatManagement/MoveFileOps.hpp"
#include "NimbrelProtocol/Json/Json.hpp"

namespace nimbrel {

// One change a move makes, with what takes it back.
struct MoveStep {
  enum class Kind {
    moveFolder,    // `from` goes to `path`; undone by moving it back
    writeRecord,   // the chat's record is created at `path`; undone by removing it
    writeIndex,    // an archived list at `path` is rewritten; undone from `saved` (or removed)
    removeRecord,  // the chat's record at `path` is removed; undone by copying `saved` back
  };
  Kind kind = Kind::moveFolder;
  std::string path;
  std::optional<std::string> from;
  std::optional<std::string> saved;

  template <class V>
  void fields(V& v) {
    v("kind", kind);
    v("path", path);
    v("from", from);
    v("saved", saved);
  }
  bool operator==(const MoveStep&) const = default;
};
NIMBREL_JSON(MoveStep)

// plan.json in a move's backup folder: written whole before the move's first change and
// marked finished after its last, so a move that was killed midway is found by the next run
// of due moves and rolled back (or completed, when every step was done).
struct MovePlan {
  enum class State { running, finished, rolledBack };
  std::string moveId;
  std::string sessionId;
  State state = State::running;
  std::optional<std::string> newCwd;
  std::vector<MoveStep> steps;  // in the order they are made

  template <class V>
  void fields(V& v) {
    v("moveId", moveId);
    v("sessionId", sessionId);
    v("state", state);
    v("newCwd", newCwd);
    v("steps", steps);
  }
  bool operator==(const MovePlan&) const = default;

  static constexpr const char* fileName = "plan.json";
};
NIMBREL_JSON(MovePlan)

namespace move_plan {

// Writes the plan into the backup folder atomically.
Status save(const MovePlan& plan, const std::filesystem::path& backup, const MoveFileOps& ops);
// The plan of the move `moveId` of the chat among the backup folders, with its folder.
std::optional<std::pair<MovePlan, std::filesystem::path>> find(const std::filesystem::path& backups,
                                                               const std::string& moveId,
                                                               const std::string& sessionId);
// Takes one step back, as far as the disk shows it was made: a step never made is left alone.
Status undo(const MoveStep& step, const MoveFileOps& ops);
// Takes every step back, last first; the failures' texts joined by "; ", empty when all went.
std::string rollBack(const std::vector<MoveStep>& steps, const MoveFileOps& ops);
// True when the last step is done, and so every step before it.
bool complete(const MovePlan& plan);

}  // namespace move_plan

}  // namespace nimbrel

namespace nimbrel::json {
template <>
struct EnumStrings<MoveStep::Kind> {
  static constexpr std::pair<MoveStep::Kind, std::string_view> cases[] = {
      {MoveStep::Kind::moveFolder, "moveFolder"},
      {MoveStep::Kind::writeRecord, "writeRecord"},
      {MoveStep::Kind::writeIndex, "writeIndex"},
      {MoveStep::Kind::removeRecord, "removeRecord"},
  };
};
template <>
struct EnumStrings<MovePlan::State> {
  static constexpr std::pair<MovePlan::State, std::string_view> cases[] = {
      {MovePlan::State::running, "running"},
      {MovePlan::State::finished, "finished"},
      {MovePlan::State::rolledBack, "rolledBack"},
  };
};
}  // namespace nimbrel::json
