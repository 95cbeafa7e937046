// The poll: every source the engine knows, gathered into one snapshot.

#include <unistd.h>

#include <algorithm>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "NimbrelCore/ChatManagement/ChatLocations.hpp"
#include "NimbrelCore/Desktop/ClaudeProcesses.hpp"
#include "NimbrelCore/Desktop/ProfileDiscovery.hpp"
#include "NimbrelCore/Desktop/Runners.hpp"
#include "NimbrelCore/Base/ChatOrder.hpp"
#include "NimbrelCore/Base/FileStat.hpp"
#include "NimbrelCore/Engine/Monitor.hpp"
#include "NimbrelCore/Engine/MonitorPollState.hpp"
#include "NimbrelCore/Health/ProcFS.hpp"
#include "NimbrelCore/Base/Paths.hpp"
#include "NimbrelCore/Prompts/HookSwitches.hpp"
#include "NimbrelCore/TerminalSessions/CommandRuns.hpp"
#include "NimbrelCore/TerminalSessions/TranscriptMetaLines.hpp"
#include "NimbrelProtocol/Models/MacScope.hpp"
#include "Platform/Prefault.hpp"

namespace nimbrel {
namespace {

constexpr double profileRediscoverySeconds = 300;
constexpr double terminalWindowSeconds = 604800;

struct Processes {
  std::vector<ClaudeProcesses::Instance> instances;
  std::vector<Runner> runners;
};

Processes walkProcesses() {
  // One look at the process table serves both lists.
  const auto claudeProcesses = Runners::claudePids();
  return {ClaudeProcesses::list(claudeProcesses), Runners::list(claudeProcesses)};
}

// The process table read on a thread of its own from the start; read where it is taken when
// no thread can be started.
class ProcessWalk {
 public:
  ProcessWalk() {
    try {
      walk_ = std::async(std::launch::async, walkProcesses);
    } catch (const std::system_error&) {
    }
  }
  Processes take() { return walk_.valid() ? walk_.get() : walkProcesses(); }

