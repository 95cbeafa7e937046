/*
 * Decides when polls happen and brings them onto queue_. Work asked for from other threads is
 * posted there or waited for with runSync, so the timers, the coalescer and the watcher are
 * changed on that queue without a lock, while config_ has its own because config() is read from
 * any thread. Polls come from the repeating timer, from signals merged by the coalescer, and from
 * pollOnce; file changes and the nearest deadline feed into the signals. Queued and timed
 * callbacks that need the monitor hold weak pointers, so waiting work does not keep it alive.
 */
#include "NimbrelCore/Engine/Monitor.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>
#include <variant>
#include <vector>

#include "NimbrelCore/Desktop/ProfileDiscovery.hpp"
#include "NimbrelCore/Base/FileStat.hpp"
#include "NimbrelCore/Base/Paths.hpp"
#include "Platform/FileLock.hpp"
#include "Platform/SerialQueue.hpp"

namespace nimbrel {

std::shared_ptr<Monitor> Monitor::create(Options options) {
  // setUp runs after the constructor because weak_from_this gives an empty pointer until a
  // shared_ptr owns the object.
  std::shared_ptr<Monitor> monitor(new Monitor(std::move(options)));
  monitor->setUp();
  return monitor;
}

// Members are initialised in their declared order, so ownQueue_ tests options.queue before queue_
// moves it away. The engine lock is tried only when ownEngine was asked for.
Monitor::Monitor(Options options)
    : ownQueue_(options.queue ? nullptr : std::make_shared<SerialQueue>("nimbrel.monitor")),
      queue_(ownQueue_ ? ownQueue_ : std::move(options.queue)),
      ownEngineRequested_(options.ownEngine),
      engine_(options.ownEngine && EngineLock::acquire(),
              RetryEngine::Files{Paths::state(), Paths::retryRequest(), Paths::retryLog()},
              ProfileDiscovery::canonicalId),
      cliDirs_(options.cliDirs ? std::move(options.cliDirs)
                               : CliDirs([] { return CLIConfigDir::discover(Paths::home()); })),
      liveUsage_(options.liveUsage ? std::move(options.liveUsage)
                                   : std::make_shared<LiveUsageStore>()),
      attribution_(Attribution::defaultLocation()),
      scanner_(Paths::scanCache(), Paths::claudeHome() / "projects"),
      moves_(Paths::moves(), MoverRoots::live()),
      edits_(Paths::chatEdits(), Paths::deletedChats()) {
  scanner_.shareListings(projectsListings_);
}

void Monitor::saveCaches() {
  (void)scanner_.save();
  if (transcriptSummaries_) (void)transcriptSummaries_->save();
}

Monitor::~Monitor() {
  timer_.cancel();
  pendingPoll_.cancel();
  deadlineTimer_.cancel();
}

void Monitor::setUp() {
  // The queue's thread has nothing to do until the first poll is asked for: it starts the
  // threads that poll looks at transcripts with meanwhile.
  queue_->post([] { TerminalSessionIndex::startExaminers(); });
  if (Status ready = Paths::ensureSupport(); !ready) supportNotice_ = ready.error().message;
  config_ = Config::load();
  // This lambda may hold a plain this, since the monitor owns usageSources_; the engine's callback
  // below takes a weak pointer and does nothing once the monitor is gone.
  usageSources_ = std::make_unique<AccountUsageSources>(
      *liveUsage_,
      [this](const CLIConfigDir& dir) { return config().usageAccessFor(dir.profileId()); });
  engine_.load();
  std::weak_ptr<Monitor> weak = weak_from_this();
  engine_.onEvent = [weak](const RetryItem& item, const std::string& text) {
    auto self = weak.lock();
    if (self && self->onEvent) self->onEvent(NimbrelEvent{NimbrelEvent::Retry{item, text}});
  };
}

Config Monitor::config() const {
  std::lock_guard guard(configLock_);
  return config_;
}

// With event-driven mode off, a setting of 1 gives 3 seconds; with it on, 15 gives 30 and 60 stays
// 60. The finite check comes first because std::max would hand a NaN straight through.
double Monitor::pollInterval() const {
  const Config settings = config();
  double interval = settings.pollSeconds;
  if (!std::isfinite(interval)) interval = 15;
  interval = std::max(interval, 3.0);
  if (settings.eventDriven) interval = std::max(interval, backstopSeconds);
  return interval;
}

void Monitor::armRepeating(double firstDelay) {
  std::weak_ptr<Monitor> weak = weak_from_this();
  timer_ = queue_->schedule(firstDelay, [weak] {
    auto self = weak.lock();
    if (!self || self->stopped_) return;
    // The next round is armed before the poll, so the period counts from the poll's start, and a
    // timer change made during the poll acts on the round to come.
    self->armRepeating(self->timerInterval_);
    self->poll();
  });
}

void Monitor::start() {
  std::weak_ptr<Monitor> weak = weak_from_this();
  queue_->post([weak] {
    auto self = weak.lock();
    // A second start does nothing, and neither does a start after stop, since stopped_ is not
    // cleared again.
    if (!self || self->started_ || self->stopped_) return;
    self->started_ = true;
    self->timerInterval_ = self->pollInterval();
    self->armRepeating(0);
  });
}

void Monitor::stop() {
  queue_->runSync([this] {
    // Set first, so that a later start, rescheduleIfNeeded or armDeadline on this queue arms
    // nothing anew.
    stopped_ = true;
    if (watcher_) watcher_->stop();
    watcher_.reset();
    timer_.cancel();
    deadlineTimer_.cancel();
    deadlineTimer_ = {};
    pendingPoll_.cancel();
    pendingPoll_ = {};
    // Saved here, on the queue, so never beside a running poll.
    saveCaches();
    engine_.saveState();
  });
}

void Monitor::close() {
  if (ownQueue_) ownQueue_->stop();
}

void Monitor::endWithProcess(std::shared_ptr<Monitor> monitor) {
  monitor->close();
  monitor->liveUsage_->shutdown();
  // Reachable to the end, so that a leak check sees it kept, not lost.
  static std::mutex keeping;
  static auto* kept = new std::vector<std::shared_ptr<Monitor>>();
  std::lock_guard hold(keeping);
  kept->push_back(std::move(monitor));
}

Snapshot Monitor::pollOnce() {
  // The summaries start loading while the accounts are looked at here.
  queue_->post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->loadSummariesAhead();
  });
  const Config settings = config();
  std::vector<CLIConfigDir> signedIn;
  // Collected and prefetched on the caller's thread, before the queue is asked to poll, so the
  // queue is not held up meanwhile.
  for (auto& dir : cliDirs_()) {
    if (dir.account) signedIn.push_back(std::move(dir));
  }
  liveUsage_->prefetch(
      signedIn,
      [&settings](const CLIConfigDir& dir) { return settings.usageAccessFor(dir.profileId()); },
      10);
  std::optional<Snapshot> result;
  queue_->runSync([&] {
    keepSpentChats_ = true;
    poll();
    keepSpentChats_ = false;
    saveCaches();
    // Copied on the queue, where snapshot_ may be read; if the poll left none, the caller gets an
    // empty Snapshot.
    result = snapshot_;
  });
  return std::move(result).value_or(Snapshot{});
}

