#include "Platform/SerialQueue.hpp"

#include <pthread.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace nimbrel {

namespace {

// The queue whose work runs on this thread, if any.
thread_local const void* currentQueue = nullptr;

constexpr std::size_t kMaxThreadName = 15;

}  // namespace

struct SerialQueue::Impl {
  using Timers = std::unordered_map<std::uint64_t, std::unique_ptr<asio::steady_timer>>;

  Impl(std::string name, std::shared_ptr<const Clock> clock)
      : name(std::move(name)), clock(std::move(clock)) {}

  void run() {
    currentQueue = this;
    pthread_setname_np(pthread_self(), name.substr(0, kMaxThreadName).c_str());
    io.run();
    {
      std::lock_guard lock(mutex);
      finished = true;
    }
    changed.notify_all();
  }

  // Called with a timer's own id when it completes or is cancelled.
  void forget(std::uint64_t id) {
    std::unique_ptr<asio::steady_timer> timer;
    std::lock_guard lock(mutex);
    auto found = timers.find(id);
    if (found == timers.end()) return;
    timer = std::move(found->second);
    timers.erase(found);
  }

  void stop() {
    Timers pending;
    {
      std::lock_guard lock(mutex);
      if (!stopRequested) {
        stopRequested = true;
        io.stop();
      }
      pending.swap(timers);
    }
    pending.clear();
    if (currentQueue == this) return;  // the thread ends when the running work returns

    std::lock_guard join(joinMutex);
    if (thread.joinable()) thread.join();
    if (!discarding) {
      // Destroys what is still waiting (and what it holds) without running it.
      discarding = true;
      io.restart();
      io.poll();
    }
  }

  const std::string name;
  const std::shared_ptr<const Clock> clock;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> keepRunning{io.get_executor()};

  std::mutex mutex;  // guards the fields up to joinMutex
  std::condition_variable changed;
  bool stopRequested = false;
  bool finished = false;
  std::uint64_t nextTimerId = 0;
  Timers timers;

  std::mutex joinMutex;  // guards thread; discarding is written under it after the thread ended
  std::thread thread;
  bool discarding = false;
};

class SerialQueue::Timer final : public TimerState {
 public:
  Timer(std::weak_ptr<Impl> queue, std::uint64_t id) : queue_(std::move(queue)), id_(id) {}

 private:
  void release() override {
    if (auto queue = queue_.lock()) queue->forget(id_);
  }

  std::weak_ptr<Impl> queue_;
  std::uint64_t id_;
};

SerialQueue::SerialQueue(std::string name, std::shared_ptr<const Clock> clock)
    : impl_(std::make_shared<Impl>(std::move(name), std::move(clock))) {
  // The thread keeps the queue alive so that the queue may be destroyed from its own work.
  impl_->thread = std::thread([impl = impl_] { impl->run(); });
}

SerialQueue::~SerialQueue() {
  impl_->stop();
  if (isCurrent()) {
    std::lock_guard join(impl_->joinMutex);
    impl_->thread.detach();
  }
}

void SerialQueue::post(Work work) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->stopRequested) return;
  asio::post(impl_->io, [impl = impl_.get(), work = std::move(work)] {
    if (!impl->discarding) work();
  });
}

TimerHandle SerialQueue::schedule(double delaySeconds, Work work) {
  const auto deadline =
      asio::steady_timer::clock_type::now() + std::chrono::nanoseconds(delayNanos(delaySeconds));
  std::lock_guard lock(impl_->mutex);
  if (impl_->stopRequested) return {};
  const auto id = impl_->nextTimerId++;
  auto state = std::make_shared<Timer>(impl_, id);
  auto timer = std::make_unique<asio::steady_timer>(impl_->io, deadline);
  // The handler waits for the lock, so the timer is in the table before it runs.
  timer->async_wait(
      [impl = impl_.get(), state, id, work = std::move(work)](const asio::error_code& error) {
        impl->forget(id);
        if (error || impl->discarding || !state->claimFiring()) return;
        work();
      });
  impl_->timers.emplace(id, std::move(timer));
  return TimerHandle(std::move(state));
}

bool SerialQueue::isCurrent() const {
  return currentQueue == impl_.get();
}

bool SerialQueue::runSync(const Work& work) {
  if (isCurrent()) {
    work();
    return true;
  }
  bool done = false;
  std::exception_ptr failure;
  std::unique_lock lock(impl_->mutex);
  if (impl_->stopRequested) return false;
  asio::post(impl_->io, [impl = impl_.get(), &work, &done, &failure] {
    // While discarding, the caller has already returned: touch nothing of it.
    if (impl->discarding) return;
    try {
      work();
    } catch (...) {
      failure = std::current_exception();
    }
    {
      std::lock_guard lock(impl->mutex);
      done = true;
    }
    impl->changed.notify_all();
  });
  impl_->changed.wait(lock, [&] { return done || impl_->finished; });
  lock.unlock();
  if (failure) std::rethrow_exception(failure);
  return done;
}

const Clock& SerialQueue::clock() const {
  return *impl_->clock;
}

const std::string& SerialQueue::name() const {
  return impl_->name;
}

void SerialQueue::stop() {
  impl_->stop();
}

}  // namespace nimbrel
