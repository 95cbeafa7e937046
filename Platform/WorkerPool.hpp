#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace nimbrel {

// Threads kept from one round of work to the next, for small rounds done often, where starting
// threads for each round would cost more than the work itself.
class WorkerPool {
 public:
  explicit WorkerPool(unsigned helpers);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Calls work(index) once for every index below `count`, on the pool's threads and the
  // calling thread, and returns when all are done. Indexes are handed out in order as threads
  // become free. One round runs at a time: a caller that finds the pool busy does its round
  // alone. The first exception a call throws stops the handing out and is thrown again here.
  void forEach(std::size_t count, const std::function<void(std::size_t)>& work);

  unsigned helpers() const { return static_cast<unsigned>(threads_.size()); }

 private:
  void help();
  void runShare();

  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::uint64_t generation_ = 0;
  unsigned busy_ = 0;
  bool stopping_ = false;
  bool running_ = false;  // a caller's round is out
  const std::function<void(std::size_t)>* work_ = nullptr;
  std::size_t count_ = 0;
  std::atomic<std::size_t> next_{0};
  std::exception_ptr failure_;
  std::vector<std::thread> threads_;
};

}  // namespace nimbrel