void Monitor::signal(bool urgent) {
  std::weak_ptr<Monitor> weak = weak_from_this();
  queue_->post([weak, urgent] {
    if (auto self = weak.lock()) self->scheduleSignal(urgent);
  });
}

void Monitor::perform(std::function<void(Monitor&)> block) {
  std::weak_ptr<Monitor> weak = weak_from_this();
  queue_->post([weak, block = std::move(block)] {
    if (auto self = weak.lock()) block(*self);
  });
}

void Monitor::scheduleSignal(bool urgent) {
  const Date now{queue_->clock().now()};
  const auto decision = coalescer_.signal(now, urgent);
  switch (decision.kind) {
    case PollCoalescer::Decision::Kind::pollNow:
      poll();
      break;
    case PollCoalescer::Decision::Kind::pollAt: {
      pendingPoll_.cancel();
      std::weak_ptr<Monitor> weak = weak_from_this();
      // The clock is read again, as time has passed since now; a moment already gone by gives a
      // delay of 0 rather than a negative one.
      const double delay = std::max(0.0, decision.at - Date{queue_->clock().now()});
      pendingPoll_ = queue_->schedule(delay, [weak] {
        if (auto self = weak.lock()) self->poll();
      });
      break;
    }
    case PollCoalescer::Decision::Kind::nothing:
      break;
  }
}