 private:
  std::future<Processes> walk_;
};

// A folder's canonical form, also for a folder that no longer exists: links are resolved in
// the part that exists and the rest is appended as it stands.
std::string canonicalFolder(const std::filesystem::path& path) {
  std::error_code error;
  auto resolved = std::filesystem::weakly_canonical(path, error);
  if (error) return path.lexically_normal().string();
  std::string text = resolved.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Transcripts the scan of this poll reads from their start anyway are read now, and give the
// terminal index their summaries from that same read: each file's lines go to a summary made at
// its first line and let go once the file is read, so that only the files being read hold one.
class SummariesAhead final : public TranscriptScanner::AheadLines {
 public:
  explicit SummariesAhead(std::vector<TerminalSessionIndex::WholeRead>& reads)
      : reads_(reads), making_(reads.size()) {}

  void line(std::size_t index, std::uint64_t at, std::string_view withFeed) override {
    making(index).line(at, withFeed);
  }
  void done(std::size_t index) override {
    *reads_[index].meta = making(index).finish();
    reads_[index].read = true;
    making_[index].reset();
  }

 private:
  TranscriptMetaLines& making(std::size_t index) {
    auto& summary = making_[index];
    if (!summary) summary.emplace(reads_[index].size);
    return *summary;
  }

  std::vector<TerminalSessionIndex::WholeRead>& reads_;
  std::vector<std::optional<TranscriptMetaLines>> making_;
};

void readWholeAhead(TranscriptScanner& scanner, std::vector<TerminalSessionIndex::WholeRead>& reads,
                    Date now) {
  std::vector<std::string_view> paths;
  paths.reserve(reads.size());
  for (const auto& read : reads) paths.push_back(read.path);
  SummariesAhead summaries(reads);
  scanner.readAhead(paths, summaries, now);
}

}  // namespace

void Monitor::reloadConfigIfChanged() {
  auto configTime = mtime(Paths::config());
  if (!configTime || configTime == configMtime_) return;
  configMtime_ = configTime;
  Config loaded = Config::load();
  {
    std::lock_guard guard(configLock_);
    config_ = std::move(loaded);
  }
  hookSwitchesDue_ = true;
  profilesAt_ = Date::distantPast();
  rescheduleIfNeeded();
}

void Monitor::applyHookSwitches(const std::vector<CLIConfigDir>& dirs, Date now) {
  const Config settings = config();
  const HookSwitches::Switches switches{settings.answerTerminalPrompts, settings.activityHooks};
  if (switches == HookSwitches::Switches{}) return;
  // The path this binary was started from, also after it was replaced on disk.
  std::optional<std::string> cli;
  if (auto self = ProcFS().exePath(::getpid()); !self.empty()) cli = std::move(self);
  const auto applied =
      HookSwitches::apply(switches, dirs, cli, Paths::bridgeSocket(), Paths::hookPrograms(), now);
  if (applied.again) hookSwitchesDue_ = true;
  HookSwitches::log(applied.sentences, Paths::logs() / "hooks.log", now);
}

void Monitor::loadSummariesAhead() {
  if (!transcriptSummaries_) {
    transcriptSummaries_ = std::make_shared<TranscriptMetaStore>(Paths::transcriptSummaries());
  }
}

void Monitor::poll() {
  spentChats_.clear();
  PollState state;
  state.now = Date{queue_->clock().now()};
  const Date now = state.now;
  coalescer_.polled(now);
  pendingPoll_.cancel();
  pendingPoll_ = {};
  ++pollCount_;
  // engine.lock removed or replaced: another process may have taken a new one and own the
  // engine now, so this one sends, moves, edits and saves nothing more.
  if (engine_.owner() && !EngineLock::stillHeld()) engine_.resign();
  // A first poll builds every chat anew, about 1.25 times what the scan cache holds: the room
  // for it is mapped at once.
  if (pollCount_ == 1) prepareHeapFor(Paths::scanCache(), 1.25);
  std::erase_if(hookSignals_, [&](const auto& entry) { return now - entry.second.at > 86400; });

  reloadConfigIfChanged();
  // Loads while the poll looks at processes and lists folders, unless it has begun earlier.
  loadSummariesAhead();
  // Several readers look at the same transcripts; each file is examined once per poll.
  std::optional<FileStat::Memo> statMemo;
  statMemo.emplace();
  if (now - profilesAt_ > profileRediscoverySeconds) {
    profiles_ = ProfileDiscovery::discover(config());
    profilesAt_ = now;
  }

  // The process table is read while the chats are listed, unless a move or an edit is due:
  // those need it first and change the chats' files before they are listed.
  ProcessWalk processWalk;
  std::optional<Processes> processes;
  if (engine_.owner() && (!moves_.pending().empty() || !edits_.pending().empty())) {
    processes = processWalk.take();
    (void)runDueMoves(processes->instances, processes->runners, now, std::nullopt);
    (void)runDueEdits(processes->instances, now);
  }
  locations_ = SessionMover::locations(profiles_, config());

  // Desktop chat records, grouped by chat id in the order they are met.
  std::vector<std::string> groupOrder;
  std::map<std::string, std::vector<SessionInfo>> groups;
  for (const auto& profile : profiles_) {
    auto chats = sessionIndex_.sessions(profile);
    if (!chats.empty()) state.accountMap.emplace(profile.id, chats.front().accountUuid);
    for (auto& chat : chats) {
      auto& group = groups[chat.id];
      if (group.empty()) groupOrder.push_back(chat.id);
      group.push_back(std::move(chat));
    }
  }

  // Terminal chats of every Claude Code configuration directory.
  std::set<std::string> desktopCliIds;
  for (const auto& [id, group] : groups) {
    for (const auto& record : group) {
      if (record.cliSessionId) desktopCliIds.insert(*record.cliSessionId);
      desktopCliIds.insert(record.priorCliSessionIds.begin(), record.priorCliSessionIds.end());
    }
  }
  state.dirs = cliDirs_();
  if (hookSwitchesDue_ && engine_.owner()) {
    hookSwitchesDue_ = false;
    applyHookSwitches(state.dirs, now);
  }
  std::vector<std::filesystem::path> projectsDirs;
  std::set<std::string> dirKeys;
  for (const auto& dir : state.dirs) {
    projectsDirs.push_back(dir.projects());
    dirKeys.insert(dir.dir.string());
  }
  scanner_.setProjectsDirs(projectsDirs);
  scanner_.locateAhead(now);
  std::erase_if(terminalIndexes_, [&](const auto& entry) { return !dirKeys.count(entry.first); });
  std::vector<CLIConfigDir::Part> parts;
  for (const auto& dir : state.dirs) {
    auto& index = terminalIndexes_[dir.dir.string()];
    if (!index) {
      index = std::make_unique<TerminalSessionIndex>(dir, nullptr, transcriptSummaries_);
      index->shareListings(projectsListings_);
    }
    // A running monitor, or one polled again, keeps its chats for the next poll; a command's
    // single poll spares the copies.
    index->keepChats(started_ || pollCount_ > 1);
    index->describeLater(true);
    state.terminalIndexes[dir.profileId()] = index.get();
    index->readWholeWith([this, now](std::vector<TerminalSessionIndex::WholeRead>& reads) {
      readWholeAhead(scanner_, reads, now);
    });
    auto live = index->liveEntries();
    for (const auto& entry : live) state.liveCliIds.insert(entry.sessionId);
    auto chats = index->sessions(desktopCliIds, live, dir.identity(), dir.profileId(), now,
                                 terminalWindowSeconds);
    parts.push_back({dir.profileId(), std::move(chats), std::move(live)});
  }
  if (!processes) processes = processWalk.take();
  state.instances = std::move(processes->instances);

  // Desktop runners: which profile serves each live desktop chat. A runner's account outranks
  // the one its profile's first chat names.
  std::map<std::string, const Profile*> profileByFolder;
  for (const auto& profile : profiles_) {
    profileByFolder.emplace(canonicalFolder(profile.dataDir.filePath()), &profile);
  }
  liveRunners_.clear();
  for (const auto& runner : processes->runners) {
    auto found = profileByFolder.find(canonicalFolder(runner.dataDir));
    if (found != profileByFolder.end()) {
      const Profile& profile = *found->second;
      attribution_.record(runner.sessionId, profile.id);
      state.live.insert(runner.sessionId);
      if (runner.accountUuid && runner.orgUuid) {
        state.accountMap[profile.id] = *runner.accountUuid + "/" + *runner.orgUuid;
      }
    }
    liveRunners_.emplace(runner.sessionId, runner.pid);
  }

  // The summaries are complete for this poll: a first poll writes them while it scans.
  transcriptSummaries_->saveInBackground();
  auto merged = CLIConfigDir::merge(std::move(parts));
  // The live entries whose chats are listed (views of the entries' ids). Few chats are live:
  // the chats are looked up among them, not the other way round.
  std::unordered_set<std::string_view> liveListed;
  if (!merged.live.empty()) {
    std::unordered_set<std::string_view> liveIds;
    for (const auto& entry : merged.live) liveIds.insert(entry.sessionId);
    for (const auto& chat : merged.sessions) {
      if (auto found = liveIds.find(chat.id); found != liveIds.end()) liveListed.insert(*found);
    }
  }

  // Commands started from the phone, listed under the default configuration directory.
  const CLIConfigDir* commandDir = nullptr;
  for (const auto& dir : state.dirs) {
    if (dir.isDefault) {
      commandDir = &dir;
      break;
    }
  }
  if (!commandDir && !state.dirs.empty()) commandDir = &state.dirs.front();
  std::vector<SessionInfo> commandChats;
  if (commandDir) {
    for (const auto& run : CommandRuns::all(Paths::commandRuns(), now, CommandRuns::window)) {
      commandChats.push_back(
          CommandRuns::info(run, commandDir->identity(), commandDir->profileId()));
    }
  }

  // The directories that get a terminal profile and an account.
  for (const auto& dir : state.dirs) {
    const std::string profileId = dir.profileId();
    const bool used =
        (&dir == commandDir && !commandChats.empty()) ||
        std::any_of(merged.sessions.begin(), merged.sessions.end(),
                    [&](const SessionInfo& chat) { return chat.profileId == profileId; });
    if (!used) continue;
    if (std::none_of(state.chatDirs.begin(), state.chatDirs.end(),
                     [&](const CLIConfigDir* kept) { return kept->profileId() == profileId; })) {
      state.chatDirs.push_back(&dir);
      state.tasksFolders.emplace(profileId, dir.tasks());
    }
  }

  for (const auto& entry : merged.live) {
    if (!liveListed.count(entry.sessionId)) continue;
    if (!(liveRunners_.count(entry.sessionId) && !entry.isInteractive())) {
      liveRunners_[entry.sessionId] = entry.pid;
    }
    state.live.insert(entry.sessionId);
    if (entry.status == "busy") state.busy.insert(entry.sessionId);
    if (entry.status == "idle" && entry.isInteractive()) state.idle.insert(entry.sessionId);
  }
  for (const auto* dir : state.chatDirs) state.accountMap[dir->profileId()] = dir->identity();

  // Scan the transcripts: one record per desktop chat, then the terminal chats.
  std::vector<SessionInfo> toScan;
  if (groupOrder.empty()) {
    toScan = std::move(merged.sessions);
  } else {
    toScan.reserve(groupOrder.size() + merged.sessions.size());
    for (const auto& id : groupOrder) toScan.push_back(groups[id].front());
    toScan.insert(toScan.end(), std::make_move_iterator(merged.sessions.begin()),
                  std::make_move_iterator(merged.sessions.end()));
  }
  merged.sessions.clear();
  const auto terminalFrom = static_cast<std::ptrdiff_t>(groupOrder.size());
  scanner_.scan(toScan, now);

  // One copy of each desktop chat.
  std::vector<SessionInfo> chosen;
  std::vector<std::string> unresolved;
  std::map<double, std::string> resetOwner;
  auto adoptAccount = [&](SessionInfo copy) {
    if (auto found = state.accountMap.find(copy.profileId); found != state.accountMap.end()) {
      copy.accountUuid = found->second;
    }
    chosen.push_back(std::move(copy));
  };
  for (const auto& id : groupOrder) {
    const auto& group = groups[id];
    const SessionInfo* pick = nullptr;
    if (auto attributed = attribution_.map().find(id); attributed != attribution_.map().end()) {
      if (attributed->second != "default" || state.live.count(id)) {
        for (const auto& copy : group) {
          if (copy.profileId == attributed->second) {
            pick = &copy;
            break;
          }
        }
      }
    }
    if (!pick) {
      for (const auto& copy : group) {
        auto profile = std::find_if(profiles_.begin(), profiles_.end(),
                                    [&](const Profile& p) { return p.id == copy.profileId; });
        if (profile == profiles_.end()) continue;
        const std::string folder = canonicalFolder(profile->dataDir.filePath()) + "/";
        if (canonicalFolder(copy.cwd).rfind(folder, 0) == 0) {
          pick = &copy;
          break;
        }
      }
    }
    if (!pick) {
      unresolved.push_back(id);
      continue;
    }
    const TranscriptTail tail = scanner_.tail(pick->cliSessionId);
    if (tail.lastRateLimit && tail.lastRateLimit->resetsAt) {
      resetOwner[tail.lastRateLimit->resetsAt->seconds] = pick->profileId;
    }
    adoptAccount(*pick);
  }
  for (const auto& id : unresolved) {
    const auto& group = groups[id];
    const SessionInfo* pick = nullptr;
    const TranscriptTail tail = scanner_.tail(group.front().cliSessionId);
    if (tail.lastRateLimit && tail.lastRateLimit->resetsAt) {
      if (auto owner = resetOwner.find(tail.lastRateLimit->resetsAt->seconds);
          owner != resetOwner.end()) {
        for (const auto& copy : group) {
          if (copy.profileId == owner->second) {
            pick = &copy;
            break;
          }
        }
      }
    }
    if (!pick) {
      for (const auto& copy : group) {
        auto rank = [](const SessionInfo& c) {
          return std::make_pair(MacScope::raw(c.profileId) != "default", c.lastActivityAt);
        };
        if (!pick || rank(copy) > rank(*pick)) pick = &copy;
      }
    }
    adoptAccount(*pick);
  }

  // The chat list, newest first.
  if (chosen.empty() && terminalFrom == 0) {
    state.chats = std::move(toScan);
  } else {
    state.chats = std::move(chosen);
    state.chats.insert(state.chats.end(), std::make_move_iterator(toScan.begin() + terminalFrom),
                       std::make_move_iterator(toScan.end()));
  }
  state.chats.insert(state.chats.end(), commandChats.begin(), commandChats.end());
  sortNewestFirst(state.chats);
  for (auto& edit : edits_.pending()) state.edits[edit.sessionId] = std::move(edit);
  (void)attribution_.save();

  state.moves = moves_.all();
  buildAccounts(state);

  // Hidden accounts, the retry engine, events and timers.
  const Config settings = config();
  const std::set<std::string> hiddenKeys(settings.hiddenAccounts.begin(),
                                         settings.hiddenAccounts.end());
  const auto hiddenProfiles = Snapshot::hiddenProfileIds(state.accounts, hiddenKeys);
  std::vector<SessionStatus> retryChats;
  for (const auto& status : state.statuses) {
    if (!hiddenProfiles.count(status.info.profileId) && !status.info.isTerminalChat()) {
      retryChats.push_back(status);
    }
  }
  engine_.update(retryChats, state.accounts, profiles_, settings, now);
  std::vector<AccountStatus> visible;
  for (const auto& account : state.accounts) {
    if (hiddenKeys.count(account.hideKey())) {
      transitions_.forget(account.profile.id);
    } else {
      visible.push_back(account);
    }
  }
  transitions_.emitTransitions(visible, now, settings, [this](const NimbrelEvent& event) {
    if (onEvent) onEvent(event);
  });
  for (const auto& account : state.accounts) {
    if (account.limitedUntil) state.deadlines.push_back(*account.limitedUntil + 1);
  }
  updateWatcher(state.dirs);
  armDeadline(state.deadlines, now);

  Snapshot built;
  built.at = now;
  built.accounts = std::move(state.accounts);
  built.queue = engine_.items();
  built.engineOwner = engine_.owner();
  built.scanning = false;
  built.moves = std::move(state.moves);
  built.locations = locations_;
  built.profiles = profiles_;
  built.prompts = std::move(state.prompts);
  snapshot_ = std::move(built).hiding(hiddenKeys).ordered(now);
  statMemo.reset();
  if (onSnapshot) onSnapshot(*snapshot_);
}

}  // namespace nimbrel
