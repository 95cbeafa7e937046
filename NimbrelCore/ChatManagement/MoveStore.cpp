/*
 * Queues chat moves in a shared file and runs them once their profiles and chats are free. `add`,
 * `cancel` and `runDue` change the list through `updateList`, so their checks and edits happen
 * within one locked update. `runDue` works in two passes: it first settles pending moves that
 * already have a plan on disk, then executes the other eligible ones one at a time. A move's id
 * links its queue entry, its plan and any later undo, so it must stay the same throughout.
 */
#include "NimbrelCore/ChatManagement/MoveStore.hpp"

#include <algorithm>

#include "NimbrelCore/ChatManagement/MovePlan.hpp"
#include "NimbrelCore/ChatManagement/PlanPlaces.hpp"
#include "NimbrelCore/ChatManagement/QueueFile.hpp"
#include "NimbrelCore/ChatManagement/SessionMover.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/FileLock.hpp"
#include "Platform/OutsideFile.hpp"
#include "Platform/SecureRandom.hpp"
#include "Platform/SetAside.hpp"

namespace nimbrel {

NIMBREL_JSON_DEFINE(MoveStore::File)

namespace fs = std::filesystem;

MoveStore::MoveStore(fs::path url, MoverRoots roots, const MoveFileOps& ops)
    : url_(std::move(url)), roots_(std::move(roots)), ops_(&ops) {}

namespace move_store_detail {

std::optional<std::string> folderNote(const std::optional<std::string>& newCwd) {
  return newCwd ? std::optional<std::string>("folder moved to " + *newCwd) : std::nullopt;
}

// The folder that holds a location's scratch workspaces, named through links as the mover
// names it.
fs::path scratchParent(const Profile& profile, const ChatLocation& at) {
  // `weakly_canonical` accepts a path whose last parts don't exist yet. If resolving fails, the
  // path is only tidied as text, with links left in.
  std::error_code error;
  const fs::path data = profile.dataDir.filePath();
  fs::path resolved = fs::weakly_canonical(data, error);
  if (error) resolved = data.lexically_normal();
  return resolved / "scratch-workspaces" / at.accountUuid / at.orgUuid;
}

// When B, queued with `undoOf` A, is done, A turns from done to undone, so `undo` no longer
// accepts A. If A has already been dropped from the list, only B changes.
void markDone(PendingMove& move, std::vector<PendingMove>& moves) {
  move.status = PendingMove::Status::done;
  if (!move.undoOf) return;
  for (auto& original : moves) {
    if (original.id == *move.undoOf) {
      original.status = PendingMove::Status::undone;
      break;
    }
  }
}

}  // namespace move_store_detail

using namespace move_store_detail;

// True means the entry was settled, whether well or badly: its status is then no longer pending,
// so the run that follows won't execute it. False leaves the entry untouched.
bool MoveStore::settleInterrupted(PendingMove& move, std::vector<PendingMove>& moves,
                                  const std::vector<Profile>& profiles, Date now) {
  auto profileOf = [&](const ChatLocation& at) -> const Profile* {
    auto found = std::find_if(profiles.begin(), profiles.end(),
                              [&](const Profile& p) { return p.id == at.profileId; });
    return found == profiles.end() ? nullptr : &*found;
  };
  const Profile* src = profileOf(move.from);
  const Profile* dst = profileOf(move.to);
  if (src == nullptr || dst == nullptr) return false;  // the run itself says so
  // `runDue` passes the same `move.id` to the mover, and a plan is accepted only if it carries
  // that id and this chat's.
  auto found = move_plan::find(roots_.backups, move.id, move.sessionId);
  if (!found) return false;
  auto& [plan, backup] = *found;
  // The allowed places are worked out from the queue entry, the profiles and the roots, not from
  // the plan's steps, so a plan can't widen its own limits.
  const plan_places::MovePlaces places{move.sessionId,
                                       SessionMover::locationFolder(*src, move.from),
                                       SessionMover::locationFolder(*dst, move.to),
                                       scratchParent(*src, move.from),
                                       scratchParent(*dst, move.to),
                                       roots_.projects,
                                       backup};
  auto settled = move_plan::settle(
      plan, backup, [&](const MoveStep& step) { return plan_places::strayInMove(step, places); },
      *ops_);
  move.backupDir = backup.string();
  move.finishedAt = now;
  // Failed is the starting assumption. `markDone` replaces it for the two good results, so this
  // line has to come before the switch.
  move.status = PendingMove::Status::failed;
  switch (settled.kind) {
    case move_plan::Settled::Kind::finished:
    case move_plan::Settled::Kind::completed: {
      markDone(move, moves);
      auto note = folderNote(plan.newCwd);
      // A completed plan with a new folder /x gives "completed after an interruption; folder moved
      // to /x". A finished one with no new folder gets no note.
      if (settled.kind == move_plan::Settled::Kind::completed) {
        note = "completed after an interruption" + (note ? "; " + *note : std::string());
      }
      move.note = note;
      break;
    }
    case move_plan::Settled::Kind::rolledBack:
      move.note = "interrupted, and rolled back from its backup";
      break;
    case move_plan::Settled::Kind::rollBackIncomplete:
      move.note = "interrupted, and rolling it back was incomplete: " + settled.detail +
                  " \u2014 backup at " + backup.string();
      break;
    case move_plan::Settled::Kind::strayed:
      move.note = "its plan names a place outside the move (" + settled.detail +
                  "), so it was set aside and not followed \u2014 backup at " + backup.string();
      break;
  }
  return true;
}

// Whatever is not pending counts as finished here, including failed and conflicting moves. With
// 203 finished and 5 pending, the 3 oldest finished ones are dropped and the pending ones stay.
bool MoveStore::updateList(const std::function<void(std::vector<PendingMove>&)>& change) {
  return queue_file::update(
      url_, &File::moves, kFinishedKept,
      [](const PendingMove& move) { return move.status != PendingMove::Status::pending; }, change);
}

std::vector<PendingMove> MoveStore::all() const {
  return queue_file::read(url_, &File::moves);
}

std::vector<PendingMove> MoveStore::pending() const {
  auto moves = queue_file::read(url_, &File::moves);
  std::erase_if(
      moves, [](const PendingMove& move) { return move.status != PendingMove::Status::pending; });
  return moves;
}

std::optional<PendingMove> MoveStore::add(const std::string& sessionId, const std::string& title,
                                          const ChatLocation& from, const ChatLocation& to,
                                          std::optional<std::string> undoOf, Date now) {
  // The search for a pending move and the append share one locked update, so two processes can't
  // both queue the same chat. Earlier moves that are no longer pending don't block a new one.
  auto [added, saved] = update([&](std::vector<PendingMove>& moves) -> std::optional<PendingMove> {
    for (const auto& move : moves) {
      if (move.sessionId == sessionId && move.status == PendingMove::Status::pending) {
        return std::nullopt;
      }
    }
    // Filled by position, so the values must keep the order of the fields in PendingMove. The
    // three empty ones are set when the move is settled or run.
    PendingMove move{PendingMove::makeId(now, randomUuidOrAbort()),
                     sessionId,
                     title,
                     from,
                     to,
                     now,
                     PendingMove::Status::pending,
                     std::nullopt,
                     std::nullopt,
                     std::nullopt,
                     std::move(undoOf)};
    moves.push_back(move);
    return move;
  });
  // The entry was built but never reached the file, so the caller must not be told it is queued.
  if (!saved) return std::nullopt;
  return added;
}

bool MoveStore::cancel(const std::string& id) {
  // The status is checked again under the lock, so a move that has run since the caller listed it
  // is kept and the result is false.
  auto [removed, saved] = update([&](std::vector<PendingMove>& moves) {
    return std::erase_if(moves, [&](const PendingMove& move) {
             return move.id == id && move.status == PendingMove::Status::pending;
           }) > 0;
  });
  return removed && saved;
}

// Swaps the two locations and queues that as a new move. The lookup takes no lock, but `add` does,
// and it refuses while the chat has a pending move, so asking twice queues one undo. A finished
// undo can be undone in turn.
std::optional<PendingMove> MoveStore::undo(const std::string& moveId, Date now) {
  for (const auto& move : queue_file::read(url_, &File::moves)) {
    if (move.id == moveId && move.status == PendingMove::Status::done) {
      return add(move.sessionId, move.title, move.to, move.from, move.id, now);
    }
  }
  return std::nullopt;
}

std::vector<PendingMove> MoveStore::runDue(const std::vector<Profile>& profiles,
                                           const std::set<std::string>& running,
                                           const std::set<std::string>& liveSessions,
                                           const std::optional<std::set<std::string>>& only,
                                           Date now) {
  // Both profiles must be closed, not just the source, since a move changes files on both sides.
  // Both passes below use this test.
  auto mayRun = [&](const PendingMove& move) {
    return move.status == PendingMove::Status::pending && running.count(move.from.profileId) == 0 &&
           running.count(move.to.profileId) == 0 && liveSessions.count(move.sessionId) == 0;
  };
  std::vector<PendingMove> ran;
  // Moves an earlier run left midway are settled before any new one starts.
  (void)updateList([&](std::vector<PendingMove>& moves) {
    for (auto& move : moves) {
      // `mayRun` comes first so that no plan is touched while a profile or the chat is in use.
      // `only` plays no part here, so an interrupted move is settled even when the caller asked
      // for others.
      if (mayRun(move) && settleInterrupted(move, moves, profiles, now)) ran.push_back(move);
    }
  });
  // One move per locked read-modify-write, so the file is saved after each.
  queue_file::runEach<PendingMove>(
      [this](const auto& change) { return updateList(change); },
      [&](const PendingMove& move) { return mayRun(move) && (!only || only->count(move.id) > 0); },
      [&](PendingMove& move, std::vector<PendingMove>& moves) {
        // Passing `move.id` is what lets a later run match the plan to this entry if the process
        // is killed midway.
        auto result = SessionMover::execute(move.sessionId, move.from, move.to, profiles, roots_,
                                            now, *ops_, move.id);
        if (auto* outcome = std::get_if<SessionMover::Outcome>(&result)) {
          markDone(move, moves);
          move.backupDir = outcome->backupDir.string();
          move.note = folderNote(outcome->newCwd);
        } else {
          const auto& error = std::get<MoveError>(result);
          // Neither status is pending, so a move that failed or met a conflict is not tried again
          // by itself; it has to be queued anew.
          move.status =
              error.conflict ? PendingMove::Status::conflict : PendingMove::Status::failed;
          move.note = error.description;
          move.backupDir = error.backupDir;
        }
        move.finishedAt = now;
        // The copy is taken last so that it carries the final status, note, backup folder and
        // time.
        ran.push_back(move);
      });
  return ran;
}

// For a chat "Notes" going from profile Work to Home, the text ends "it runs once Work and Home
// are closed"; within Work alone it ends "it runs once Work is closed".
std::string waitingMessage(const PendingMove& move) {
  std::string text = "\u201C" + move.title +
                     "\u201D is still waiting to move \u2014 it runs once " + move.from.profileName;
  // Two profiles may share a name; both windows must close all the same.
  const bool same = move.from.profileId == move.to.profileId;
  if (!same) text += " and " + move.to.profileName;
  text += same ? " is closed" : " are closed";
  return text;
}

}  // namespace nimbrel
