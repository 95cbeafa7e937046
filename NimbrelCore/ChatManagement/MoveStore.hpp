#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "NimbrelCore/ChatManagement/ChatLocations.hpp"
#include "NimbrelCore/ChatManagement/MoveFileOps.hpp"
#include "NimbrelProtocol/Json/Json.hpp"
#include "NimbrelProtocol/Models/PendingMove.hpp"

namespace nimbrel {

// The queue of chat moves in moves.json, shared by every process of the user. Every change is
// one read-modify-write under an exclusive flock on the file's ".lock" sibling; reads that
// change nothing take no lock. Nothing is cached.
class MoveStore {
 public:
  // The content of the moves file, oldest move first.
  struct File {
    std::vector<PendingMove> moves;
    template <class V>
    void fields(V& v) {
      v("moves", moves);
    }
    bool operator==(const File&) const = default;
  };

  // Finished moves kept in the file; the oldest beyond this are dropped.
  static constexpr std::size_t kFinishedKept = 200;

  // `ops` makes every file change of the moves it runs; it must outlive the store.
  MoveStore(std::filesystem::path url, MoverRoots roots,
            const MoveFileOps& ops = MoveFileOps::real());

  // The locked read-modify-write: `change` may edit the list; the second value tells whether
  // the changed list was saved.
  template <class F>
  auto update(F&& change) {
    using R = decltype(change(std::declval<std::vector<PendingMove>&>()));
    if constexpr (std::is_void_v<R>) {
      return updateList([&](std::vector<PendingMove>& moves) { change(moves); });
    } else {
      std::optional<R> result;
      bool saved = updateList([&](std::vector<PendingMove>& moves) { result = change(moves); });
      return std::pair<R, bool>(std::move(*result), saved);
    }
  }

  std::vector<PendingMove> pending() const;
  std::vector<PendingMove> all() const;

  // Queues a move; nothing when the chat already has a pending move or the file was not saved.
  std::optional<PendingMove> add(const std::string& sessionId, const std::string& title,
                                 const ChatLocation& from, const ChatLocation& to,
                                 std::optional<std::string> undoOf, Date now);
  // Removes the pending move with this id; true only when one was removed and the file saved.
  bool cancel(const std::string& id);
  // Queues the reverse of a done move.
  std::optional<PendingMove> undo(const std::string& moveId, Date now);
  // Runs the pending moves whose profiles are not running and whose chats are not live
  // (limited to `only` when given) and returns them with their new state, in file order. The
  // file is saved after each move. First, a move that an earlier run left unfinished (killed
  // midway: its plan in its backup is not marked finished, or the disk doesn't agree) is rolled
  // back from its backup, or completed when every step was done, and its entry says which; a
  // plan that names a place outside the move is set aside instead, and its entry says so.
  std::vector<PendingMove> runDue(const std::vector<Profile>& profiles,
                                  const std::set<std::string>& running,
                                  const std::set<std::string>& liveSessions,
                                  const std::optional<std::set<std::string>>& only, Date now);

  const std::filesystem::path& url() const { return url_; }
  const MoverRoots& roots() const { return roots_; }

 private:
  bool updateList(const std::function<void(std::vector<PendingMove>&)>& change);
  // Settles a pending move that has a plan from an earlier run; false when it has none.
  bool settleInterrupted(PendingMove& move, std::vector<PendingMove>& moves,
                         const std::vector<Profile>& profiles, Date now);

  std::filesystem::path url_;
  MoverRoots roots_;
  const MoveFileOps* ops_;
};
NIMBREL_JSON(MoveStore::File)

// The sentence shown for a move that still waits for its profiles to close.
std::string waitingMessage(const PendingMove& move);

}  // namespace nimbrel
