// The thread that serves the prompt socket: every connection from one poll set, from the accept
// through its request line and its wait to the reply, so holding a prompt costs no thread.
// Only this thread touches the connections' descriptors; other threads end a prompt by leaving
// its reply in the loop's outbox and waking it.
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <unordered_map>

#include "NimbrelBridge/Delivery/PromptBrokerLoop.hpp"

namespace nimbrel::bridge {

namespace prompt_loop_detail {

// Out of descriptors or buffers for now: some come free again.
bool isTransientAcceptError(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

bool isOwnPeer(int fd, uid_t allowed) {
  ucred peer{};
  socklen_t length = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && length == sizeof peer &&
         peer.uid == allowed;
}

constexpr std::uint64_t kListener = 0;
constexpr double kNever = std::numeric_limits<double>::infinity();

}  // namespace prompt_loop_detail

using namespace prompt_loop_detail;

class PromptBroker::Serving {
 public:
  Serving(PromptBroker& broker, std::shared_ptr<Loop> loop)
      : broker_(broker), loop_(std::move(loop)) {}

  void run() {
    ::pthread_setname_np(::pthread_self(), "prompt.broker");
    if (!loop_->poll.watch(loop_->listenFd, kListener, true, false)) closeListener();
    for (;;) {
      for (const PollSet::Ready& ready : loop_->poll.wait(timeout())) {
        if (ready.key == kListener) {
          acceptAll();
        } else if (const auto found = connections_.find(ready.key); found != connections_.end()) {
          serve(found->first, found->second, ready);
        }
      }
      if (Steady::now() >= nextSweep_ || broker_.clock_->monotonic() >= nearest_) sweep();
      if (acceptPaused_ && Steady::now() >= acceptResume_) resumeAccepting();
      deliver();
      if (stopping_ && connections_.empty()) break;
    }
    closeListener();
    for (auto& [key, connection] : connections_) ::close(connection.fd);
    broker_.connections_ -= static_cast<int>(connections_.size());
  }

 private:
  using Steady = std::chrono::steady_clock;
  enum class Phase { reading, held, writing };
  struct Connection {
    int fd = -1;
    Phase phase = Phase::reading;
    std::string buffer;   // reading: the line so far; writing: what is left of the reply
    double deadline = 0;  // on the broker's clock: of the line, the wait or the reply
    std::string id;       // held: the prompt
    std::string chatId;
    HookHold hold = HookHold::hold;
    double graceEnd = 0;
  };

  // Up to the next look at the clock, the next deadline, or the end of a pause in accepting.
  int timeout() const {
    if (connections_.empty() && !acceptPaused_) return -1;
    auto wake = nextSweep_;
    if (acceptPaused_) wake = std::min(wake, acceptResume_);
    const auto untilWake =
        std::chrono::ceil<std::chrono::milliseconds>(wake - Steady::now()).count();
    int ms = static_cast<int>(std::max<decltype(untilWake)>(0, untilWake));
    if (nearest_ != kNever) ms = std::min(ms, broker_.pollUntil(nearest_));
    return ms;
  }

  std::chrono::milliseconds lookInterval() const {
    return inGrace_ ? broker_.gracePoll : broker_.holdPoll;
  }

  void acceptAll() {
    while (loop_->listenFd >= 0) {
      const int fd = ::accept4(loop_->listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        if (isTransientAcceptError(errno)) {
          loop_->poll.watch(loop_->listenFd, kListener, false, false);
          acceptPaused_ = true;
          acceptResume_ = Steady::now() + broker_.acceptPause;
          return;
        }
        closeListener();  // broken: nothing more is accepted until the next start()
        return;
      }
      if (static_cast<int>(connections_.size()) >= broker_.maxConnections ||
          !isOwnPeer(fd, broker_.allowedUid)) {
        ::close(fd);
        continue;
      }
      const std::uint64_t key = nextKey_++;
      if (!loop_->poll.watch(fd, key, true, false)) {
        ::close(fd);
        continue;
      }
      Connection connection;
      connection.fd = fd;
      connection.deadline = broker_.clock_->monotonic() + lineTimeout;
      nearest_ = std::min(nearest_, connection.deadline);
      connections_.emplace(key, std::move(connection));
      ++broker_.connections_;
      if (connections_.size() == 1) nextSweep_ = Steady::now() + lookInterval();
    }
  }

