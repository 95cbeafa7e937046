#include "Platform/WorkerPool.hpp"

#include <system_error>
#include <utility>

namespace nimbrel {

WorkerPool::WorkerPool(unsigned helpers) {
  threads_.reserve(helpers);
  try {
    for (unsigned i = 0; i < helpers; ++i) threads_.emplace_back([this] { help(); });
  } catch (const std::system_error&) {
    // Fewer helpers than asked when no more threads can be started; the caller still works.
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) thread.join();
}

void WorkerPool::forEach(std::size_t count, const std::function<void(std::size_t)>& work) {
  bool alone = threads_.empty() || count <= 1;
  if (!alone) {
    std::lock_guard guard(lock_);
    alone = running_;
    if (!alone) {
      running_ = true;
      work_ = &work;
      count_ = count;
      next_ = 0;
      failure_ = nullptr;
      busy_ = static_cast<unsigned>(threads_.size());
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
    finished_.wait(guard, [this] { return busy_ == 0; });
    running_ = false;
    work_ = nullptr;
    failure = std::exchange(failure_, nullptr);
  }
  if (failure) std::rethrow_exception(failure);
}

void WorkerPool::help() {
  std::uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock guard(lock_);
      wake_.wait(guard, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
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
    next_ = count_;
    std::lock_guard guard(lock_);
    if (!failure_) failure_ = std::current_exception();
  }
}

}  // namespace nimbrel
