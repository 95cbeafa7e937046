#include "NimbrelBridge/Server/BridgeServerState.hpp"

namespace nimbrel::bridge {

// Runs the work on the queue after the delay: timed by the host's timer executor when it gave
// one, else on the queue itself.
void BridgeServer::State::later(double delay, std::function<void(State&)> work) {
  if (setup.timers) {
    setup.timers->schedule(delay, [weak = weak_from_this(), work = std::move(work)] {
      auto self = weak.lock();
      if (!self) return;
      asio::post(self->io, [weak, work] {
        if (auto self = weak.lock()) work(*self);
      });
    });
    return;
  }
  auto timer = std::make_shared<asio::steady_timer>(io, server_detail::asDuration(delay));
  timer->async_wait(
      [weak = weak_from_this(), timer, work = std::move(work)](asio::error_code error) {
        auto self = weak.lock();
        if (!error && self) work(*self);
      });
}

// The hub's delayed flush: on the host's timer executor when it gave one, else on the queue.
void BridgeServer::State::scheduleFlush(double delay, std::uint64_t ticket) {
  const auto work = [weak = weak_from_this(), ticket] {
    if (auto self = weak.lock()) self->hub.flushDue(ticket);
  };
  if (setup.timers) {
    setup.timers->schedule(delay, [weak = weak_from_this(), work] {
      if (auto self = weak.lock()) asio::post(self->io, work);
    });
    return;
  }
  auto timer = std::make_shared<asio::steady_timer>(io, server_detail::asDuration(delay));
  timer->async_wait([timer, work](asio::error_code error) {
    if (!error) work();
  });
}

void BridgeServer::State::startTimers() {
  const std::uint64_t generation = ++timerGeneration;
  repeat(rebindInterval, generation, [](State& self) { self.rebind(); });
  repeat(pingInterval, generation, [](State& self) { self.ping(); });
  repeat(feedInterval, generation, [](State& self) { self.channels.pollFeeds(); });
  repeat(sweepInterval, generation, [](State& self) { self.sweep(); });
}

// Closes the connections whose head or body is late or that idle past their time-out.
void BridgeServer::State::sweep() {
  const double at = monotonic();
  for (auto& [key, conn] : std::map(conns)) {
    if (conn->closing || conn->finished) continue;
    const bool headLate =
        !conn->isSocket && conn->headSince && at - *conn->headSince >= limits.headTimeout;
    const bool bodyLate = !conn->isSocket && conn->bodyDue && at >= *conn->bodyDue;
    const double heard =
        conn->isSocket ? conn->lastHeard : std::max(conn->lastHeard, conn->lastWritten);
    if (headLate || bodyLate || at - heard >= limits.idleTimeout) close(conn);
  }
}

void BridgeServer::State::repeat(double interval, std::uint64_t generation, void (*work)(State&)) {
  if (setup.timers) {
    repeatOnExecutor(interval, generation, work);
    return;
  }
  auto timer = std::make_shared<asio::steady_timer>(io);
  queueTimers.push_back(timer);
  repeatOnQueue(timer, interval, generation, work);
}

void BridgeServer::State::repeatOnQueue(const std::shared_ptr<asio::steady_timer>& timer,
                                        double interval, std::uint64_t generation,
                                        void (*work)(State&)) {
  timer->expires_after(server_detail::asDuration(interval));
  timer->async_wait([weak = weak_from_this(), weakTimer = std::weak_ptr(timer), interval,
                     generation, work](asio::error_code error) {
    auto self = weak.lock();
    auto timer = weakTimer.lock();
    if (error || !self || !timer || self->timerGeneration != generation) return;
    work(*self);
    self->repeatOnQueue(timer, interval, generation, work);
  });
}

void BridgeServer::State::repeatOnExecutor(double interval, std::uint64_t generation,
                                           void (*work)(State&)) {
  std::lock_guard lock(timerMutex);
  if (timerGeneration != generation) return;
  executorTimers.push_back(
      setup.timers->schedule(interval, [weak = weak_from_this(), interval, generation, work] {
        auto self = weak.lock();
        if (!self || self->timerGeneration != generation) return;
        asio::post(self->io, [weak, generation, work] {
          auto self = weak.lock();
          if (self && self->timerGeneration == generation) work(*self);
        });
        self->repeatOnExecutor(interval, generation, work);
      }));
}

void BridgeServer::State::stopTimers() {
  ++timerGeneration;
  for (auto& timer : queueTimers) timer->cancel();
  queueTimers.clear();
  std::vector<TimerHandle> handles;
  {
    std::lock_guard lock(timerMutex);
    handles.swap(executorTimers);
  }
  for (const auto& handle : handles) handle.cancel();
}

void BridgeServer::State::ping() {
  const std::string frame = WebSocket::encode(WebSocket::Opcode::ping, "");
  for (auto& [key, conn] : std::map(conns)) {
    if (conn->isSocket) send(conn, frame);
  }
}

void BridgeServer::State::stopOnQueue() {
  stopTimers();
  for (auto& [host, listener] : listeners) {
    asio::error_code ignored;
    listener->close(ignored);
  }
  listeners.clear();
  for (auto& [key, conn] : std::map(conns)) cancel(conn);
  conns.clear();
  tokenlessTurns.clear();
  std::lock_guard lock(statusMutex);
  boundHosts.clear();
}

}  // namespace nimbrel::bridge