void Monitor::rescheduleIfNeeded() {
  const double interval = pollInterval();
  // An unchanged interval leaves the running timer alone; restarting it on every call would keep
  // pushing the next poll away.
  if (!started_ || stopped_ || interval == timerInterval_) return;
  timerInterval_ = interval;
  timer_.cancel();
  armRepeating(interval);
}

// Keeps the earliest deadline still ahead, and sets a timer only if the regular poll would come
// too late for it. At a 30-second interval, a deadline 12 seconds away gets a timer, while one 45
// seconds away is merely recorded in nextDeadline_. In the other cases an older deadline timer is
// cancelled.
void Monitor::armDeadline(const std::vector<Date>& deadlines, Date now) {
  nextDeadline_.reset();
  for (const Date deadline : deadlines) {
    if (deadline > now && (!nextDeadline_ || deadline < *nextDeadline_)) nextDeadline_ = deadline;
  }
  const bool eventDriven = config().eventDriven;
  if (eventDriven && nextDeadline_ && !stopped_) {
    const double delta = *nextDeadline_ - now;
    if (delta < pollInterval()) {
      deadlineTimer_.cancel();
      std::weak_ptr<Monitor> weak = weak_from_this();
      deadlineTimer_ = queue_->schedule(std::max(delta, 0.01), [weak] {
        if (auto self = weak.lock()) self->scheduleSignal(true);
      });
      return;
    }
  }
  deadlineTimer_.cancel();
  deadlineTimer_ = {};
}

void Monitor::updateWatcher(const std::vector<CLIConfigDir>& dirs) {
  const Config settings = config();
  // Only a running monitor watches; a one-shot poll has nothing to wake.
  if (!settings.eventDriven || !started_ || stopped_) {
    if (watcher_) watcher_->stop();
    watcher_.reset();
    return;
  }
  if (!watcher_) {
    std::weak_ptr<Monitor> weak = weak_from_this();
    // The fallback polls without file events to help it, so the 30-second floor of pollInterval is
    // left out: a setting of 15 stays 15 here.
    const double every =
        std::isfinite(settings.pollSeconds) ? std::max(settings.pollSeconds, 3.0) : 15.0;
    watcher_ = std::make_unique<ChangeWatcher>(
        queue_, 0.03,
        [weak](const ChangeWatcher::Change& change) {
          auto self = weak.lock();
          if (!self) return;
          if (auto* files = std::get_if<ChangeWatcher::Change::Files>(&change.value)) {
            if (self->onFilesChanged) self->onFilesChanged(files->paths);
          }
          self->scheduleSignal(false);
        },
        ChangeWatcher::Fallback{every, [weak](const std::string& sentence) {
                                  if (auto self = weak.lock()) self->watcherNotice_ = sentence;
                                }});
  }
  std::vector<std::filesystem::path> configDirs, dataDirs;
  for (const auto& dir : dirs) configDirs.push_back(dir.dir);
  for (const auto& profile : profiles_) dataDirs.push_back(profile.dataDir.filePath());
  std::set<pid_t> pids;
  for (const auto& [session, pid] : liveRunners_) pids.insert(pid);
  watcher_->update(ChangeWatcher::foldersToWatch(configDirs, dataDirs), pids);
}

// Goes through FileStat::get, so under a memo on this thread the answer may be a remembered one.
// No value means the file could not be looked at.
std::optional<Date> Monitor::mtime(const std::filesystem::path& file) {
  auto stat = FileStat::get(file.string());
  if (!stat) return std::nullopt;
  return stat->mtime;
}

}  // namespace nimbrel
