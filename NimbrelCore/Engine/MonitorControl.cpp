/*
 * Feeds outside requests into the monitor and answers lookups from its state. Settings changes and
 * hooks are handed to perform as closures that own their arguments, so the caller returns without
 * a result and a settings change reports through its callback. The desktop profile list is fetched
 * through sync, which hands the value straight back. A login read runs on its own detached thread
 * instead and raises a signal once it has a status, while the transcript questions go directly to
 * the scanner.
 */
#include <thread>

#include "NimbrelCore/Base/ConfigFile.hpp"
#include "NimbrelCore/Engine/Monitor.hpp"
#include "NimbrelCore/Base/Paths.hpp"

// What drives a monitor from outside: settings changes, lifecycle hooks, login reads and the
// questions a host asks about profiles and transcripts.
namespace nimbrel {

namespace {

// Decides which signals replace the stored one for their session. The kinds answering false still
// schedule a signal in hook, but leave the stored one as it was.
bool isKeptHook(HookSignal::Kind kind) {
  switch (kind) {
    case HookSignal::Kind::userPromptSubmit:
    case HookSignal::Kind::stop:
    case HookSignal::Kind::stopFailure:
    case HookSignal::Kind::sessionStart:
    case HookSignal::Kind::sessionEnd:
      return true;
    case HookSignal::Kind::subagentStop:
    case HookSignal::Kind::notification:
    case HookSignal::Kind::other:
      return false;
  }
  return false;
}

}  // namespace

std::string_view Monitor::message(ConfigError error) {
  switch (error) {
    case ConfigError::unreadable:
      return ConfigFile::unreadableSentence;
  }
  return ConfigFile::unreadableSentence;
}

void Monitor::updateConfig(ConfigChange change, ConfigDone done) {
  perform([change = std::move(change), done = std::move(done)](Monitor& self) {
    self.applyConfigChange(change, done);
  });
}

// The file is written first: when that fails, the settings in memory, the recorded file time and
// the schedule stay as they were and no poll runs.
void Monitor::applyConfigChange(const ConfigChange& change, const ConfigDone& done) {
  const std::filesystem::path file = Paths::config();
  auto saved = ConfigFile::update(file, change, config());
  if (!saved) {
    if (!done) return;
    if (ConfigFile::isUnreadable(saved.error())) {
      done(ConfigError::unreadable);
    } else {
      done(saved.error());
    }
    return;
  }
  {
    // The lock covers just the assignment, so the callback and the poll below run without this
    // guard held.
    std::lock_guard guard(configLock_);
    config_ = *saved;
  }
  configMtime_ = mtime(file);
  profilesAt_ = Date::distantPast();
  rescheduleIfNeeded();
  if (done) done(*saved);
  poll();
}

void Monitor::setRetryMode(RetryMode mode, const std::string& profileId) {
  updateConfig([mode, profileId](Config& settings) { settings.setRetryMode(profileId, mode); });
}

void Monitor::hook(HookSignal signal) {
  perform([signal = std::move(signal)](Monitor& self) {
    // One signal is kept per session, the latest: a stop after a userPromptSubmit replaces it,
    // while a notification in between changes nothing here.
    if (isKeptHook(signal.kind)) self.hookSignals_[signal.sessionId] = signal;
    self.scheduleSignal(true);
  });
}

std::optional<HookSignal> Monitor::hookSignal(const std::string& cliSessionId) const {
  auto found = hookSignals_.find(cliSessionId);
  if (found == hookSignals_.end()) return std::nullopt;
  return found->second;
}

std::optional<Profile> Monitor::profile(const std::string& id) const {
  if (Profile::isTerminalId(id)) return CLIConfigDir::profile(id, Paths::home());
  for (const auto& known : profiles_) {
    if (known.id == id) return known;
  }
  return std::nullopt;
}

std::vector<Profile> Monitor::desktopProfiles() {
  return sync([](Monitor& self) { return self.profiles_; });
}

std::optional<std::filesystem::path> Monitor::transcriptURL(const std::string& cliSessionId) const {
  return scanner_.transcriptURL(cliSessionId);
}

std::vector<std::filesystem::path> Monitor::transcriptURLs(const std::string& cliSessionId) const {
  return scanner_.transcriptURLs(cliSessionId);
}

std::optional<WorkSeed> Monitor::workSeed(const std::filesystem::path& transcript) const {
  return scanner_.workSeed(transcript);
}

void Monitor::readClaudeLogin(const std::string& dirProfileId, LoginDone done) {
  // The thread is detached, so the captured shared pointer keeps the monitor alive until the read
  // ends; the monitor must therefore be owned by a shared_ptr. The callback runs on this thread,
  // and gets nothing when no directory has the id.
  std::thread([self = shared_from_this(), dirProfileId, done = std::move(done)] {
    std::optional<CLIConfigDir> dir;
    for (auto& candidate : self->cliDirs_()) {
      if (candidate.profileId() == dirProfileId) {
        dir = std::move(candidate);
        break;
      }
    }
    if (!dir) {
      if (done) done(std::nullopt);
      return;
    }
    const UsageAccess access = self->config().usageAccessFor(dirProfileId);
    const Date now{self->queue_->clock().now()};
    const LiveUsageStore::Status status = self->liveUsage_->readLogin(*dir, access, now);
    if (done) done(status);
    self->signal(true);
  }).detach();
}

std::vector<Monitor::UsageLogin> Monitor::usageLogins(const Config& settings) const {
  std::vector<UsageLogin> logins;
  for (auto& dir : cliDirs_()) {
    if (!dir.account) continue;
    const UsageAccess access = settings.usageAccessFor(dir.profileId());
    LiveUsageStore::Status status = liveUsage_->peek(dir, access);
    // Access and status are worked out before this line because it moves the directory away.
    logins.push_back(UsageLogin{std::move(dir), access, std::move(status)});
  }
  return logins;
}

}  // namespace nimbrel
