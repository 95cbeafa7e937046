#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "NimbrelCore/ChatManagement/ChatEdits.hpp"
#include "NimbrelCore/ChatManagement/MoveStore.hpp"
#include "NimbrelCore/Desktop/Attribution.hpp"
#include "NimbrelCore/Desktop/Runners.hpp"
#include "NimbrelCore/Desktop/SessionIndex.hpp"
#include "NimbrelCore/Engine/AccountUsageSources.hpp"
#include "NimbrelCore/Engine/ChangeWatcher.hpp"
#include "NimbrelCore/Base/Config.hpp"
#include "NimbrelCore/Base/DirectoryListings.hpp"
#include "NimbrelCore/Engine/EngineEvents.hpp"
#include "NimbrelCore/Engine/NimbrelEvent.hpp"
#include "NimbrelCore/Engine/PollCoalescer.hpp"
#include "NimbrelCore/PlanUsage/LiveUsageStore.hpp"
#include "NimbrelCore/Prompts/HookSignal.hpp"
#include "NimbrelCore/Retry/RetryEngine.hpp"
#include "NimbrelCore/Retry/WindowControl.hpp"
#include "NimbrelCore/TerminalSessions/CLIConfigDir.hpp"
#include "NimbrelCore/TerminalSessions/TerminalSessionIndex.hpp"
#include "NimbrelCore/Transcripts/TranscriptScanner.hpp"
#include "NimbrelProtocol/Models/Snapshot.hpp"
#include "Platform/Executor.hpp"
#include "Platform/Expected.hpp"

namespace nimbrel {

class SerialQueue;

struct PollState;

// The engine's central object: owns every store a poll needs, runs one poll at a time on its
// serial queue ("nimbrel.monitor") and decides when polls happen.
class Monitor : public std::enable_shared_from_this<Monitor> {
 public:
  using CliDirs = std::function<std::vector<CLIConfigDir>()>;

  struct Options {
    bool ownEngine = false;
    // Lists Claude Code's configuration directories; discovered afresh on every call from the
    // home folder and this process's environment when absent.
    CliDirs cliDirs;
    // The plan-usage store the caller keeps using; a default store when absent.
    std::shared_ptr<LiveUsageStore> liveUsage;
    // The monitor queue; a SerialQueue named "nimbrel.monitor" when absent. Tests pass a
    // ManualExecutor. The queue's clock is the monitor's clock.
    std::shared_ptr<Executor> queue;
  };

  // The least poll interval while event-driven mode is on.
  static constexpr double backstopSeconds = 30.0;

  static std::shared_ptr<Monitor> create(Options options);
  ~Monitor();
  Monitor(const Monitor&) = delete;
  Monitor& operator=(const Monitor&) = delete;

  // Arms the repeating poll timer; the first poll runs at once.
  void start();
  // Stops every source of polls and saves the caches; waits for the monitor queue. Not from it.
  void stop();
  // Ends the monitor's own queue: the running work finishes, waiting work is dropped, and no
  // work of the monitor runs again. Its owner calls it before letting go, so that no work still
  // holding the monitor outlives it on the queue's thread (a process exiting would race that
  // thread's ending). Not from the monitor queue; a queue passed in is left to its owner.
  void close();
  // For a command about to end: closes the monitor and stops its plan-usage fetches as letting
  // it go would, then leaves its memory (the polls' caches, whose files pollOnce wrote) to the
  // process's end instead of freeing it piece by piece, which over many transcripts takes a
  // good part of a run. The monitor is not used again.
  static void endWithProcess(std::shared_ptr<Monitor> monitor);
  // One poll, synchronously on the monitor queue; its snapshot. Not from the monitor queue.
  Snapshot pollOnce();
  // Asks for a poll from any thread; bursts are merged.
  void signal(bool urgent);
  void refreshNow() { signal(true); }
  // Runs the block later on the monitor queue, unless the monitor is gone by then.
  void perform(std::function<void(Monitor&)> block);
  // Runs the block on the monitor queue and waits for its value. Not from the monitor queue.
  template <class F>
  auto sync(F&& block) -> std::invoke_result_t<F, Monitor&> {
    using Result = std::invoke_result_t<F, Monitor&>;
    if constexpr (std::is_void_v<Result>) {
      queue_->runSync([&] { block(*this); });
    } else {
      std::optional<Result> result;
      queue_->runSync([&] { result.emplace(block(*this)); });
      return std::move(*result);
    }
  }

  // A copy of the settings; safe from any thread.
  Config config() const;
  RetryEngine& engine() { return engine_; }
  LiveUsageStore& liveUsage() { return *liveUsage_; }

