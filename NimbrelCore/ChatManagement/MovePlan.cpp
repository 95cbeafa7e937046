/*
 * Keeps the written plan of a move or delete and uses it to bring an interrupted one to a definite
 * end. `find` picks the plan out of the backup folders, and `settle` then compares its steps with
 * the disk, through `complete`, and either accepts the result or calls `rollBack`, which runs
 * `undo` on the steps in reverse. The disk outranks the recorded state throughout, so a repeated
 * settlement does not depend on that state having been saved.
 */
#include "NimbrelCore/ChatManagement/MovePlan.hpp"

#include <algorithm>

#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "Platform/OutsideFile.hpp"
#include "Platform/SetAside.hpp"

namespace nimbrel {

NIMBREL_JSON_DEFINE(MoveStep)
NIMBREL_JSON_DEFINE(MovePlan)

namespace fs = std::filesystem;

namespace move_plan_detail {

constexpr std::uint64_t kPlanLimit = 1024 * 1024;
constexpr std::uint64_t kSavedLimit = 64 * 1024 * 1024;

// Looks at the entry itself without following links, so a symlink whose target is missing still
// stands. A lookup error is not thrown.
bool standing(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// A backup folder's name is the move's time, "-", the chat id and maybe "-2", "-3"...
bool namesChat(const std::string& name, const std::string& sessionId) {
  const std::string tail = "-" + sessionId;
  const auto at = name.find(tail);
  if (at == std::string::npos) return false;
  const std::string rest = name.substr(at + tail.size());
  // With id "abc", a name ending in "-abc" leaves "" and one ending in "-abc-2" leaves "-2", and
  // both match; "-abcd" leaves "d" and "-abc-" leaves "-", and neither does.
  return rest.empty() ||
         (rest.size() > 1 && rest[0] == '-' &&
          std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; }));
}

}  // namespace move_plan_detail

namespace move_plan {

using namespace move_plan_detail;

Status save(const MovePlan& plan, const fs::path& backup, const MoveFileOps& ops) {
  // Encoding comes before any file change, so a plan that can't be encoded leaves the earlier
  // plan.json as it was.
  auto text = json::encode(plan, json::Style::enginePretty());
  if (!text) return text.error();
  return replaceFile(backup / MovePlan::fileName, *text, ops);
}

std::optional<std::pair<MovePlan, fs::path>> find(const fs::path& backups,
                                                  const std::string& moveId,
                                                  const std::string& sessionId) {
  std::vector<fs::path> folders;
  std::error_code error;
  fs::directory_iterator it(backups, error);
  if (error) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    if (namesChat(it->path().filename().string(), sessionId)) folders.push_back(it->path());
  }
  std::sort(folders.begin(), folders.end());
  // Walks the names from last to first, which tries later times first. The name only narrows the
  // search: the ids inside the plan decide, and a folder whose plan can't be read or decoded is
  // passed over.
  for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
    auto bytes = readOutsideFile(*folder / MovePlan::fileName, kPlanLimit);
    if (!bytes) continue;
    auto plan = json::decode<MovePlan>(*bytes);
    if (plan && plan->moveId == moveId && plan->sessionId == sessionId) {
      return std::pair<MovePlan, fs::path>(std::move(*plan), *folder);
    }
  }
  return std::nullopt;
}

Status undo(const MoveStep& step, const MoveFileOps& ops) {
  const fs::path path(step.path);
  switch (step.kind) {
    case MoveStep::Kind::moveFolder:
      // Nothing to do when the item is not at its new place or something stands at the old one.
      // This makes a second undo harmless, and `moveNew` still refuses if the old place fills up
      // after the check.
      if (!step.from || !standing(path) || standing(*step.from)) return {};
      return ops.moveNew(path, *step.from);
    case MoveStep::Kind::writeRecord:
      return standing(path) ? ops.remove(path) : Status{};
    case MoveStep::Kind::writeIndex: {
      if (!step.saved) return standing(path) ? ops.remove(path) : Status{};  // there was none
      auto saved = readOutsideFile(*step.saved, kSavedLimit);
      if (!saved) return Error{"could not read " + *step.saved};
      if (readOutsideFile(path, kSavedLimit) == saved) return {};  // never changed
      return replaceFile(path, *saved, ops);
    }
    case MoveStep::Kind::removeRecord: {
      // A record that still stands was never removed or is already back, so it is not overwritten
      // with the saved copy.
      if (standing(path) || !step.saved) return {};
      auto saved = readOutsideFile(*step.saved, kSavedLimit);
      if (!saved) return Error{"could not read " + *step.saved};
      return replaceFile(path, *saved, ops);
    }
  }
  return {};
}

// Later steps may rest on earlier ones, hence the reverse order. A failure does not stop the loop:
// the remaining steps are still taken back, and two failures "a" and "b" come out as "a; b".
std::string rollBack(const std::vector<MoveStep>& steps, const MoveFileOps& ops) {
  std::string failures;
  for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
    if (auto undone = undo(*step, ops); !undone) {
      failures += (failures.empty() ? "" : "; ") + undone.error().message;
    }
  }
  return failures;
}

bool complete(const MovePlan& plan) {
  // `all_of` is true for an empty list, so without this check a plan with no steps would pass as
  // completed.
  if (plan.steps.empty()) return false;
  return std::all_of(plan.steps.begin(), plan.steps.end(), [](const MoveStep& step) {
    switch (step.kind) {
      case MoveStep::Kind::moveFolder:
        return standing(step.path) && step.from && !standing(*step.from);
      case MoveStep::Kind::writeRecord:
        return standing(step.path);
      case MoveStep::Kind::removeRecord:
        return !standing(step.path);
      case MoveStep::Kind::writeIndex:
        return true;
    }
    return false;
  });
}

Settled settle(MovePlan& plan, const fs::path& backup, const StrayPath& stray,
               const MoveFileOps& ops) {
  // All steps are checked before any is acted on, so a stray last step also keeps the earlier ones
  // from being undone.
  for (const auto& step : plan.steps) {
    if (auto path = stray(step)) {
      (void)setAside(backup / MovePlan::fileName);
      return {Settled::Kind::strayed, *path};
    }
  }
  // Believed only when the disk agrees; a plan claiming more than was done is taken back.
  const bool made = complete(plan);
  // A plan marked finished whose record is missing has `made` false, so it skips both returns and
  // is rolled back.
  if (plan.state == MovePlan::State::finished && made) return {Settled::Kind::finished, {}};
  if (made && plan.state == MovePlan::State::running) {
    plan.state = MovePlan::State::finished;
    (void)save(plan, backup, ops);  // unmarked, the next run sees it complete all the same
    return {Settled::Kind::completed, {}};
  }
  // A plan said to be rolled back is taken back again: each undo acts only where the disk shows
  // its step made, so the chat ends where its queue entry will say it is.
  std::string failures = rollBack(plan.steps, ops);
  // Returns before the state changes, so plan.json does not claim a rollback that only partly
  // worked.
  if (!failures.empty()) return {Settled::Kind::rollBackIncomplete, std::move(failures)};
  if (plan.state != MovePlan::State::rolledBack) {
    plan.state = MovePlan::State::rolledBack;
    (void)save(plan, backup, ops);
  }
  return {Settled::Kind::rolledBack, {}};
}

}  // namespace move_plan

}  // namespace nimbrel