  void resumeAccepting() {
    acceptPaused_ = false;
    if (loop_->listenFd >= 0) loop_->poll.watch(loop_->listenFd, kListener, true, false);
  }

  void closeListener() {
    if (loop_->listenFd < 0) return;
    ::close(loop_->listenFd);
    loop_->listenFd = -1;
    acceptPaused_ = false;
  }

  void serve(std::uint64_t key, Connection& connection, const PollSet::Ready& ready) {
    switch (connection.phase) {
      case Phase::reading:
        return readLine(key, connection);
      case Phase::held:
        return watchPeer(key, connection);
      case Phase::writing:
        if (ready.writable || ready.failed) sendReply(key, connection);
        return;
    }
  }

  void readLine(std::uint64_t key, Connection& connection) {
    switch (prompt_lines::readSome(connection.fd, connection.buffer, maxLineBytes)) {
      case prompt_lines::Read::waiting:
        return;
      case prompt_lines::Read::ended:
        return close(key);
      case prompt_lines::Read::line:
        break;
    }
    const std::string text = std::move(connection.buffer);
    connection.buffer = std::string();
    Admission admission = broker_.admit(text, loop_);
    if (admission.id.empty()) {
      if (!admission.reply) return close(key);
      return startReply(key, connection, std::move(*admission.reply));
    }
    connection.phase = Phase::held;
    connection.id = admission.id;
    connection.chatId = std::move(admission.chatId);
    connection.hold = admission.hold;
    connection.deadline = admission.deadline;
    connection.graceEnd = admission.graceEnd;
    nearest_ = std::min(nearest_, connection.deadline);
    if (connection.hold == HookHold::grace && !inGrace_) {
      inGrace_ = true;
      nextSweep_ = std::min(nextSweep_, Steady::now() + broker_.gracePoll);
    }
    byId_[admission.id] = key;
  }