  // Read on the monitor queue (inside perform, sync or a callback).
  const std::optional<Snapshot>& snapshot() const { return snapshot_; }
  const std::map<std::string, std::int32_t>& liveRunners() const { return liveRunners_; }
  TranscriptScanner& scanner() { return scanner_; }
  std::int64_t pollCount() const { return pollCount_; }
  std::optional<Date> nextDeadline() const { return nextDeadline_; }
  double timerInterval() const { return timerInterval_; }
  bool hasDeadlineTimer() const { return static_cast<bool>(deadlineTimer_); }
  bool isWatching() const { return static_cast<bool>(watcher_); }
  // Why the support folder can't be used, when it can't; set when the monitor is created.
  const std::optional<std::string>& supportNotice() const { return supportNotice_; }
  // The one sentence said when file events had to give way to timer polling.
  const std::optional<std::string>& watcherNotice() const { return watcherNotice_; }

  // Set before start() or on the monitor queue; called on the monitor queue.
  std::function<void(const Snapshot&)> onSnapshot;
  std::function<void(const NimbrelEvent&)> onEvent;
  std::function<void(const std::vector<std::string>&)> onFilesChanged;

  // Inside the engine, on the monitor queue.
  void poll();
  // Writes the scan cache and the transcript summaries when they changed.
  void saveCaches();
  void scheduleSignal(bool urgent);
  void rescheduleIfNeeded();
  void armDeadline(const std::vector<Date>& deadlines, Date now);
  static std::optional<Date> mtime(const std::filesystem::path& file);

  // Driven from outside (MonitorControl.cpp).
  enum class ConfigError { unreadable };
  static std::string_view message(ConfigError error);
  using ConfigChange = std::function<void(Config&)>;
  // The saved settings, `ConfigError::unreadable`, or another failure (a busy lock, a failed
  // save) with its sentence.
  using ConfigOutcome = std::variant<Config, ConfigError, Error>;
  using ConfigDone = std::function<void(const ConfigOutcome&)>;
  // Later, on the monitor queue: the change is applied to config.json as it is on disk (or to
  // the current settings when there is none) and saved; then the settings are taken, `done` is
  // called on the monitor queue and one poll runs. An unreadable file or a failed save reaches
  // `done` and changes nothing.
  void updateConfig(ConfigChange change, ConfigDone done = {});
  void setRetryMode(RetryMode mode, const std::string& profileId);
  // Keeps the session's last lifecycle hook of the kinds that tell its state; every hook asks
  // for an urgent poll. Returns at once.
  void hook(HookSignal signal);
  // On the monitor queue.
  std::optional<HookSignal> hookSignal(const std::string& cliSessionId) const;
  std::optional<Profile> profile(const std::string& id) const;
  std::optional<std::filesystem::path> transcriptURL(const std::string& cliSessionId) const;
  std::vector<std::filesystem::path> transcriptURLs(const std::string& cliSessionId) const;
  std::optional<WorkSeed> workSeed(const std::filesystem::path& transcript) const;
  // Waits for the monitor queue. Not from it.
  std::vector<Profile> desktopProfiles();
  // On a thread of its own: the user-asked read of Claude Code's login for the directory with
  // this terminal profile id, then a usage fetch; `done` gets its new status (nothing for an
  // unknown id, and then no poll follows), on that thread.
  using LoginDone = std::function<void(const std::optional<LiveUsageStore::Status>&)>;
  void readClaudeLogin(const std::string& dirProfileId, LoginDone done = {});
  struct UsageLogin {
    CLIConfigDir dir;
    UsageAccess access = UsageAccess::off;
    LiveUsageStore::Status status;
  };
  // Each directory with a signed-in account, its access and its status without fetching.
  std::vector<UsageLogin> usageLogins(const Config& settings) const;

  // Chat moves (MonitorMoves.cpp). Queueing, undoing and cancelling work from any thread and
  // ask for an urgent poll.
  std::optional<PendingMove> requestMove(const std::string& sessionId, const std::string& title,
                                         const ChatLocation& from, const ChatLocation& to);
  std::optional<PendingMove> undoMove(const std::string& id);
  // True only when a pending move was removed and the queue saved.
  bool cancelMove(const std::string& id);
  struct MoveRestart {
    std::vector<Profile> stuck;         // did not quit in time
    std::vector<PendingMove> finished;  // carried out by this call
    std::vector<PendingMove> waiting;   // asked for and still pending
  };
  struct RestartEnvironment {
    WindowControl::Environment quit = WindowControl::systemEnvironment();
    DesktopLink::Environment link = DesktopLink::systemEnvironment();
    double quitTimeout = WindowControl::restartTimeout;
    double startTimeout = DesktopLink::startTimeout;
  };
  // Quits the desktop-app instances the asked-for pending moves need closed, runs those moves,
  // starts the instances again (and every destination) and asks for a poll. Blocks; never
  // from the monitor queue.
  MoveRestart restartAndRunMoves(const std::set<std::string>& only);
  MoveRestart restartAndRunMoves(const std::set<std::string>& only,
                                 const RestartEnvironment& environment);
  // On the monitor queue: runs the due moves, records where done ones went and reports each.
  std::vector<PendingMove> runDueMoves(const std::vector<ClaudeProcesses::Instance>& instances,
                                       const std::vector<Runner>& runners, Date now,
                                       const std::optional<std::set<std::string>>& only);
  MoveStore& moves() { return moves_; }
  const std::vector<ChatLocation>& locations() const { return locations_; }

