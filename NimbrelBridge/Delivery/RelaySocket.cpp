/*
 * Drives a WebSocket client connection on one network thread, which is why the connection's state
 * outside closeMutex carries no lock. start, send, receive and cancel post their work to that
 * thread. An opening runs there as resolve, connect, optional TLS handshake, upgrade request and
 * answer, and a failing step lands in failOpen. Once open, pump turns buffered bytes into at most
 * one waiting message and deliver hands it to the receive handler, while queueFrame and writeNext
 * send frames one at a time. endWith records the first reason for stopping, and later receives
 * report it.
 */
#include "NimbrelBridge/Delivery/RelaySocket.hpp"

#include <pthread.h>

#include <asio/connect.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "NimbrelBridge/Server/WebSocket.hpp"
#include "NimbrelProtocol/Relay/Base64.hpp"
#include "NimbrelProtocol/Relay/RelayPipeError.hpp"
#include "Platform/SecureRandom.hpp"

namespace nimbrel::bridge {

using asio::ip::tcp;

namespace relay_socket_detail {

constexpr std::size_t kMaxResponseHead = 16384;
constexpr std::size_t kReadChunk = 65536;

struct Target {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string hostHeader;
  std::string path;  // with its query
};

// Returns nothing for a scheme other than ws or wss, for an authority containing '@', and for an
// empty host or port. With "h:8443" as the authority the host is "h" and the port "8443"; "h"
// alone takes 443 for wss or 80 for ws, and "h:" is refused for its empty port.
std::optional<Target> targetOf(const Url& url) {
  Target target;
  const std::string_view scheme = url.scheme();
  if (scheme == "wss") {
    target.tls = true;
  } else if (scheme != "ws") {
    return std::nullopt;
  }
  const std::string& text = url.absolute;
  const std::size_t authorityAt = scheme.size() + 3;
  if (text.compare(scheme.size(), 3, "://") != 0) return std::nullopt;
  std::size_t end = text.find_first_of("/?#", authorityAt);
  if (end == std::string::npos) end = text.size();
  std::string authority = text.substr(authorityAt, end - authorityAt);
  if (authority.find('@') != std::string::npos) return std::nullopt;
  target.hostHeader = authority;
  std::string port = target.tls ? "443" : "80";
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    target.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      port = authority.substr(close + 2);
    }
  } else {
    const std::size_t colon = authority.rfind(':');
    target.host = authority.substr(0, colon);
    if (colon != std::string::npos) port = authority.substr(colon + 1);
  }
  if (target.host.empty() || port.empty()) return std::nullopt;
  target.port = port;
  std::string rest = text.substr(end);
  if (const std::size_t hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
  target.path = rest.empty() || rest.front() != '/' ? "/" + rest : rest;
  return target;
}

std::array<unsigned char, 4> frameMask() {
  std::array<unsigned char, 4> mask{};
  if (!fillSecureRandom(mask)) mask = {0x5A, 0xC3, 0x96, 0x3C};
  return mask;
}

std::string describe(const std::error_code& error) {
  return "The relay connection failed: " + error.message() + ".";
}

}  // namespace relay_socket_detail

struct RelaySocket::Impl : std::enable_shared_from_this<RelaySocket::Impl> {
  // The assembler reads this->options because the parameter of the same name has been moved from
  // by then. That works only while options is declared before assembler, since members are
  // initialised in declaration order.
  Impl(asio::io_context& io, relay_socket_detail::Target target, Options options)
      : io(io),
        target(std::move(target)),
        options(std::move(options)),
        tcpSocket(io),
        resolver(io),
        assembler(this->options.maxMessageBytes) {
    // Held weakly, so a socket never keeps its owner's queue alive.
    timers = this->options.timers;
    this->options.timers.reset();
  }

  asio::io_context& io;
  relay_socket_detail::Target target;
  Options options;
  tcp::socket tcpSocket;
  tcp::resolver resolver;
  std::unique_ptr<asio::ssl::context> tlsContext;
  // Wraps tcpSocket by reference, so it is declared after it and destroyed first.
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls;
  std::string key;
  Done opened;
  // Set by make() and checked in start(), so a bad address is reported through the opened
  // callback.
  bool validTarget = false;

  // Bounds the opening; on the io thread only. `armed` tells a current expiry from a stale one.
  struct OpeningTimer {
    TimerHandle handle;                         // on the given executor
    std::unique_ptr<asio::steady_timer> timer;  // on the network queue
    std::uint64_t armed = 0;
  };
  OpeningTimer requestTimer;
  OpeningTimer idleTimer;
  std::weak_ptr<Executor> timers;

