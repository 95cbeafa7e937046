#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "NimbrelCore/ChatManagement/MoveFileOps.hpp"
#include "NimbrelProtocol/Json/Json.hpp"

namespace nimbrel {

// One change a move or a delete makes, with what takes it back.
struct MoveStep {
  enum class Kind {
    moveFolder,    // the file or folder `from` goes to `path`; undone by moving it back
    writeRecord,   // a file is created at `path` (the chat's record, a delete's manifest);
                   // undone by removing it
    writeIndex,    // a small file at `path` (an archived list, a tombstone) is replaced; undone
                   // from `saved` (or removed when there was none)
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

// plan.json in a move's or a delete's backup folder: written whole before the operation's first
// change and marked finished after its last, so one that was killed midway is found by the next
// run of its queue and rolled back (or completed, when every step was done).
struct MovePlan {
  enum class State { running, finished, rolledBack };
  std::string moveId;  // the queued move's id; for a delete, the chat edit's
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
// True when the disk shows every step made: each item at its new place and gone from its old
// one, each file created there and each record removed gone. A replaced file's bytes don't
// tell; the steps around it do.
bool complete(const MovePlan& plan);

// The first path of a step that lies outside the places its operation names; nothing when the
// step stays inside them.
using StrayPath = std::function<std::optional<std::string>(const MoveStep&)>;

// How the plan of an operation an earlier run left was settled.
struct Settled {
  enum class Kind {
    finished,            // it had finished, and the disk agrees
    completed,           // every step was made: now marked finished
    rolledBack,          // taken back (now or by an earlier run)
    rollBackIncomplete,  // some steps couldn't be taken back: `detail` says why
    strayed,             // a step names another place (`detail`): set aside, nothing done
  };
  Kind kind = Kind::finished;
  std::string detail;
};
// Settles the plan found in `backup`. Every step is checked with `stray` first: a plan naming
// any other place is not acted on at all but set aside. "finished" is believed only when the
// disk agrees; a plan whose steps were all made is marked finished; any other is rolled back,
// as far as the disk shows its steps were made.
Settled settle(MovePlan& plan, const std::filesystem::path& backup, const StrayPath& stray,
               const MoveFileOps& ops);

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
