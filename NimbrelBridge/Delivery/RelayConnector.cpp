#include "NimbrelBridge/Delivery/RelayConnector.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/address.hpp>

#include <algorithm>
#include <map>
#include <mutex>
#include <random>

#include "NimbrelBridge/Delivery/RelayPipe.hpp"
#include "NimbrelBridge/Delivery/RelaySocket.hpp"
#include "NimbrelBridge/Delivery/RelayStream.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "NimbrelProtocol/Relay/RelayLiveness.hpp"
#include "Platform/SerialQueue.hpp"

namespace nimbrel::bridge {

namespace relay_connector_detail {

constexpr std::string_view kBadAddress = "Bad relay address.";
constexpr std::string_view kPing = R"({"t":"ping"})";

bool isLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  std::error_code error;
  const auto address = asio::ip::make_address(std::string(host), error);
  return !error && address.is_loopback();
}

// Every request carries the bearer secret, so it goes out only over TLS, or to this machine.
std::optional<Url> controlAddress(const RelayInfo& info) {
  auto url = info.controlURL();
  if (!url) return std::nullopt;
  if (url->scheme() == "wss") return url;
  auto host = url->host();
  if (url->scheme() == "ws" && host && isLoopbackHost(*host)) return url;
  return std::nullopt;
}

// The "sid" of an {"t":"open","sid":...} text whose values are all strings.
std::optional<std::string> openedStream(const std::string& text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  for (const auto& [name, value] : parsed->items()) {
    if (!value.is_string()) return std::nullopt;
  }
  auto t = parsed->find("t");
  auto sid = parsed->find("sid");
  if (t == parsed->end() || sid == parsed->end() || *t != "open") return std::nullopt;
  return sid->get<std::string>();
}

double uniformUnit() {
  static thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

}  // namespace relay_connector_detail

struct RelayConnector::Impl : std::enable_shared_from_this<RelayConnector::Impl> {
  Impl(Setup setupIn, relay::X25519PrivateKey keyIn)
      : setup(std::move(setupIn)),
        key(std::move(keyIn)),
        backoff(setup.timing.backoffBase, setup.timing.backoffCap, 0.5),
        liveness(setup.timing.pingEvery, setup.timing.connectTimeout, setup.timing.silenceTimeout,
                 0) {
    if (!setup.queue) {
      ownQueue = std::make_shared<SerialQueue>("relay.connector");
      setup.queue = ownQueue;
    }
    queue = setup.queue;
    if (!setup.unit) setup.unit = relay_connector_detail::uniformUnit;
    liveness = relay::RelayLiveness(setup.timing.pingEvery, setup.timing.connectTimeout,
                                    setup.timing.silenceTimeout, now());
  }

  Setup setup;
  const relay::X25519PrivateKey key;
  std::shared_ptr<Executor> queue;
  std::shared_ptr<SerialQueue> ownQueue;

  // On the queue only.
  std::shared_ptr<RelaySocket> control;
  // Every stream counts against maxStreams from its "open" until it ends: first as a socket in
  // its handshake, then as a pipe. Both by the order of their opens.
  struct Handshake {
    std::shared_ptr<RelaySocket> socket;
    double opened = 0;
  };
  struct Piped {
    std::shared_ptr<RelayPipe> pipe;
    double opened = 0;
  };
  std::map<std::uint64_t, Handshake> handshakes;
  std::map<std::uint64_t, Piped> pipes;
  std::uint64_t opens = 0;
  bool running = false;
  relay::ReconnectBackoff backoff;
  relay::RelayLiveness liveness;
  std::int64_t generation = 0;

  // Any thread.
  mutable std::mutex mutex;
  Status status;
  std::function<void(const Status&)> onStatus;
  std::atomic<int> maxStreams{defaultMaxStreams};

  double now() const { return queue->clock().monotonic(); }

  void shutDown() {
    queue->runSync([this] { stopOnQueue(); });
    if (ownQueue) ownQueue->stop();
  }

  void setStatus(Status next) {
    std::function<void(const Status&)> callback;
    {
      std::lock_guard lock(mutex);
      if (status == next) return;
      status = next;
      callback = onStatus;
    }
    if (callback) callback(next);
  }