  // On the io thread only.
  bool open = false;
  bool ended = false;  // no more messages will come
  std::string endError = "The relay closed the connection.";
  bool reading = false;
  // Set when the close frame is queued, not when it is written, so nothing can be queued behind
  // it.
  bool closeSent = false;
  // Bytes received but not yet decoded: first the upgrade answer, then frames, which may begin in
  // the same read as the end of the answer.
  std::string buffer;
  std::string chunk = std::string(relay_socket_detail::kReadChunk, '\0');
  WebSocket::MessageAssembler assembler;
  std::deque<Message> inbox;
  Received waiting;
  struct Outgoing {
    std::string bytes;
    Done done;
    bool closeAfter = false;
  };
  // The front element is the one being written. It stays in place until its write completes, and
  // appending to a deque doesn't move it, so the buffer handed to asio remains valid.
  std::deque<Outgoing> outgoing;
  bool writing = false;

  // Any thread.
  mutable std::mutex closeMutex;
  std::optional<std::uint16_t> peerCode;
  std::optional<std::string> peerReason;

  template <class Handler>
  void readSome(Handler&& handler) {
    if (tls) {
      tls->async_read_some(asio::buffer(chunk), std::forward<Handler>(handler));
    } else {
      tcpSocket.async_read_some(asio::buffer(chunk), std::forward<Handler>(handler));
    }
  }
  template <class Handler>
  void writeAll(const std::string& bytes, Handler&& handler) {
    if (tls) {
      asio::async_write(*tls, asio::buffer(bytes), std::forward<Handler>(handler));
    } else {
      asio::async_write(tcpSocket, asio::buffer(bytes), std::forward<Handler>(handler));
    }
  }

