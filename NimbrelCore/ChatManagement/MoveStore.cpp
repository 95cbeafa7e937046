#include "NimbrelCore/ChatManagement/MoveStore.hpp"

#include <algorithm>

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

MoveStore::MoveStore(fs::path url, MoverRoots roots)
    : url_(std::move(url)), roots_(std::move(roots)) {}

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
  auto [added, saved] = update([&](std::vector<PendingMove>& moves) -> std::optional<PendingMove> {
    for (const auto& move : moves) {
      if (move.sessionId == sessionId && move.status == PendingMove::Status::pending) {
        return std::nullopt;
      }
    }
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
  if (!saved) return std::nullopt;
  return added;
}

bool MoveStore::cancel(const std::string& id) {
  auto [removed, saved] = update([&](std::vector<PendingMove>& moves) {
    return std::erase_if(moves, [&](const PendingMove& move) {
             return move.id == id && move.status == PendingMove::Status::pending;
           }) > 0;
  });
  return removed && saved;
}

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
  std::vector<PendingMove> ran;
  (void)updateList([&](std::vector<PendingMove>& moves) {
    for (auto& move : moves) {
      if (move.status != PendingMove::Status::pending) continue;
      if (only && only->count(move.id) == 0) continue;
      if (running.count(move.from.profileId) > 0 || running.count(move.to.profileId) > 0) continue;
      if (liveSessions.count(move.sessionId) > 0) continue;
      auto result =
          SessionMover::execute(move.sessionId, move.from, move.to, profiles, roots_, now);
      if (auto* outcome = std::get_if<SessionMover::Outcome>(&result)) {
        move.status = PendingMove::Status::done;
        move.backupDir = outcome->backupDir.string();
        move.note = outcome->newCwd
                        ? std::optional<std::string>("folder moved to " + *outcome->newCwd)
                        : std::nullopt;
        if (move.undoOf) {
          for (auto& original : moves) {
            if (original.id == *move.undoOf) {
              original.status = PendingMove::Status::undone;
              break;
            }
          }
        }
      } else {
        const auto& error = std::get<MoveError>(result);
        move.status = error.conflict ? PendingMove::Status::conflict : PendingMove::Status::failed;
        move.note = error.description;
        move.backupDir = error.backupDir;
      }
      move.finishedAt = now;
      ran.push_back(move);
    }
  });
  return ran;
}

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
