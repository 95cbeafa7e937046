/*
 * Runs a repeating sample: start() arms a timer, and each firing arms the next one and calls
 * tick(), which probes, grades, groups the apps, extends the history, stores the reading for
 * latest() and then calls the callbacks. The stored reading and the clean-up list with its flag
 * and time are guarded by mutex_, while the other changing fields belong to the sampling queue.
 * measureNow() fills the clean-up list from the second queue, and a tick copies whatever list is
 * there. Posted tasks hold weak pointers, so pending work does not keep the object alive.
 */
#include "NimbrelCore/Health/SystemWatch.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <utility>

#include "NimbrelCore/Health/AppGrouper.hpp"
#include "NimbrelCore/Health/DiskCleaner.hpp"
#include "NimbrelCore/Health/HealthRules.hpp"
#include "NimbrelCore/Health/KillGuard.hpp"
#include "Platform/Env.hpp"
#include "Platform/SerialQueue.hpp"

namespace nimbrel {

SystemWatch::Environment SystemWatch::systemEnvironment() {
  Environment env;
  env.queue = std::make_shared<SerialQueue>("nimbrel.system");
  env.measureQueue = std::make_shared<SerialQueue>("nimbrel.system-measure");
  // Linux niceness is per thread: the measuring walk yields to everything else.
  env.measureQueue->post(
      [] { ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 19); });
  env.clock = systemClock();
  env.probe = std::make_shared<SystemProbe>();
  env.procfs = std::make_shared<ProcFS>();
  env.uid = ::getuid();
  env.self = ::getpid();
  env.instances = [] { return ClaudeProcesses::list(); };
  env.measure = [] { return DiskCleaner::forHome(homeFolder()).measure(); };
  return env;
}

std::shared_ptr<SystemWatch> SystemWatch::create(std::function<SystemConfig()> config,
                                                 std::function<std::vector<Profile>()> profiles,
                                                 Environment environment) {
  // The constructor is private, so make_shared cannot reach it. A shared_ptr has to own the
  // object, because weak_from_this() yields an empty pointer otherwise and the posted tasks would
  // do nothing.
  return std::shared_ptr<SystemWatch>(
      new SystemWatch(std::move(config), std::move(profiles), std::move(environment)));
}

// scan_ is built from env_, which works because env_ is declared before it; members are
// initialised in declaration order.
SystemWatch::SystemWatch(std::function<SystemConfig()> config,
                         std::function<std::vector<Profile>()> profiles, Environment environment)
    : config_(std::move(config)),
      profiles_(std::move(profiles)),
      env_(std::move(environment)),
      scan_(env_.procfs, env_.clock, env_.uid) {}

void SystemWatch::start() {
  env_.queue->post([weak = weak_from_this()] {
    auto self = weak.lock();
    // Tested on the queue itself, so two start() calls from different threads cannot both arm a
    // timer.
    if (self && !self->timer_) self->arm(0);
  });
}

void SystemWatch::stop() {
  env_.queue->runSync([this] {
    if (timer_) timer_->cancel();
    // An empty timer_ is also the mark for "stopped": a firing already queued sees it and returns,
    // and the next start() may arm again.
    timer_.reset();
  });
}

void SystemWatch::arm(double delay) {
  timer_ = env_.queue->schedule(delay, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || !self->timer_) return;
    // Armed before the sample is taken, so the 5 s count from this firing and not from the end of
    // tick().
    self->arm(interval);
    self->tick();
  });
}

std::optional<SystemHealth> SystemWatch::latest() const {
  std::lock_guard lock(mutex_);
  return latest_;
}

void SystemWatch::wantCleanable() {
  measureIfOlder(measureWhenLooking, Date{env_.clock->now()});
}

void SystemWatch::refreshCleanable() {
  env_.queue->post([weak = weak_from_this()] {
    // Makes the cached disk figures look old, so that the next tick reads them again.
    if (auto self = weak.lock()) self->disk_.at = Date::distantPast();
  });
  env_.measureQueue->post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->measureNow(false);
  });
}

void SystemWatch::measureIfOlder(double age, Date now) {
  {
    std::lock_guard lock(mutex_);
    // Starting from the distant past, the first call always finds the list too old. Later the age
    // must be exceeded: at exactly 3600 s the hourly check still waits.
    if (measuring_ || !(now - measuredAt_ > age)) return;
    // Set before posting, so the ticks that follow do not queue more measurements while this one
    // is pending.
    measuring_ = true;
  }
  env_.measureQueue->post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->measureNow(true);
  });
}

