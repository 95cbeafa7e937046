#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

namespace nimbrel {

// Threads kept from one round of work to the next, for small rounds done often, where starting
// threads for each round would cost more than the work itself. The helpers are started by the
// first of them, so that making a pool costs its maker one thread start; a round is joined by
// the helpers that are up by then.
class WorkerPool {
 public:
  explicit WorkerPool(unsigned helpers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Calls work(index) once for every index below `count`, on the pool's threads and the
  // calling thread, and returns when all are done. Indexes are handed out in order as threads
  // become free; a helper still starting joins the round if it is up before the round ends. One
  // round runs at a time: a caller that finds the pool busy does its round alone. The first
  // exception a call throws stops the handing out and is thrown again here.
  void forEach(std::size_t count, const std::function<void(std::size_t)>& work);
  // The same over runs of indexes: work(from, to) for [0, runSize), [runSize, 2 * runSize)
  // and so on below `count`, for work on many small items, each too small to be handed out
  // alone.
  void forEachRun(std::size_t count, std::size_t runSize,
                  const std::function<void(std::size_t, std::size_t)>& work);

  // The process's pool: as many helpers as the processors it may use, at most eight, but one
  // for the caller. Made at first use and kept for the life of the process.
  static WorkerPool& shared();

  // The helpers asked for; fewer run when no more threads could be started.
  unsigned helpers() const { return helpers_; }

 private:
  void startOthersAndHelp();
  void help();
  void runShare();

  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::uint64_t generation_ = 0;
  unsigned busy_ = 0;  // helpers in the round that runs
  bool stopping_ = false;
  bool running_ = false;  // a caller's round is out
  bool open_ = false;     // helpers may still join it
  const std::function<void(std::size_t)>* work_ = nullptr;
  std::size_t count_ = 0;
  std::atomic<std::size_t> next_{0};
  std::exception_ptr failure_;
  unsigned helpers_ = 0;
  std::thread first_;  // starts the others, helps, and joins them once the pool stops
};

}  // namespace nimbrel