  // NaN becomes 0, since std::clamp would let it through, and the ceiling of 3.0e7 seconds, or
  // 3e16 nanoseconds, fits a 64-bit count. Negative values become 0 as well and expire without
  // delay.
  void armOpening(OpeningTimer& slot, double seconds) {
    disarm(slot);
    seconds = std::clamp(std::isnan(seconds) ? 0.0 : seconds, 0.0, 3.0e7);
    std::weak_ptr<Impl> weak = weak_from_this();
    OpeningTimer* which = &slot;
    // disarm has just raised the number. If the first arming takes 1 and an answer re-arms the
    // slot with 2, an expiry already queued with 1 no longer matches and does nothing. The raw
    // slot pointer is read only after the lock shows that the Impl holding it still exists.
    const std::uint64_t number = slot.armed;
    auto expire = [weak, which, number] {
      auto self = weak.lock();
      if (self && which->armed == number) self->openingTimedOut();
    };
    // The given executor may run its callbacks on another thread, so the expiry is posted back to
    // the network queue. Without an executor, or once its owner has let it go, the network queue's
    // own timer takes over.
    if (auto executor = timers.lock()) {
      asio::io_context* context = &io;
      slot.handle =
          executor->schedule(seconds, [context, expire] { asio::post(*context, expire); });
      return;
    }
    if (!slot.timer) slot.timer = std::make_unique<asio::steady_timer>(io);
    slot.timer->expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(
        std::chrono::duration<double>(seconds)));
    slot.timer->async_wait([expire](const std::error_code& error) {
      if (!error) expire();
    });
  }

  void disarm(OpeningTimer& slot) {
    ++slot.armed;
    slot.handle.cancel();
    if (slot.timer) slot.timer->cancel();
  }

  void openingTimedOut() {
    if (open || ended) return;
    failOpen(relay::RelayPipeError::timeout().description());
  }

  // The relay answered a step of the opening.
  void heardWhileOpening() { armOpening(idleTimer, options.idleTimeout); }

  // The request timer is armed once and covers the entire opening, while the idle timer starts
  // again after each answered step. A finished name lookup doesn't count as one, so resolving and
  // connecting share a single idle period. The handlers hold the Impl rather than the RelaySocket,
  // so they remain valid after the socket object is gone.
  void start() {
    armOpening(requestTimer, options.requestTimeout);
    armOpening(idleTimer, options.idleTimeout);
    auto self = shared_from_this();
    resolver.async_resolve(target.host, target.port,
                           [self](const std::error_code& error, tcp::resolver::results_type found) {
                             if (error) return self->failOpen(relay_socket_detail::describe(error));
                             asio::async_connect(
                                 self->tcpSocket, found,
                                 [self](const std::error_code& failed, const tcp::endpoint&) {
                                   if (failed)
                                     return self->failOpen(relay_socket_detail::describe(failed));
                                   self->heardWhileOpening();
                                   std::error_code ignored;
                                   self->tcpSocket.set_option(tcp::no_delay(true), ignored);
                                   self->secure();
                                 });
                           });
  }

  void secure() {
    if (!target.tls) return upgrade();
    tlsContext = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    std::error_code ignored;
    tlsContext->set_default_verify_paths(ignored);
    if (!options.caFile.empty()) tlsContext->load_verify_file(options.caFile, ignored);
    // This must precede the stream's creation, since OpenSSL copies the verify mode from the
    // context into each new connection.
    tlsContext->set_verify_mode(asio::ssl::verify_peer);
    tls = std::make_unique<asio::ssl::stream<tcp::socket&>>(tcpSocket, *tlsContext);
    tls->set_verify_callback(asio::ssl::host_name_verification(target.host));
    SSL_set_tlsext_host_name(tls->native_handle(), target.host.c_str());
    auto self = shared_from_this();
    tls->async_handshake(asio::ssl::stream_base::client, [self](const std::error_code& error) {
      if (error) return self->failOpen(relay_socket_detail::describe(error));
      self->heardWhileOpening();
      self->upgrade();
    });
  }

  void upgrade() {
    std::string nonce(16, '\0');
    if (!fillSecureRandom({reinterpret_cast<unsigned char*>(nonce.data()), nonce.size()})) {
      return failOpen("The secure random generator failed.");
    }
    // The 16 random bytes encode to a 24-character key, which is kept because acceptsUpgrade
    // checks the relay's answer against it.
    key = relay::base64Encode(nonce);
    auto request = std::make_shared<std::string>(
        WebSocket::upgradeRequest(target.hostHeader, target.path, key, options.headers));
    auto self = shared_from_this();
    writeAll(*request, [self, request](const std::error_code& error, std::size_t) {
      if (error) return self->failOpen(relay_socket_detail::describe(error));
      self->readHead();
    });
  }

  void readHead() {
    auto self = shared_from_this();
    readSome([self](const std::error_code& error, std::size_t got) {
      // Tested before the error, so that an aborted read reports why the socket ended and not the
      // abort that followed.
      if (self->ended) return self->failOpen(self->endError);  // timed out or cancelled
      if (error) return self->failOpen(relay_socket_detail::describe(error));
      self->heardWhileOpening();
      self->buffer.append(self->chunk, 0, got);
      const std::size_t end = self->buffer.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (self->buffer.size() > relay_socket_detail::kMaxResponseHead) {
          return self->failOpen("The relay sent an oversized answer.");
        }
        return self->readHead();
      }
      const std::string head = self->buffer.substr(0, end);
      // Drops the head and its four terminator bytes. What remains is the start of the frames,
      // which pump decodes below without waiting for another read.
      self->buffer.erase(0, end + 4);
      if (!WebSocket::acceptsUpgrade(head, self->key)) {
        const std::size_t line = head.find("\r\n");
        return self->failOpen("The relay refused the connection (" + head.substr(0, line) + ").");
      }
      self->open = true;
      self->disarm(self->requestTimer);
      self->disarm(self->idleTimer);
      // Exchanging the callback for null makes it run once, and it runs before pump can hand over
      // a first message.
      if (auto done = std::exchange(self->opened, nullptr)) done(Status::success());
      self->pump();
    });
  }

  // Ends the socket and answers both callbacks that may be waiting: opened with this message, and
  // a pending receive with endError, which keeps an earlier reason if there was one. After a
  // time-out the aborted step comes through here again and finds opened already empty.
  void failOpen(const std::string& message) {
    endWith(message);
    dropConnection();
    if (auto done = std::exchange(opened, nullptr)) done(Error{message});
    deliver();
  }

  // Parses what is buffered, delivers, and reads more while nothing waits to be received.
  void pump() {
    // Stops at the first complete message. Frames behind it, pings and a close included, stay
    // undecoded until that message is taken, and no read is started meanwhile, which lets TCP slow
    // the relay down.
    while (!ended && inbox.empty()) {
      auto decoded = WebSocket::decodeFromServer(buffer, options.maxMessageBytes);
      if (std::holds_alternative<std::monostate>(decoded)) break;
      if (std::holds_alternative<WebSocket::FrameError>(decoded)) {
        protocolError(std::get<WebSocket::FrameError>(decoded) == WebSocket::FrameError::tooLarge
                          ? 1009
                          : 1002);
        break;
      }
      auto frame = std::get<WebSocket::Frame>(std::move(decoded));
      buffer.erase(0, frame.consumed);
      onFrame(std::move(frame));
    }
    deliver();
    if (!ended && inbox.empty() && !reading) readMore();
  }

  void readMore() {
    reading = true;
    auto self = shared_from_this();
    readSome([self](const std::error_code& error, std::size_t got) {
      self->reading = false;
      if (self->ended) return;
      if (error) {
        self->endWith(self->peerClosed() ? "The relay closed the connection."
                                         : "The relay connection was lost.");
        self->dropConnection();
        return self->deliver();
      }
      self->buffer.append(self->chunk, 0, got);
      self->pump();
    });
  }

  bool peerClosed() const {
    std::lock_guard lock(closeMutex);
    return peerCode.has_value();
  }

  void onFrame(WebSocket::Frame frame) {
    using WebSocket::Opcode;
    switch (frame.opcode) {
      case Opcode::ping:
        queueFrame(Opcode::pong, frame.payload, nullptr);
        return;
      case Opcode::pong:
        return;
      case Opcode::close: {
        auto info = WebSocket::parseClosePayload(frame.payload);
        {
          std::lock_guard lock(closeMutex);
          // A close frame without a code is recorded as 1005, so a set peerCode always means that
          // a close frame arrived.
          peerCode = info.code.value_or(1005);
          peerReason = info.reason;
        }
        // Recorded before the reply is queued, so that writeNext keeps this reason when it drops
        // the connection after sending it.
        endWith("The relay closed the connection.");
        sendClose(1000, {});
        return;
      }
      default:
        break;
    }
    auto assembled = assembler.feed(std::move(frame));
    if (auto* message = std::get_if<WebSocket::MessageAssembler::Message>(&assembled)) {
      inbox.push_back(Message{message->opcode == Opcode::binary, std::move(message->payload)});
    } else if (auto* error = std::get_if<WebSocket::MessageAssembler::Error>(&assembled)) {
      protocolError(*error == WebSocket::MessageAssembler::Error::tooLarge ? 1009 : 1002);
    }
  }

  void protocolError(std::uint16_t code) {
    endWith("The relay sent a malformed message.");
    sendClose(code, {});
  }

  void endWith(const std::string& message) {
    if (ended) return;
    ended = true;
    endError = message;
  }

  void deliver() {
    if (!waiting) return;
    // A message decoded before the end is still handed over; the error comes with the receive
    // after it.
    if (!inbox.empty()) {
      auto handler = std::exchange(waiting, nullptr);
      Message message = std::move(inbox.front());
      inbox.pop_front();
      handler(std::move(message));
      if (inbox.empty() && !ended && !reading) pump();
    } else if (ended) {
      auto handler = std::exchange(waiting, nullptr);
      handler(Error{endError});
    }
  }

  void queueFrame(WebSocket::Opcode opcode, std::string_view payload, Done done,
                  bool closeAfter = false) {
    // Sends aren't held back for the opening: one that arrives before open is set, or after a
    // close frame was queued, fails with endError.
    if (closeSent || !open) {
      if (done) done(Error{endError});
      return;
    }
    outgoing.push_back({WebSocket::encodeMasked(opcode, payload, relay_socket_detail::frameMask()),
                        std::move(done), closeAfter});
    if (closeAfter) closeSent = true;
    writeNext();
  }

  void writeNext() {
    if (writing || outgoing.empty()) return;
    writing = true;
    auto self = shared_from_this();
    writeAll(outgoing.front().bytes, [self](const std::error_code& error, std::size_t) {
      self->writing = false;
      Outgoing sent = std::move(self->outgoing.front());
      self->outgoing.pop_front();
      if (sent.done)
        sent.done(error ? Status(Error{relay_socket_detail::describe(error)}) : Status::success());
      // Nothing can be queued behind a close frame, so after one the loop below finds the queue
      // empty; after an error it fails the sends still waiting.
      if (error || sent.closeAfter) {
        self->endWith(error ? relay_socket_detail::describe(error) : self->endError);
        self->dropConnection();
        for (auto& left : self->outgoing) {
          if (left.done) left.done(Error{self->endError});
        }
        self->outgoing.clear();
        return self->deliver();
      }
      self->writeNext();
    });
  }

  void sendClose(std::uint16_t code, const std::string& reason) {
    if (!open) {
      dropConnection();
      return;
    }
    if (closeSent) return;
    queueFrame(WebSocket::Opcode::close, WebSocket::closePayload(code, reason), nullptr, true);
  }

  // A pending receive fails at once, yet frames queued earlier are still written ahead of the
  // close frame, and the connection drops when that is out. Before the opening finishes there is
  // no close frame: dropping the connection aborts the pending step, whose failOpen then reports
  // to opened. On an open socket, repeated calls change nothing, because endWith and closeSent
  // keep the first one.
  void cancel(std::uint16_t code, const std::string& reason) {
    endWith("The relay connection was cancelled.");
    sendClose(code, reason);
    deliver();
  }

  // Closing aborts the pending reads and writes, and their handlers then release the Impl they
  // hold. Errors are ignored, as this may run for a socket that never connected or is already
  // closed.
  void dropConnection() {
    disarm(requestTimer);
    disarm(idleTimer);
    std::error_code ignored;
    resolver.cancel();
    tcpSocket.shutdown(tcp::socket::shutdown_both, ignored);
    tcpSocket.close(ignored);
  }
};

