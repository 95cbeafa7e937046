#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace nimbrel {

// Pieces of work handed to a few threads of their own while the caller goes on making more;
// their results come back on the caller's thread in the order the pieces were given. At most
// `mostOut` pieces are out at once: giving one more first takes back the oldest. While the
// caller waits for a piece, it does one no thread has begun yet, so a machine too busy to run
// the threads soon costs the caller nothing. Each thread keeps its own `Tool` (a parser, say)
// for all the pieces it does; the caller lends its own for those it does. With no thread (none
// asked for, or none could be started) every piece is done as it is given.
template <class Result, class Tool>
class InOrderWorkers {
 public:
  using Work = std::function<Result(Tool&)>;

  InOrderWorkers(unsigned threads, std::size_t mostOut, Tool& callersTool)
      : mostOut_(std::max<std::size_t>(mostOut, 1)), callersTool_(callersTool) {
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
      try {
        threads_.emplace_back([this] { serve(); });
      } catch (const std::system_error&) {
        break;  // fewer threads; the caller does the rest
      }
    }
  }
  // Waits for the pieces being done; those not begun are dropped.
  ~InOrderWorkers() {
    {
      std::lock_guard guard(lock_);
      stopping_ = true;
    }
    begin_.notify_all();
    for (auto& thread : threads_) thread.join();
  }
  InOrderWorkers(const InOrderWorkers&) = delete;
  InOrderWorkers& operator=(const InOrderWorkers&) = delete;

  // Hands `work` out; results of earlier pieces may be passed to `take` first. An exception a
  // piece threw is thrown here, where its result would have been taken.
  template <class Take>
  void give(Work work, Take&& take) {
    if (threads_.empty()) {
      Result result = work(callersTool_);
      take(result);
      return;
    }
    while (out() >= mostOut_) takeOldest(take);
    {
      std::lock_guard guard(lock_);
      pieces_.push_back(Piece{std::move(work)});
    }
    begin_.notify_one();
  }

  // Passes the results of every piece out to `take`, in order, once each is done.
  template <class Take>
  void takeAll(Take&& take) {
    while (out() > 0) takeOldest(take);
  }

 private:
  struct Piece {
    Work work;
    std::optional<Result> result;
    std::exception_ptr failure;
    bool done = false;
  };

  std::size_t out() {
    std::lock_guard guard(lock_);
    return pieces_.size();
  }

  static void run(Piece& piece, Tool& tool) {
    try {
      piece.result.emplace(piece.work(tool));
    } catch (...) {
      piece.failure = std::current_exception();
    }
    piece.work = nullptr;  // what it held goes now
  }

  // The next piece no one has begun, taken; null when there is none. Pieces stay where they
  // are in the queue, which only grows at its back and shrinks at its front, until taken back.
  Piece* claim() {
    if (nextToBegin_ - firstOut_ >= pieces_.size()) return nullptr;
    return &pieces_[static_cast<std::size_t>(nextToBegin_++ - firstOut_)];
  }

  void serve() {
    Tool tool{};
    std::unique_lock guard(lock_);
    for (;;) {
      Piece* piece = nullptr;
      begin_.wait(guard, [&] { return stopping_ || (piece = claim()) != nullptr; });
      if (piece == nullptr) return;
      guard.unlock();
      run(*piece, tool);
      guard.lock();
      piece->done = true;
      done_.notify_all();
    }
  }

  template <class Take>
  void takeOldest(Take& take) {
    std::unique_lock guard(lock_);
    while (!pieces_.front().done) {
      if (Piece* piece = claim()) {
        guard.unlock();
        run(*piece, callersTool_);
        guard.lock();
        piece->done = true;
      } else {
        done_.wait(guard);
      }
    }
    Piece oldest = std::move(pieces_.front());
    pieces_.pop_front();
    ++firstOut_;
    guard.unlock();
    if (oldest.failure) std::rethrow_exception(oldest.failure);
    take(*oldest.result);
  }

  const std::size_t mostOut_;
  Tool& callersTool_;
  std::mutex lock_;
  std::condition_variable begin_;  // a piece waits to be begun, or the threads stop
  std::condition_variable done_;   // a thread finished a piece
  std::deque<Piece> pieces_;       // given and not yet taken back, oldest first
  std::uint64_t firstOut_ = 0;     // the number of the piece at the front
  std::uint64_t nextToBegin_ = 0;  // the number of the next piece to begin
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace nimbrel
