/*
 * Holds the current manifest, the seen ids and the time of the last check, and derives from them
 * the decision a host shows. A refresh goes from the queue to the background executor for the
 * fetch and comes back to the queue, where the manifest, the check time and then the decision are
 * replaced. Each replacement notifies observers only if the value differs. The repeating loop is a
 * chain of refresh, timer and next refresh, and a generation number ends chains that were stopped.
 */
#include "NimbrelProtocol/Updates/UpdateCenter.hpp"

#include <set>
#include <stop_token>
#include <utility>

namespace nimbrel {

// Kept apart from UpdateCenter and owned through a shared_ptr so that posted work can hold a weak
// reference and notice that the center is gone.
class UpdateCenter::Core : public std::enable_shared_from_this<Core> {
 public:
  explicit Core(Setup setup) : setup_(std::move(setup)) {
    seen_ = setup_.seen.load ? setup_.seen.load() : std::set<std::string>{};
    if (setup_.loader) manifest_ = setup_.loader->cached();
    evaluate();
  }

  // Signals the token that a fetch still running on the background executor was given.
  ~Core() { stopSource_.request_stop(); }

  void evaluate() {
    UpdateDecision next =
        manifest_ ? UpdatePolicy::evaluate(manifest_, setup_.platform, setup_.currentVersion,
                                           setup_.currentBuild, now(), seen_)
                  : UpdateDecision::none();
    assign(decision_, std::move(next), Property::decision);
  }

  void setManifest(std::optional<AppManifest> manifest) {
    assign(manifest_, std::move(manifest), Property::manifest);
  }

  void refresh(std::function<void()> done) {
    if (!setup_.loader || refreshing_) {
      if (done) done();
      return;
    }
    // Set before posting, so a second call made during the fetch takes the early exit above.
    refreshing_ = true;
    // The loader, queue and token are captured by themselves because the background thread must
    // not touch Core, whose members belong to the queue.
    setup_.background->post([weak = weak_from_this(), loader = setup_.loader, queue = setup_.queue,
                             stop = stopSource_.get_token(), done = std::move(done)]() mutable {
      auto manifest = loader->refresh(stop);
      queue->post([weak, manifest = std::move(manifest), done = std::move(done)]() mutable {
        // The strong reference keeps Core alive through the callbacks, even if an observer
        // destroys the center. If Core is already gone, the result is dropped and `done` does not
        // run.
        auto self = weak.lock();
        if (!self) return;
        self->finishRefresh(std::move(manifest));
        if (done) done();
      });
    });
  }

  void start(double everySeconds) {
    if (loopRunning_ || !setup_.loader) return;
    loopRunning_ = true;
    const std::uint64_t generation = ++loopGeneration_;
    // A NaN fails the comparison and so ends up as 60, just as 5 does.
    const double pause = everySeconds >= 60 ? everySeconds : 60;  // NaN too
    setup_.queue->post(
        [weak = weak_from_this(), generation, pause] { loopTick(weak, generation, pause); });
  }

  // Raising the generation also disarms ticks that are already posted, which cancelling the timer
  // can't reach. With start, stop, start the numbers run 1, 2, 3, and a late tick carrying 1
  // exits.
  void stop() {
    loopRunning_ = false;
    ++loopGeneration_;
    loopTimer_.cancel();
    loopTimer_ = {};
  }

  void refreshIfStale(double maxAgeSeconds) {
    if (lastChecked_ && now() - *lastChecked_ < maxAgeSeconds) {
      evaluate();
      return;
    }
    // The strong capture keeps Core alive until the posted call has run.
    setup_.queue->post([self = shared_from_this()] { self->refresh({}); });
  }

  void markSeen(const std::string& id) {
    // An id that is already present causes neither a save nor a new decision.
    if (!seen_.insert(id).second) return;
    if (setup_.seen.save) setup_.seen.save(seen_);
    evaluate();
  }

  ObserverId observe(Property property, std::function<void()> observer) {
    observers_.push_back({++lastObserverId_, property, std::move(observer)});
    return lastObserverId_;
  }

  void removeObserver(ObserverId id) {
    std::erase_if(observers_, [id](const Observer& o) { return o.id == id; });
  }

  UpdateDecision decision_ = UpdateDecision::none();
  std::optional<AppManifest> manifest_;
  std::optional<Date> lastChecked_;

 private:
  struct Observer {
    ObserverId id;
    Property property;
    std::function<void()> call;
  };

  Date now() const { return Date{setup_.clock->now()}; }