  // A byte that comes while the prompt waits is ignored; the end of the stream or an error
  // means the peer has gone.
  void watchPeer(std::uint64_t key, Connection& connection) {
    char chunk[8192];
    for (int reads = 0; reads < 8; ++reads) {
      const ssize_t got = ::recv(connection.fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (got > 0) continue;
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      broker_.peerGone(connection.id, *loop_);
      return close(key);
    }
  }

  void startReply(std::uint64_t key, Connection& connection, std::string reply) {
    connection.phase = Phase::writing;
    connection.buffer = std::move(reply);
    connection.deadline = broker_.clock_->monotonic() + replyTimeout;
    nearest_ = std::min(nearest_, connection.deadline);
    if (!connection.id.empty()) byId_.erase(connection.id);
    sendReply(key, connection);
  }

  void sendReply(std::uint64_t key, Connection& connection) {
    switch (prompt_lines::sendSome(connection.fd, connection.buffer)) {
      case prompt_lines::Send::waiting:
        if (!loop_->poll.watch(connection.fd, key, false, true)) close(key);
        return;
      case prompt_lines::Send::done:
        ::shutdown(connection.fd, SHUT_RDWR);
        return close(key);
      case prompt_lines::Send::failed:
        return close(key);
    }
  }

  void close(std::uint64_t key) {
    const auto found = connections_.find(key);
    if (found == connections_.end()) return;
    if (!found->second.id.empty()) byId_.erase(found->second.id);
    ::close(found->second.fd);
    connections_.erase(found);
    --broker_.connections_;
  }

  // Writes the replies of prompts ended elsewhere, and notices that the broker has stopped.
  void deliver() {
    std::map<std::string, std::optional<std::string>> replies;
    bool stopping = false;
    {
      std::lock_guard guard(broker_.lock_);
      replies.swap(loop_->outbox);
      stopping = loop_->stopping;
    }
    for (auto& [id, reply] : replies) {
      const auto found = byId_.find(id);
      if (found == byId_.end()) continue;  // its peer has gone already
      const std::uint64_t key = found->second;
      Connection& connection = connections_.at(key);
      if (reply) {
        startReply(key, connection, std::move(*reply));
      } else {
        ::shutdown(connection.fd, SHUT_RDWR);
        close(key);
      }
    }
    if (stopping && !stopping_) {
      // Nothing more is accepted; lines not yet read are dropped. The prompts stop() ended
      // have their replies written before the thread ends.
      stopping_ = true;
      closeListener();
      std::vector<std::uint64_t> reading;
      for (const auto& [key, connection] : connections_) {
        if (connection.phase == Phase::reading) reading.push_back(key);
      }
      for (const auto key : reading) close(key);
    }
  }

  // Deadlines on the broker's clock, and the hold rule asked again for requests in grace.
  void sweep() {
    const double now = broker_.clock_->monotonic();
    std::vector<std::uint64_t> expired;
    std::vector<std::pair<std::string, std::string>> graceful;  // id, chat
    for (const auto& [key, connection] : connections_) {
      if (connection.phase != Phase::held) {
        if (now >= connection.deadline) expired.push_back(key);
      } else if (connection.hold == HookHold::grace) {
        graceful.emplace_back(connection.id, connection.chatId);
      }
    }
    for (const auto key : expired) close(key);
    for (const auto& [id, chatId] : graceful) askAgain(id, chatId);

    nearest_ = kNever;
    inGrace_ = false;
    std::vector<std::string> timedOut;
    for (const auto& [key, connection] : connections_) {
      if (connection.phase == Phase::held && now >= connection.deadline) {
        timedOut.push_back(connection.id);
        continue;
      }
      nearest_ = std::min(nearest_, connection.deadline);
      inGrace_ =
          inGrace_ || (connection.phase == Phase::held && connection.hold == HookHold::grace);
    }
    for (const auto& id : timedOut) broker_.timeOut(id);
    nextSweep_ = Steady::now() + lookInterval();
  }

  void askAgain(const std::string& id, const std::string& chatId) {
    const HookHold again = broker_.holdHook ? broker_.holdHook(chatId) : HookHold::release;
    const auto found = byId_.find(id);
    if (found == byId_.end()) return;
    Connection& connection = connections_.at(found->second);
    if (again == HookHold::release ||
        (again == HookHold::grace && broker_.clock_->monotonic() >= connection.graceEnd)) {
      broker_.endGrace(id);
      return;
    }
    if (again == HookHold::hold) {
      connection.hold = HookHold::hold;
      if (broker_.describe) {
        if (const auto label = broker_.describe(chatId)) broker_.relabel(id, *label);
      }
    }
  }

  PromptBroker& broker_;
  const std::shared_ptr<Loop> loop_;
  std::unordered_map<std::uint64_t, Connection> connections_;
  std::unordered_map<std::string, std::uint64_t> byId_;  // held connections by prompt id
  std::uint64_t nextKey_ = kListener + 1;
  double nearest_ = kNever;  // the earliest deadline, or later
  bool inGrace_ = false;     // some held request may be in grace
  Steady::time_point nextSweep_ = Steady::now();
  bool acceptPaused_ = false;
  Steady::time_point acceptResume_{};
  bool stopping_ = false;
};

void PromptBroker::serve(const std::shared_ptr<Loop>& loop) {
  Serving(*this, loop).run();
}

}  // namespace nimbrel::bridge
