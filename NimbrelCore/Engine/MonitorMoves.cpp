// The monitor's chat-move operations: queueing, undoing and cancelling moves, running the due
// ones, and closing and reopening desktop-app instances so that asked-for moves can run.

#include <algorithm>

#include "NimbrelCore/Desktop/ClaudeProcesses.hpp"
#include "NimbrelCore/Engine/Monitor.hpp"

namespace nimbrel {

std::optional<PendingMove> Monitor::requestMove(const std::string& sessionId,
                                                const std::string& title, const ChatLocation& from,
                                                const ChatLocation& to) {
  auto move = moves_.add(sessionId, title, from, to, std::nullopt, Date{queue_->clock().now()});
  signal(true);
  return move;
}

std::optional<PendingMove> Monitor::undoMove(const std::string& id) {
  auto move = moves_.undo(id, Date{queue_->clock().now()});
  signal(true);
  return move;
}

bool Monitor::cancelMove(const std::string& id) {
  bool cancelled = moves_.cancel(id);
  signal(true);
  return cancelled;
}

// Unlike the edits, this collects every running profile, because a move touches two of them, and
// also the sessions that have a live runner. The store gets both sets and decides which moves are
// due.
std::vector<PendingMove> Monitor::runDueMoves(
    const std::vector<ClaudeProcesses::Instance>& instances, const std::vector<Runner>& runners,
    Date now, const std::optional<std::set<std::string>>& only) {
  if (moves_.pending().empty()) return {};
  std::set<std::string> running;
  for (const auto& profile : profiles_) {
    if (ClaudeProcesses::pid(profile, instances)) running.insert(profile.id);
  }
  std::set<std::string> live;
  for (const auto& runner : runners) live.insert(runner.sessionId);
  auto finished = moves_.runDue(profiles_, running, live, only, now);
  for (const auto& move : finished) {
    // Only a completed move assigns the chat to its destination profile. A move that finished with
    // another status is still reported below, but leaves the attribution alone.
    if (move.status == PendingMove::Status::done) {
      attribution_.record(move.sessionId, move.to.profileId);
    }
    if (onEvent) onEvent(NimbrelEvent{NimbrelEvent::Moved{move}});
  }
  // Saved once after the loop, so a batch of several moves writes once and an empty batch not at
  // all.
  if (!finished.empty()) (void)attribution_.save();
  return finished;
}

Monitor::MoveRestart Monitor::restartAndRunMoves(const std::set<std::string>& only) {
  return restartAndRunMoves(only, RestartEnvironment{});
}

Monitor::MoveRestart Monitor::restartAndRunMoves(const std::set<std::string>& only,
                                                 const RestartEnvironment& environment) {
  auto [requestedMoves, profiles] = sync([&](Monitor& self) {
    std::vector<PendingMove> asked;
    for (auto& move : self.moves_.pending()) {
      if (only.count(move.id)) asked.push_back(std::move(move));
    }
    return std::pair(std::move(asked), self.profiles_);
  });
  // A plain reference gives the lambda below an ordinary name to capture rather than a structured
  // binding, which some compilers refuse.
  const std::vector<PendingMove>& requested = requestedMoves;
  if (requested.empty()) return {};

  // Tells whether a profile is an end of an asked move. For a move from A to B, A counts only when
  // destinationsOnly is false, while B counts either way.
  auto involved = [&](const Profile& profile, bool destinationsOnly) {
    return std::any_of(requested.begin(), requested.end(), [&](const PendingMove& move) {
      return move.to.profileId == profile.id ||
             (!destinationsOnly && move.from.profileId == profile.id);
    });
  };
  // Both ends are asked to quit, source as well as destination.
  std::vector<Profile> affected;
  for (const auto& profile : profiles) {
    if (involved(profile, false)) affected.push_back(profile);
  }
  auto quitResult = WindowControl::quit(affected, environment.quitTimeout, environment.quit);

  MoveRestart result;
  result.stuck = quitResult.stuck;
  // Instances and runners are read after the quit, so the run sees what is open now. Passing the
  // asked ids on keeps other pending moves out of this run, and asked moves that remain pending
  // come back as waiting.
  std::tie(result.finished, result.waiting) = sync([&](Monitor& self) {
    auto instances = environment.quit.list ? environment.quit.list() : ClaudeProcesses::list();
    auto finished =
        self.runDueMoves(instances, Runners::list(), Date{self.queue_->clock().now()}, only);
    std::vector<PendingMove> waiting;
    for (auto& move : self.moves_.pending()) {
      if (only.count(move.id)) waiting.push_back(std::move(move));
    }
    return std::pair(std::move(finished), std::move(waiting));
  });

  // Reopens what was quit and also every destination, even one that was not quit. For a move from
  // A to B where only A quit, A starts for the first reason and B for the second. Walking the
  // profile list rather than the two groups starts a profile once even when both reasons apply.
  for (const auto& profile : profiles) {
    const bool wasQuit = std::any_of(quitResult.quit.begin(), quitResult.quit.end(),
                                     [&](const Profile& quit) { return quit.id == profile.id; });
    if (wasQuit || involved(profile, true)) {
      (void)DesktopLink::ensureRunning(profile, environment.startTimeout, environment.link);
    }
  }
  // Raised last, after the start attempts, so the signal follows both the moves and the reopening.
  signal(true);
  return result;
}

}  // namespace nimbrel