  RelayInfo relayInfo() const { return RelayInfo{setup.url, setup.identity.macId, ""}; }

  RelaySocket::Options socketOptions(std::size_t maxMessageBytes) const {
    RelaySocket::Options options;
    options.headers = {{"Authorization", "Bearer " + setup.identity.macSecret}};
    options.maxMessageBytes = maxMessageBytes;
    options.caFile = setup.caFile;
    options.timers = queue;
    return options;
  }

  // Queue work that holds the connector weakly.
  template <class F>
  void onQueue(F&& work) {
    std::weak_ptr<Impl> weak = weak_from_this();
    queue->post([weak, work = std::forward<F>(work)]() mutable {
      if (auto self = weak.lock()) work(*self);
    });
  }

  void connect() {
    auto url = relay_connector_detail::controlAddress(relayInfo());
    if (!url) return setStatus(Status::failed(std::string(relay_connector_detail::kBadAddress)));
    const std::int64_t number = ++generation;
    setStatus(Status::connecting());
    std::weak_ptr<Impl> weak = weak_from_this();
    auto socket = RelaySocket::make(*url, socketOptions(1048576));
    std::weak_ptr<RelaySocket> weakSocket = socket;
    socket->start([weak, weakSocket, number](nimbrel::Status opened) {
      auto socket = weakSocket.lock();
      if (!opened || !socket) return;
      if (auto self = weak.lock()) self->sendPing(socket, number);
    });
    control = socket;
    liveness.opened(now());
    receiveLoop(socket, number);
    armLiveness(number);
  }

  void sendPing(const std::shared_ptr<RelaySocket>& socket, std::int64_t number) {
    std::weak_ptr<Impl> weak = weak_from_this();
    std::weak_ptr<RelaySocket> weakSocket = socket;
    socket->send({false, std::string(relay_connector_detail::kPing)},
                 [weak, weakSocket, number](nimbrel::Status sent) {
                   if (sent) return;
                   auto self = weak.lock();
                   if (!self) return;
                   self->onQueue([weakSocket, number](Impl& impl) {
                     if (impl.generation != number) return;
                     if (auto socket = weakSocket.lock()) socket->cancel(1001);
                   });
                 });
  }

  void receiveLoop(const std::shared_ptr<RelaySocket>& socket, std::int64_t number) {
    std::weak_ptr<Impl> weak = weak_from_this();
    socket->receive([weak, socket, number](Expected<RelaySocket::Message> message) {
      auto self = weak.lock();
      if (!self) return;
      const bool more = message.ok();
      self->onQueue([socket, number, message = std::move(message)](Impl& impl) {
        impl.onControl(socket, number, message);
      });
      if (more) self->receiveLoop(socket, number);
    });
  }

  void onControl(const std::shared_ptr<RelaySocket>& socket, std::int64_t number,
                 const Expected<RelaySocket::Message>& message) {
    if (generation != number) return;
    if (!message) {
      if (!running) return;
      auto closed = RelayStream::closeError(*socket);
      const std::string reason = closed ? closed->description() : message.error().message;
      const bool replaced = socket->closeCode() == std::uint16_t{4409} ||
                            reason.find("replaced") != std::string::npos;
      return reconnect(Status::failed(reason), replaced);
    }
    liveness.heard(now());
    {
      std::unique_lock lock(mutex);
      const bool wasConnected = status == Status::connected();
      lock.unlock();
      if (!wasConnected) {
        setStatus(Status::connected());
        backoff.reset();
      }
    }
    if (message->binary) return;
    if (auto sid = relay_connector_detail::openedStream(message->data)) openStream(*sid);
  }

  void armLiveness(std::int64_t number) {
    std::weak_ptr<Impl> weak = weak_from_this();
    queue->schedule(setup.timing.tick, [weak, number] {
      auto self = weak.lock();
      if (!self || self->generation != number || !self->running || !self->control) return;
      auto action = self->liveness.tick(self->now());
      if (auto* give = std::get_if<relay::RelayLiveness::Reconnect>(&action)) {
        return self->reconnect(Status::failed(give->why), false);
      }
      if (std::holds_alternative<relay::RelayLiveness::Ping>(action)) {
        self->sendPing(self->control, number);
      }
      self->armLiveness(number);
    });
  }