  // Chat edits (MonitorEdits.cpp). Queueing and cancelling work from any thread and ask for an
  // urgent poll.
  ChatEditStore::AddResult requestEdit(const ChatEdit& edit);
  // The cancelled edit, only when its removal was saved.
  std::optional<ChatEdit> cancelEdit(const std::string& id);
  struct EditRestart {
    std::vector<Profile> stuck;      // did not quit in time
    std::vector<ChatEdit> finished;  // carried out by this call
    std::vector<ChatEdit> waiting;   // asked for and still pending
  };
  // Quits the desktop-app instances of the asked-for pending edits, runs every due edit, starts
  // the quit instances again and asks for a poll. Blocks; never from the monitor queue.
  EditRestart restartAndRunEdits(const std::set<std::string>& only);
  EditRestart restartAndRunEdits(const std::set<std::string>& only,
                                 const RestartEnvironment& environment);
  // On the monitor queue: runs the edits whose profile's instance is closed and reports each.
  std::vector<ChatEdit> runDueEdits(const std::vector<ClaudeProcesses::Instance>& instances,
                                    Date now);
  const ChatEditStore& edits() const { return edits_; }

 private:
  explicit Monitor(Options options);
  void setUp();
  // On the queue: the transcript summaries, loading on a thread of their own from now on unless
  // they are already there.
  void loadSummariesAhead();
  double pollInterval() const;
  void armRepeating(double firstDelay);
  void reloadConfigIfChanged();
  // As engine owner: the config.json hook switches applied to every settings.json.
  void applyHookSwitches(const std::vector<CLIConfigDir>& dirs, Date now);
  // Accounts and chat statuses from the poll's chats, which it takes: `state.chats` is spent.
  void buildAccounts(PollState& state);
  void updateWatcher(const std::vector<CLIConfigDir>& dirs);
  void applyConfigChange(const ConfigChange& change, const ConfigDone& done);

  Config config_;
  mutable std::mutex configLock_;
  std::shared_ptr<SerialQueue> ownQueue_;  // when no queue was passed in
  std::shared_ptr<Executor> queue_;
  bool ownEngineRequested_;
  RetryEngine engine_;

  std::optional<Snapshot> snapshot_;
  TimerHandle timer_;
  bool started_ = false;
  bool stopped_ = false;
  std::vector<Profile> profiles_;
  Date profilesAt_ = Date::distantPast();
  std::optional<Date> configMtime_;
  PollCoalescer coalescer_;
  TimerHandle pendingPoll_;
  TimerHandle deadlineTimer_;
  std::int64_t pollCount_ = 0;
  // The chat records a poll that pollOnce ran has done with, kept rather than freed one by one:
  // a command ends with the process soon after (see endWithProcess). The next poll lets them go.
  bool keepSpentChats_ = false;
  std::vector<std::vector<SessionInfo>> spentChats_;
  std::optional<Date> nextDeadline_;
  double timerInterval_ = 0;

  CliDirs cliDirs_;
  bool hookSwitchesDue_ = true;
  std::shared_ptr<LiveUsageStore> liveUsage_;
  SessionIndex sessionIndex_;
  std::map<std::string, std::unique_ptr<TerminalSessionIndex>> terminalIndexes_;
  // The terminal indexes and the scanner's walk list the same projects folders.
  std::shared_ptr<SharedListings> projectsListings_ = std::make_shared<SharedListings>();
  std::shared_ptr<TranscriptMetaStore> transcriptSummaries_;
  Attribution attribution_;
  TranscriptScanner scanner_;
  std::vector<ChatLocation> locations_;
  MoveStore moves_;
  ChatEditStore edits_;
  std::map<std::string, std::int32_t> liveRunners_;
  std::map<std::string, HookSignal> hookSignals_;
  AccountTransitions transitions_;
  std::unique_ptr<AccountUsageSources> usageSources_;
  std::unique_ptr<ChangeWatcher> watcher_;
  std::optional<std::string> watcherNotice_;
  std::optional<std::string> supportNotice_;
};

}  // namespace nimbrel