void SystemWatch::measureNow(bool periodic) {
  // Measured without the lock, since a walk over the disk would otherwise hold up latest() and
  // tick().
  std::vector<CleanTarget> targets = env_.measure ? env_.measure() : std::vector<CleanTarget>{};
  Date finished{env_.clock->now()};
  std::lock_guard lock(mutex_);
  cleanable_ = std::move(targets);
  measuredAt_ = finished;
  // A measurement asked for by refreshCleanable() did not set the flag, so it must not clear it
  // for a periodic one still queued.
  if (periodic) measuring_ = false;
}

void SystemWatch::refreshClaudeNames(Date now) {
  // With ticks exactly 5 s apart, names read at 0 s are still kept at 30 s and read again at 35 s.
  if (!(now - claudeNamesAt_ > claudeNamesEvery)) return;
  std::vector<ClaudeProcesses::Instance> instances =
      env_.instances ? env_.instances() : std::vector<ClaudeProcesses::Instance>{};
  std::map<std::int32_t, std::string> names;
  for (const auto& profile : profiles_ ? profiles_() : std::vector<Profile>{}) {
    // If two profiles resolve to one pid, the first keeps it.
    if (auto pid = ClaudeProcesses::pid(profile, instances)) names.try_emplace(*pid, profile.name);
  }
  claudeNames_ = std::move(names);
  claudeNamesAt_ = now;
}

void SystemWatch::tick() {
  const Date now{env_.clock->now()};
  // Read once per tick, so the grade, the summary and the alerter all work from the same settings.
  const SystemConfig settings = config_ ? config_() : SystemConfig{};
  const SystemProbe& probe = *env_.probe;

  const MemoryFigures memory = probe.memory();
  const SwapFigures swap = probe.swap();
  const LoadFigures load = probe.load();
  const DiskFigures disk = disk_.get(now, [&] { return probe.disk(); });
  const HealthLevel pressure = probe.pressure();
  const ThermalState thermal = probe.thermal();
  const std::int64_t cores = probe.cores();

  HealthGrade grade = HealthRules::evaluate(
      HealthInputs{pressure, swap.used, swap.total, disk.free, load.five, cores, thermal},
      settings);

  refreshClaudeNames(now);
  // No application bundles run here: every row is a desktop-app instance or a lone process.
  AppGrouper::Lookups lookups;
  lookups.claudeNames = claudeNames_;
  lookups.guardFn = [uid = env_.uid, self = env_.self](const ProcSample& sample) {
    return KillGuard::allows(sample.pid, sample.name, uid, uid, self);
  };
  std::vector<AppUsage> apps = AppGrouper::group(scan_.sample(), lookups, appLimit);

  history_.push_back(HealthPoint{now, memory.used, swap.used, disk.free, load.one});
  // 360 points at 5 s each make 1800 s, the 30 minutes kept; the oldest go first.
  if (history_.size() > historyLength) {
    history_.erase(history_.begin(),
                   history_.begin() + static_cast<std::ptrdiff_t>(history_.size() - historyLength));
  }

  // This just posts the work, so the list copied below normally comes from an earlier measurement
  // and is empty until one has finished.
  measureIfOlder(measureEvery, now);
  std::vector<CleanTarget> cleanable;
  {
    std::lock_guard lock(mutex_);
    cleanable = cleanable_;
  }

  SystemHealth reading;
  reading.at = now;
  reading.level = grade.level;
  reading.reasons = std::move(grade.reasons);
  reading.pressure = pressure;
  reading.memTotal = memory.total;
  reading.memUsed = memory.used;
  reading.memCompressed = memory.compressed;
  reading.swapUsed = swap.used;
  reading.swapTotal = swap.total;
  reading.diskFree = disk.free;
  reading.diskTotal = disk.total;
  reading.load1 = load.one;
  reading.load5 = load.five;
  reading.cores = cores;
  reading.thermal = std::string(HealthRules::thermalName(thermal));
  reading.apps = std::move(apps);
  reading.cleanable = std::move(cleanable);
  // Copied, not moved, because the next tick appends to history_.
  reading.history = history_;
  reading.autoAct = settings.autoAct.summary();
  {
    std::lock_guard lock(mutex_);
    // The lock ends with this block, so a callback below can call latest() without deadlock and
    // finds this reading there.
    latest_ = reading;
  }

  // Fed on every tick, whether or not a callback is set, so the alerter sees each level with its
  // time.
  HealthAlerter::Outcome outcome =
      alerter_.feed(reading.level, now, settings.autoAct.enabled,
                    static_cast<double>(settings.autoAct.afterSeconds));
  // The order is fixed: the sample first, then an alert, then the automatic action. They run on
  // the sampling queue, so a slow callback delays the next sample.
  if (onSample) onSample(reading);
  if (outcome.alert && onAlert) onAlert(*outcome.alert, reading);
  if (outcome.autoAct && onAutoAct) onAutoAct(reading);
}

}  // namespace nimbrel