  void reconnect(Status failed, bool replaced) {
    const std::int64_t number = ++generation;
    if (control) control->cancel(1001);
    control.reset();
    setStatus(std::move(failed));
    double delay = backoff.next(setup.unit());
    if (replaced) delay = std::max(delay, setup.timing.replacedDelay);
    std::weak_ptr<Impl> weak = weak_from_this();
    queue->schedule(delay, [weak, number] {
      auto self = weak.lock();
      if (self && self->generation == number && self->running) self->connect();
    });
  }

  std::size_t liveStreams() const { return handshakes.size() + pipes.size(); }
  bool hasRoom() const {
    return liveStreams() < static_cast<std::size_t>(std::max(0, maxStreams.load()));
  }

  bool tokenShown(const RelayPipe& pipe) const {
    if (!setup.tokenShown) return true;
    const std::uint16_t port = pipe.localPort();
    return port != 0 && setup.tokenShown(port);
  }

  bool askedWithoutToken(const RelayPipe& pipe) const {
    if (!setup.askedWithoutToken) return false;
    const std::uint16_t port = pipe.localPort();
    return port != 0 && setup.askedWithoutToken(port);
  }

  // At the cap: the oldest stream still in its handshake goes, else the oldest piped one that
  // was refused for want of a token (it had its chance), else the oldest piped one that has
  // shown no token and had its grace to; false when none may go.
  bool makeRoom() {
    if (!handshakes.empty()) {
      auto oldest = handshakes.begin();
      auto socket = std::move(oldest->second.socket);
      handshakes.erase(oldest);
      socket->cancel(1000);
      return true;
    }
    const auto closeFirst = [&](const auto& mayGo) {
      for (auto at = pipes.begin(); at != pipes.end(); ++at) {
        if (!mayGo(at->second) || tokenShown(*at->second.pipe)) continue;
        auto pipe = std::move(at->second.pipe);
        pipes.erase(at);
        pipe->close();
        return true;
      }
      return false;
    };
    const double youngest = now() - tokenGrace;
    return closeFirst([&](const Piped& piped) { return askedWithoutToken(*piped.pipe); }) ||
           closeFirst([&](const Piped& piped) { return piped.opened <= youngest; });
  }

  // A stream that has not shown a token by its time-out is closed.
  void checkToken(std::uint64_t serial) {
    if (auto found = handshakes.find(serial); found != handshakes.end()) {
      auto socket = std::move(found->second.socket);
      handshakes.erase(found);
      return socket->cancel(1000);
    }
    if (auto found = pipes.find(serial); found != pipes.end() && !tokenShown(*found->second.pipe)) {
      auto pipe = std::move(found->second.pipe);
      pipes.erase(found);
      pipe->close();
    }
  }

  // Past the cap, when no stream may make room, an "open" is ignored: no socket, nothing sent
  // to the relay.
  void openStream(const std::string& sid) {
    if (maxStreams.load() <= 0 || (!hasRoom() && !makeRoom())) return;
    auto url = relayInfo().dataURL(sid);
    if (!url) return;
    auto socket =
        RelaySocket::connect(*url, socketOptions(relay::kMaxStreamMessage), [](nimbrel::Status) {});
    const std::uint64_t serial = ++opens;
    handshakes[serial] = Handshake{socket, now()};
    std::weak_ptr<Impl> weak = weak_from_this();
    queue->schedule(tokenTimeout, [weak, serial] {
      if (auto self = weak.lock()) self->checkToken(serial);
    });
    RelayStream::answer(socket, key, helloTimeout, queue,
                        [weak, socket, serial](Expected<RelayStream::Channel> channel) {
                          auto self = weak.lock();
                          if (!self) return socket->cancel(1000);
                          self->onQueue([socket, serial, channel = std::move(channel)](Impl& impl) {
                            impl.handshakeEnded(serial, socket, channel);
                          });
                        });
  }