namespace relay_socket_detail {

struct Network {
  asio::io_context io{1};
  // Keeps run() from returning while no socket has work pending.
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread;
};
Network* network = nullptr;

// Stops the queue at exit before OpenSSL frees its state, so no handler seals, opens or draws
// a mask after that. The context itself is never destroyed: what it still holds is dropped
// with the process.
void stopNetwork() {
  network->io.stop();
  // If exit was called on the network thread itself, joining would make that thread wait for its
  // own end.
  if (network->thread.joinable() && network->thread.get_id() != std::this_thread::get_id()) {
    network->thread.join();
  }
}

}  // namespace relay_socket_detail

asio::io_context& RelaySocket::network() {
  static const bool started = [] {
    // OpenSSL's own exit handler is registered first, so it runs after stopNetwork. Its
    // configuration is loaded here too: loaded later on the network thread, the thread's error
    // state made meanwhile would never be freed.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    auto* made = new relay_socket_detail::Network;
    made->thread = std::thread([made] {
      pthread_setname_np(pthread_self(), "relay.net");
      made->io.run();
    });
    relay_socket_detail::network = made;
    std::atexit(relay_socket_detail::stopNetwork);
    return true;
  }();
  (void)started;
  return relay_socket_detail::network->io;
}

std::shared_ptr<RelaySocket> RelaySocket::make(const Url& url, Options options) {
  auto target = relay_socket_detail::targetOf(url);
  // An unusable address still gets an Impl, with an empty target that start() never tries to
  // resolve, so make() has no failure result to check.
  auto impl = std::make_shared<Impl>(network(), target.value_or(relay_socket_detail::Target{}),
                                     std::move(options));
  impl->validTarget = target.has_value();
  return std::make_shared<RelaySocket>(impl);
}

