/*
 * Runs rounds of indexed work on the calling thread and on helpers that sleep between rounds. A
 * caller publishes the round under the lock, wakes the helpers and takes indexes from the same
 * atomic counter as they do. It then closes the round and waits until no helper is busy, because
 * the work is held only by pointer.
 */
#include "Platform/WorkerPool.hpp"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "Platform/ParallelFor.hpp"

namespace nimbrel {

WorkerPool::WorkerPool(unsigned helpers) : helpers_(helpers) {
  if (helpers_ == 0) return;
  try {
    first_ = std::thread([this] { startOthersAndHelp(); });
  } catch (const std::system_error&) {
    helpers_ = 0;  // the caller works alone
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (first_.joinable()) first_.join();
}

void WorkerPool::startOthersAndHelp() {
  std::vector<std::thread> others;
  others.reserve(helpers_ - 1);
  for (unsigned i = 1; i < helpers_; ++i) {
    {
      std::lock_guard guard(lock_);
      if (stopping_) break;
    }
    try {
      others.emplace_back([this] { help(); });
    } catch (const std::system_error&) {
      break;  // fewer helpers than asked; the caller still works
    }
  }
  help();
  for (auto& thread : others) thread.join();
}

void WorkerPool::forEach(std::size_t count, const std::function<void(std::size_t)>& work) {
  bool alone = helpers_ == 0 || count <= 1;
  if (!alone) {
    std::lock_guard guard(lock_);
    // A call made from inside a running round also lands here and loops alone instead of waiting
    // for itself.
    alone = running_;
    if (!alone) {
      running_ = true;
      open_ = true;
      work_ = &work;
      count_ = count;
      next_ = 0;
      failure_ = nullptr;
      busy_ = 0;
      ++generation_;
    }
  }
  if (alone) {
    for (std::size_t i = 0; i < count; ++i) work(i);
    return;
  }
  wake_.notify_all();
  runShare();
  std::exception_ptr failure;
  {
    std::unique_lock guard(lock_);
    // Closed before the wait, so a helper that wakes late cannot join and touch work that is about
    // to go away.
    open_ = false;
    finished_.wait(guard, [this] { return busy_ == 0; });
    running_ = false;
    work_ = nullptr;
    failure = std::exchange(failure_, nullptr);
  }
  if (failure) std::rethrow_exception(failure);
}

void WorkerPool::forEachRun(std::size_t count, std::size_t runSize,
                            const std::function<void(std::size_t, std::size_t)>& work) {
  runSize = std::max<std::size_t>(runSize, 1);
  // Rounds up: 10 items in runs of 4 give 3 runs, the last being [8, 10).
  const std::size_t runs = (count + runSize - 1) / runSize;
  if (runs <= 1) {
    if (count > 0) work(0, count);
    return;
  }
  forEach(runs,
          [&](std::size_t run) { work(run * runSize, std::min(count, (run + 1) * runSize)); });
}

WorkerPool& WorkerPool::shared() {
  // Never deleted, so no threads are joined during static destruction.
  static WorkerPool* const pool = new WorkerPool(usableProcessors(8) - 1);
  return *pool;
}

void WorkerPool::help() {
  std::uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock guard(lock_);
      // Comparing generations keeps a helper that has finished its share from rejoining the same
      // open round.
      wake_.wait(guard, [&] { return stopping_ || (open_ && generation_ != seen); });
      if (stopping_) return;
      seen = generation_;
      ++busy_;
    }
    runShare();
    {
      std::lock_guard guard(lock_);
      if (--busy_ == 0) finished_.notify_one();
    }
  }
}

void WorkerPool::runShare() {
  try {
    for (std::size_t i; (i = next_.fetch_add(1)) < count_;) (*work_)(i);
  } catch (...) {
    // Later draws now reach the count and end their loops; calls already started still finish.
    next_ = count_;
    std::lock_guard guard(lock_);
    if (!failure_) failure_ = std::current_exception();
  }
}

}  // namespace nimbrel
