#pragma once

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace nimbrel {

// The processors this process may run on (fewer when it is confined), at most `limit`.
inline unsigned usableProcessors(unsigned limit) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  const int usable = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0
                         ? CPU_COUNT(&allowed)
                         : static_cast<int>(std::thread::hardware_concurrency());
  return static_cast<unsigned>(std::clamp(usable, 1, static_cast<int>(std::max(limit, 1u))));
}

// Calls work(index, worker) once for every index below `count`, on at most `threads` threads
// (never more than there are indexes; the calling thread is worker 0), and returns when all
// are done. Indexes are handed out in order as workers become free. The first exception a
// call throws stops the handing out and is thrown again here.
template <class Work>
void parallelFor(std::size_t count, unsigned threads, Work work) {
  const std::size_t workers = std::min<std::size_t>(std::max(threads, 1u), count);
  if (workers <= 1) {
    for (std::size_t i = 0; i < count; ++i) work(i, 0u);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::mutex failureLock;
  std::exception_ptr failure;
  auto run = [&](unsigned worker) {
    try {
      for (std::size_t i; (i = next.fetch_add(1)) < count;) work(i, worker);
    } catch (...) {
      next = count;
      std::lock_guard guard(failureLock);
      if (!failure) failure = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> pool;
    pool.reserve(workers - 1);
    for (unsigned w = 1; w < workers; ++w) pool.emplace_back(run, w);
    run(0);
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace nimbrel
