// The monitor's chat-edit operations: queueing and cancelling edits, running the due ones, and
// closing and reopening desktop-app instances so that asked-for edits can run.

#include <algorithm>

#include "NimbrelCore/Desktop/ClaudeProcesses.hpp"
#include "NimbrelCore/Engine/Monitor.hpp"

namespace nimbrel {

// The signal is raised whatever the store answered, so a refused edit causes one too.
ChatEditStore::AddResult Monitor::requestEdit(const ChatEdit& edit) {
  auto result = edits_.add(edit);
  signal(true);
  return result;
}

std::optional<ChatEdit> Monitor::cancelEdit(const std::string& id) {
  auto cancelled = edits_.cancel(id);
  signal(true);
  return cancelled;
}

// Hands the store the profiles whose app is running and reports each finished edit as an event.
// With edits pending for A and B while A and C run, the set is just A: C has no edit, so its
// process is never looked up.
std::vector<ChatEdit> Monitor::runDueEdits(const std::vector<ClaudeProcesses::Instance>& instances,
                                           Date now) {
  const auto pending = edits_.pending();
  if (pending.empty()) return {};
  std::set<std::string> running;
  for (const auto& profile : profiles_) {
    const bool hasEdit = std::any_of(pending.begin(), pending.end(), [&](const ChatEdit& edit) {
      return edit.profileId == profile.id;
    });
    if (hasEdit && ClaudeProcesses::pid(profile, instances)) running.insert(profile.id);
  }
  auto finished = edits_.runDue(profiles_, running, std::nullopt, now);
  for (const auto& edit : finished) {
    if (onEvent) onEvent(NimbrelEvent{NimbrelEvent::Edited{edit}});
  }
  return finished;
}

Monitor::EditRestart Monitor::restartAndRunEdits(const std::set<std::string>& only) {
  return restartAndRunEdits(only, RestartEnvironment{});
}

// Works in three steps: copy the asked edits and profiles inside sync, quit the affected apps
// outside it so that the wait does not happen within a sync call, then enter sync again to run
// what is due.
Monitor::EditRestart Monitor::restartAndRunEdits(const std::set<std::string>& only,
                                                 const RestartEnvironment& environment) {
  auto [requestedEdits, profiles] = sync([&](Monitor& self) {
    std::vector<ChatEdit> asked;
    for (auto& edit : self.edits_.pending()) {
      if (only.count(edit.id)) asked.push_back(std::move(edit));
    }
    return std::pair(std::move(asked), self.profiles_);
  });
  const std::vector<ChatEdit>& requested = requestedEdits;
  // Ids that match no pending edit end here, before any app is closed.
  if (requested.empty()) return {};

  std::vector<Profile> affected;
  for (const auto& profile : profiles) {
    if (std::any_of(requested.begin(), requested.end(),
                    [&](const ChatEdit& edit) { return edit.profileId == profile.id; })) {
      affected.push_back(profile);
    }
  }
  auto quitResult = WindowControl::quit(affected, environment.quitTimeout, environment.quit);

  EditRestart result;
  result.stuck = quitResult.stuck;
  std::tie(result.finished, result.waiting) = sync([&](Monitor& self) {
    // Listed afresh after the quit, since an earlier list would still show the closed apps as
    // running.
    auto instances = environment.quit.list ? environment.quit.list() : ClaudeProcesses::list();
    auto finished = self.runDueEdits(instances, Date{self.queue_->clock().now()});
    std::vector<ChatEdit> waiting;
    // Of the asked edits, those still pending are returned as waiting: asked for a and b, with
    // only a finished, this gives b. The finished list is not narrowed to the asked ids.
    for (auto& edit : self.edits_.pending()) {
      if (only.count(edit.id)) waiting.push_back(std::move(edit));
    }
    return std::pair(std::move(finished), std::move(waiting));
  });

  // Reopens just the apps that did quit; a failed start does not change the result.
  for (const auto& profile : quitResult.quit) {
    (void)DesktopLink::ensureRunning(profile, environment.startTimeout, environment.link);
  }
  signal(true);
  return result;
}

}  // namespace nimbrel