void RelaySocket::start(Done opened) {
  auto impl = impl_;
  asio::post(impl->io, [impl, opened = std::move(opened)]() mutable {
    impl->opened = std::move(opened);
    if (!impl->validTarget) return impl->failOpen("Bad relay address.");
    if (impl->ended) return impl->failOpen(impl->endError);  // cancelled before it started
    impl->start();
  });
}

std::shared_ptr<RelaySocket> RelaySocket::connect(const Url& url, Options options, Done opened) {
  auto socket = make(url, std::move(options));
  socket->start(std::move(opened));
  return socket;
}

RelaySocket::~RelaySocket() {
  auto impl = impl_;
  asio::post(impl->io, [impl] { impl->cancel(1001, {}); });
}

void RelaySocket::send(Message message, Done done) {
  auto impl = impl_;
  asio::post(impl->io, [impl, message = std::move(message), done = std::move(done)]() mutable {
    impl->queueFrame(message.binary ? WebSocket::Opcode::binary : WebSocket::Opcode::text,
                     message.data, std::move(done));
  });
}

void RelaySocket::receive(Received handler) {
  auto impl = impl_;
  asio::post(impl->io, [impl, handler = std::move(handler)]() mutable {
    // Replaces a handler that is still waiting, which would then never be called; hence one
    // receive at a time.
    impl->waiting = std::move(handler);
    impl->deliver();
    if (!impl->ended && impl->open && impl->inbox.empty() && !impl->reading) impl->pump();
  });
}

void RelaySocket::cancel(std::uint16_t code, std::string reason) {
  auto impl = impl_;
  asio::post(impl->io, [impl, code, reason = std::move(reason)] { impl->cancel(code, reason); });
}

std::optional<std::uint16_t> RelaySocket::closeCode() const {
  std::lock_guard lock(impl_->closeMutex);
  return impl_->peerCode;
}

std::optional<std::string> RelaySocket::closeReason() const {
  std::lock_guard lock(impl_->closeMutex);
  return impl_->peerReason;
}

}  // namespace nimbrel::bridge