  void handshakeEnded(std::uint64_t serial, const std::shared_ptr<RelaySocket>& socket,
                      const Expected<RelayStream::Channel>& channel) {
    // Not there: stopped or pushed out meanwhile, and already cancelled.
    auto found = handshakes.find(serial);
    if (found == handshakes.end() || !channel) {
      if (found != handshakes.end()) handshakes.erase(found);
      return socket->cancel(1000);
    }
    const double opened = found->second.opened;
    handshakes.erase(found);
    startPipe(serial, opened, socket, *channel);
  }

  // The cap is looked at again: the host may have lowered it during the handshake.
  void startPipe(std::uint64_t serial, double opened, const std::shared_ptr<RelaySocket>& socket,
                 const std::shared_ptr<relay::RelayChannel>& channel) {
    if (!running || !hasRoom()) return socket->cancel(1000);
    auto pipe =
        std::make_shared<RelayPipe>(socket, asio::ip::tcp::socket(RelaySocket::network()), channel);
    std::weak_ptr<Impl> weak = weak_from_this();
    pipe->onClose = [weak, serial] {
      if (auto self = weak.lock())
        self->onQueue([serial](Impl& impl) { impl.pipes.erase(serial); });
    };
    pipes[serial] = Piped{pipe, opened};
    pipe->connectAndRun({asio::ip::address_v4::loopback(), setup.localPort});
  }

  void closePipes() {
    auto answering = std::move(handshakes);
    handshakes.clear();
    for (auto& [serial, handshake] : answering) handshake.socket->cancel(1000);
    auto closing = std::move(pipes);
    pipes.clear();
    for (auto& [serial, piped] : closing) piped.pipe->close();
  }

  void stopOnQueue() {
    running = false;
    ++generation;
    if (control) control->cancel(1001);
    control.reset();
    closePipes();
    setStatus(Status::off());
  }

  void goAway(const std::string& why, std::function<void()> done) {
    auto socket = std::move(control);
    control.reset();
    const bool wasConnected = status == Status::connected();
    running = false;
    ++generation;
    closePipes();
    setStatus(Status::off());
    if (!socket) return done();
    if (wasConnected) {
      json::Node away = json::Node::object();
      away["t"] = "away";
      away["why"] = why;
      socket->send({false, away.dump()}, [socket, done = std::move(done)](nimbrel::Status) {
        socket->cancel(1001);
        done();
      });
      return;
    }
    socket->cancel(1001);
    done();
  }
};

Expected<std::unique_ptr<RelayConnector>> RelayConnector::make(Setup setup) {
  auto key = setup.identity.privateKey();
  if (!key) return key.error();
  auto impl = std::make_shared<Impl>(std::move(setup), std::move(*key));
  return std::unique_ptr<RelayConnector>(new RelayConnector(std::move(impl)));
}

RelayConnector::RelayConnector(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

RelayConnector::~RelayConnector() {
  impl_->shutDown();
}

void RelayConnector::start() {
  impl_->onQueue([](Impl& impl) {
    if (impl.running) return;
    impl.running = true;
    impl.backoff.reset();
    impl.connect();
  });
}

void RelayConnector::stop() {
  impl_->onQueue([](Impl& impl) { impl.stopOnQueue(); });
}

void RelayConnector::goAway(std::string why, std::function<void()> done) {
  impl_->onQueue([why = std::move(why), done = std::move(done)](Impl& impl) mutable {
    impl.goAway(why, std::move(done));
  });
}

RelayConnector::Status RelayConnector::status() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->status;
}

void RelayConnector::setOnStatus(std::function<void(const Status&)> onStatus) {
  std::lock_guard lock(impl_->mutex);
  impl_->onStatus = std::move(onStatus);
}

void RelayConnector::setMaxStreams(int maxStreams) {
  impl_->maxStreams = maxStreams;
}
int RelayConnector::maxStreams() const {
  return impl_->maxStreams;
}

std::size_t RelayConnector::streamCount() {
  std::size_t count = 0;
  impl_->queue->runSync([&] { count = impl_->pipes.size(); });
  return count;
}

std::optional<RelayInfo> RelayConnector::info() const {
  return impl_->setup.identity.info(impl_->setup.url);
}
const RelayIdentity& RelayConnector::identity() const {
  return impl_->setup.identity;
}
const std::string& RelayConnector::url() const {
  return impl_->setup.url;
}

}  // namespace nimbrel::bridge