  // T is deduced from both the field and the value, so the two must have exactly the same type; a
  // bare Date for an optional field would not compile.
  template <class T>
  void assign(T& field, T value, Property property) {
    if (field == value) return;
    field = std::move(value);
    notify(property);
  }

  void notify(Property property) {
    // The callbacks are copied first because an observer may add or remove observers, which would
    // invalidate the iteration. One removed during this round is still called if it was already
    // copied.
    std::vector<std::function<void()>> calls;
    for (const auto& observer : observers_) {
      if (observer.property == property) calls.push_back(observer.call);
    }
    for (const auto& call : calls) call();
  }

  // An empty result keeps the manifest held so far, but the check time advances all the same.
  // Observers of the manifest run before the decision is recomputed, so they still read the
  // previous decision.
  void finishRefresh(std::optional<AppManifest> manifest) {
    if (manifest) setManifest(std::move(manifest));
    assign(lastChecked_, std::optional<Date>(now()), Property::lastChecked);
    evaluate();
    // Cleared last, so a refresh requested by an observer during the steps above counts as already
    // running, whereas one requested from `done` starts a new fetch.
    refreshing_ = false;
  }

  static void loopTick(const std::weak_ptr<Core>& weak, std::uint64_t generation, double pause) {
    auto self = weak.lock();
    if (!self || self->loopGeneration_ != generation) return;
    self->refresh([weak, generation, pause] {
      auto self = weak.lock();
      // Checked a second time because stop() may have been called while the fetch was running.
      if (!self || self->loopGeneration_ != generation) return;
      self->loopTimer_ = self->setup_.queue->schedule(
          pause, [weak, generation, pause] { loopTick(weak, generation, pause); });
    });
  }

  Setup setup_;
  std::set<std::string> seen_;
  bool refreshing_ = false;
  bool loopRunning_ = false;
  std::uint64_t loopGeneration_ = 0;
  TimerHandle loopTimer_;
  std::stop_source stopSource_;
  std::vector<Observer> observers_;
  ObserverId lastObserverId_ = 0;
};

UpdateCenter::UpdateCenter(Setup setup) : core_(std::make_shared<Core>(std::move(setup))) {}

std::unique_ptr<UpdateCenter> UpdateCenter::preview(std::optional<AppManifest> manifest,
                                                    AppPlatform platform,
                                                    std::optional<std::string> currentVersion,
                                                    std::shared_ptr<Executor> queue) {
  Setup setup;
  setup.platform = platform;
  setup.currentVersion = std::move(currentVersion);
  setup.seen = SeenIdsStore::memory();
  // Copied here before the next line moves `queue` away.
  setup.background = queue;
  setup.queue = std::move(queue);
  auto center = std::make_unique<UpdateCenter>(std::move(setup));
  center->core_->setManifest(std::move(manifest));
  center->core_->evaluate();
  return center;
}

// Core may outlive this object while posted work holds it, so the loop is ended explicitly.
UpdateCenter::~UpdateCenter() {
  core_->stop();
}

const UpdateDecision& UpdateCenter::decision() const {
  return core_->decision_;
}
const std::optional<AppManifest>& UpdateCenter::manifest() const {
  return core_->manifest_;
}
const std::optional<Date>& UpdateCenter::lastChecked() const {
  return core_->lastChecked_;
}
std::optional<UpdateInfo> UpdateCenter::blocked() const {
  return core_->decision_.status.isBlocked() ? core_->decision_.status.info() : std::nullopt;
}
std::optional<UpdateInfo> UpdateCenter::softUpdate() const {
  return core_->decision_.status.isSoftUpdate() ? core_->decision_.status.info() : std::nullopt;
}
const std::vector<Announcement>& UpdateCenter::announcements() const {
  return core_->decision_.announcements;
}

UpdateCenter::ObserverId UpdateCenter::observe(Property property, std::function<void()> observer) {
  return core_->observe(property, std::move(observer));
}
void UpdateCenter::removeObserver(ObserverId id) {
  core_->removeObserver(id);
}
void UpdateCenter::evaluate() {
  core_->evaluate();
}
void UpdateCenter::refresh(std::function<void()> done) {
  core_->refresh(std::move(done));
}
void UpdateCenter::start(double everySeconds) {
  core_->start(everySeconds);
}
void UpdateCenter::stop() {
  core_->stop();
}
void UpdateCenter::refreshIfStale(double maxAgeSeconds) {
  core_->refreshIfStale(maxAgeSeconds);
}
void UpdateCenter::markSeen(const std::string& id) {
  core_->markSeen(id);
}

}  // namespace nimbrel
