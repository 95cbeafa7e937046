#include "NimbrelBridge/Server/BridgeServer.hpp"

#include <pthread.h>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "NimbrelBridge/Server/BridgeRoutes.hpp"
#include "NimbrelBridge/Server/Channels.hpp"
#include "NimbrelBridge/Server/CommandRoad.hpp"
#include "NimbrelBridge/Server/JobBook.hpp"
#include "NimbrelBridge/Server/PeerFilter.hpp"
#include "NimbrelBridge/Server/WebSocket.hpp"
#include "NimbrelProtocol/Api/Pairing.hpp"
#include "NimbrelProtocol/Api/Versions.hpp"
#include "NimbrelProtocol/LiveSync/LiveCodec.hpp"
#include "Platform/Uuid.hpp"

namespace nimbrel::bridge {

using asio::ip::tcp;

namespace server_detail {

struct Conn;

// What a connection needs of its server to send and close.
struct ConnOwner {
  virtual ~ConnOwner() = default;
  virtual void send(const std::shared_ptr<Conn>& conn, std::string bytes) = 0;
  virtual void close(const std::shared_ptr<Conn>& conn) = 0;
};

// How long a closed connection keeps reading (and dropping) what its peer still sends, so the
// last answer is not lost to a reset; and how much it drops before giving up.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;
constexpr std::size_t kKeptBufferBytes = 64 * 1024;
// A peer whose read brought fewer bytes than this and left a request or frame unfinished is
// read again only after a pause, so that its pieces gather meanwhile: a trickle costs a turn
// per pause rather than a turn per byte.
constexpr std::size_t kSmallRead = 1024;
constexpr auto kTricklePause = std::chrono::milliseconds(10);

// One admitted connection.
struct Conn final : ChannelSocket, std::enable_shared_from_this<Conn> {
  Conn(tcp::socket socket, ConnOwner& server) : socket(std::move(socket)), server(server) {}

  void sendBytes(std::string bytes) override;
  void closeSocket() override;
  const std::optional<Device>& pairedDevice() const override { return device; }

  tcp::socket socket;
  std::string peer;
  std::uint64_t serial = 0;  // the order of admission
  std::string buf;
  std::size_t taken = 0;         // bytes at the front of buf already served
  std::size_t headScanned = 0;   // bytes after `taken` known to hold no end of head
  std::optional<HTTPHead> head;  // read once, while its body arrives
  std::size_t skipping = 0;      // body bytes of a request answered from its head, to drop
  bool isSocket = false;
  std::optional<Device> device;
  bool decoding = false;  // a frame is read off the queue; the connection waits for it
  bool ended = false;     // the peer ended its stream or a read failed
  std::size_t lastRead = 0;
  std::unique_ptr<asio::steady_timer> trickle;

  // Monotonic seconds.
  double lastHeard = 0;
  double lastWritten = 0;
  std::optional<double> headSince;  // a head is awaited since

  std::deque<std::string> outgoing;
  std::size_t unsent = 0;
  bool writing = false;
  bool closing = false;   // answers nothing more; ends once what is queued is written
  bool finished = false;  // the socket is closed
  std::size_t lingered = 0;
  std::unique_ptr<asio::steady_timer> linger;
  ConnOwner& server;  // outlives every connection it holds
};

// The answers that never change, written once.
const std::string& notPairedBytes() {
  static const std::string bytes = HTTPResponse::error(401, "Not paired").serialize();
  return bytes;
}
const std::string& notFoundBytes() {
  static const std::string bytes = HTTPResponse::error(404, "Not found").serialize();
  return bytes;
}
const std::string& tooLargeBytes() {
  static const std::string bytes = HTTPResponse::error(413, "Request too large").serialize();
  return bytes;
}

std::chrono::nanoseconds asDuration(double seconds) {
  return std::chrono::nanoseconds(delayNanos(seconds));
}

}  // namespace server_detail

using server_detail::Conn;

struct BridgeServer::Impl final : std::enable_shared_from_this<Impl>, server_detail::ConnOwner {
  explicit Impl(Setup given)
      : setup(withDefaults(std::move(given))),
        limits(this->setup.limits.resolved()),
        port(this->setup.port),
        guard(asio::make_work_guard(io)),
        hub(LiveHub::makeEpoch(now())),
        channels(
            hub, [this] { return sockets(); }, [this] { return now(); },
            [this](const std::string& deviceId) { this->setup.devices->touch(deviceId, now()); }) {
    hub.now = [this] { return now(); };
    hub.onFrame = [this](const LiveHub::FramePtr& frame) { channels.broadcast(frame); };
    hub.schedule = [this](double delay, std::uint64_t ticket) { scheduleFlush(delay, ticket); };
  }

  static Setup withDefaults(Setup setup) {
    if (!setup.freshUuid) setup.freshUuid = randomUuidOrAbort;
    if (!setup.clock) setup.clock = systemClock();
    return setup;
  }

  // Builds what the server owns and wires every callback to it, weakly.
  void wire() {
    const std::weak_ptr<Impl> weak = weak_from_this();
    jobs = std::make_shared<JobBook>(setup.freshUuid);
    jobs->setOnEvict([weak](const Job& job) {
      auto self = weak.lock();
      if (!self) return;
      asio::post(self->io, [weak, jobId = job.id] {
        if (auto self = weak.lock()) self->hub.forget(jobId);
      });
    });
    jobs->setOnChange([weak](const Job& job, const std::string& deviceId) {
      auto self = weak.lock();
      if (!self) return;
      asio::post(self->io, [weak, job, deviceId] {
        if (auto self = weak.lock()) self->channels.jobChanged(job, deviceId);
      });
    });
    road = CommandRoad::create({jobs, setup.audit, setup.clock, setup.freshUuid});
    road->setHooks({.jobAccepted =
                        [weak](const Job& job) {
                          if (auto self = weak.lock()) self->channels.commandAccepted(job, {});
                        },
                    .expect =
                        [weak](const std::string& commandId, const LiveRef& ref) {
                          if (auto self = weak.lock()) self->hub.expect(commandId, ref);
                        }});
    BridgeRoutes::Setup routing;
    routing.devices = setup.devices;
    routing.audit = setup.audit;
    routing.road = road;
    routing.clock = setup.clock;
    routing.revoke = [weak](const std::string& deviceId) {
      if (auto self = weak.lock()) self->revoke(deviceId, "phone");
    };
    routing.devicesChanged = [weak] {
      if (auto self = weak.lock()) self->devicesChanged();
    };
    routing.freshUuid = setup.freshUuid;
    routes = std::make_shared<BridgeRoutes>(std::move(routing));
    routes->setHandler(setup.handler);
    route = [weak](const HTTPRequest& request, const std::vector<std::string>& parts,
                   const Device& device) {
      auto self = weak.lock();
      if (!self) return HTTPResponse::error(503, "The Mac app is starting");
      return self->routes->route(request, parts, device);
    };
    channels.route = [weak](const HTTPRequest& request, const std::vector<std::string>& parts,
                            const Device& device) {
      auto self = weak.lock();
      if (!self) return HTTPResponse::error(503, "The Mac app is starting");
      return self->routeStillPaired(request, parts, device);
    };
    // The channels reach the host through the same weakly held handler as the routes.
    channels.host = ChannelHost::over([weak]() -> std::shared_ptr<BridgeHandler> {
      const auto self = weak.lock();
      return self ? self->routes->handler() : nullptr;
    });
  }

  void devicesChanged() {
    if (onDevicesChanged) onDevicesChanged();
  }

  // A request read from a socket upgraded earlier is answered only while its device is still
  // paired: one that was revoked meanwhile gets 401 and runs nothing.
  HTTPResponse routeStillPaired(const HTTPRequest& request, const std::vector<std::string>& parts,
                                const Device& device) {
    const auto stored = setup.devices->all();
    const bool paired = std::any_of(stored.begin(), stored.end(),
                                    [&](const Device& known) { return known.id == device.id; });
    if (!paired) return HTTPResponse::error(401, "Not paired");
    if (!route) return HTTPResponse::error(404, "Not found");
    return route(request, parts, device);
  }

  void revoke(const std::string& deviceId, const std::string& by) {
    std::string name = deviceId;
    for (const Device& device : setup.devices->all()) {
      if (device.id == deviceId) {
        name = device.name;
        break;
      }
    }
    setup.devices->remove(deviceId);
    setup.audit->append(name, "revoke", deviceId, "by " + by, std::nullopt, now());
    asio::post(io, [weak = weak_from_this(), deviceId] {
      auto self = weak.lock();
      if (!self) return;
      for (auto& [key, conn] : std::map(self->conns)) {
        if (conn->device && conn->device->id == deviceId) self->close(conn);
      }
    });
    devicesChanged();
  }

  Setup setup;
  const ConnectionLimits limits;
  std::atomic<std::uint16_t> port;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::thread thread;
  asio::thread_pool checks{2};
  // Reads the live frames that are costly to read (compressed or large), one at a time, so
  // that a bad frame costs the queue nothing.
  asio::thread_pool readers{1};
  PairingGate pairing;

  // Set by the host before start().
  std::optional<std::string> macId;
  std::function<void()> onDevicesChanged;
  std::function<bool(const std::string&)> peerCheck;
  std::optional<std::string> hookToken;
  std::function<void(const std::string&)> onHook;
  Route route;

  // Made by wire(); never replaced.
  std::shared_ptr<JobBook> jobs;
  std::shared_ptr<CommandRoad> road;
  std::shared_ptr<BridgeRoutes> routes;

  // On the queue only.
  std::map<std::string, std::unique_ptr<tcp::acceptor>> listeners;
  std::map<Conn*, std::shared_ptr<Conn>> conns;
  // The connections held per peer and in all, those awaiting the host's peer check included.
  std::map<std::string, std::size_t> held;
  std::size_t heldTotal = 0;
  std::uint64_t serials = 0;
  std::vector<std::shared_ptr<asio::steady_timer>> queueTimers;
  std::string readBuffer = std::string(maxReadBytes, '\0');

  // Any thread.
  std::atomic<std::uint64_t> timerGeneration{0};
  std::mutex timerMutex;
  std::vector<TimerHandle> executorTimers;
  mutable std::mutex statusMutex;
  std::vector<std::string> boundHosts;
  std::optional<std::string> lastError;

  // On the queue only.
  LiveHub hub;
  Channels channels;

  Date now() const { return Date{setup.clock->now()}; }

  bool onQueue() const { return thread.get_id() == std::this_thread::get_id(); }

  template <class F>
  void runSync(F&& work) {
    if (onQueue()) {
      work();
      return;
    }
    std::promise<void> done;
    asio::post(io, [&] {
      work();
      done.set_value();
    });
    done.get_future().wait();
  }

  // Listeners.

  void setError(const std::string& host, const std::string& description) {
    std::lock_guard lock(statusMutex);
    lastError = "Can't listen on " + host + ":" + std::to_string(port.load()) + ": " + description;
  }

  void publishBoundHosts() {
    std::vector<std::string> hosts;
    for (const auto& [host, listener] : listeners) hosts.push_back(host);
    std::lock_guard lock(statusMutex);
    boundHosts = std::move(hosts);  // a map's keys are already sorted
  }

  void rebind() {
    std::vector<std::string> wantedList = setup.hosts ? setup.hosts() : std::vector<std::string>{};
    const std::set<std::string> wanted(wantedList.begin(), wantedList.end());
    for (auto it = listeners.begin(); it != listeners.end();) {
      if (wanted.count(it->first)) {
        ++it;
        continue;
      }
      asio::error_code ignored;
      it->second->close(ignored);
      it = listeners.erase(it);
    }
    for (const std::string& host : wanted) {
      if (!listeners.count(host)) listen(host);
    }
    publishBoundHosts();
  }

  void listen(const std::string& host) {
    asio::error_code error;
    const auto address = asio::ip::make_address(host, error);
    if (error) {
      setError(host, error.message());
      return;
    }
    auto acceptor = std::make_unique<tcp::acceptor>(io);
    const tcp::endpoint endpoint(address, port.load());
    acceptor->open(endpoint.protocol(), error);
    if (!error) acceptor->set_option(tcp::acceptor::reuse_address(true), error);
    if (!error && address.is_v6()) acceptor->set_option(asio::ip::v6_only(true), error);
    if (!error) acceptor->bind(endpoint, error);
    if (!error) acceptor->listen(asio::socket_base::max_listen_connections, error);
    if (error) {
      setError(host, error.message());
      return;
    }
    if (port.load() == 0) port = acceptor->local_endpoint(error).port();
    tcp::acceptor* raw = acceptor.get();
    listeners[host] = std::move(acceptor);
    acceptNext(host, raw);
  }

  void acceptNext(const std::string& host, tcp::acceptor* acceptor) {
    acceptor->async_accept(
        [weak = weak_from_this(), host, acceptor](asio::error_code error, tcp::socket socket) {
          auto self = weak.lock();
          if (!self || error == asio::error::operation_aborted) return;
          auto found = self->listeners.find(host);
          if (found == self->listeners.end() || found->second.get() != acceptor) return;
          if (error && listenerBroken(error)) {
            self->setError(host, error.message());
            asio::error_code ignored;
            acceptor->close(ignored);
            self->listeners.erase(found);
            self->publishBoundHosts();
            return;
          }
          if (!error) self->accepted(std::move(socket));
          if (!error || error == asio::error::connection_aborted) {
            self->acceptNext(host, acceptor);
          } else {
            self->pauseAccepting(host, acceptor);
          }
        });
  }

  // Only a listener that is no longer one is given up. Running out of descriptors, buffers or
  // memory passes, as do the errors of one connection that accept reports.
  static bool listenerBroken(const asio::error_code& error) {
    if (error.category() != asio::system_category()) return false;
    const int code = error.value();
    return code == EBADF || code == EINVAL || code == ENOTSOCK || code == EFAULT;
  }

  void pauseAccepting(const std::string& host, tcp::acceptor* acceptor) {
    later(acceptPause, [host, acceptor](Impl& self) {
      auto found = self.listeners.find(host);
      if (found != self.listeners.end() && found->second.get() == acceptor) {
        self.acceptNext(host, acceptor);
      }
    });
  }

  // Runs the work on the queue after the delay: timed by the host's timer executor when it gave
  // one, else on the queue itself.
  void later(double delay, std::function<void(Impl&)> work) {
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

  // Connections.

  double monotonic() const { return setup.clock->monotonic(); }

  void accepted(tcp::socket socket) {
    asio::error_code error;
    const tcp::endpoint remote = socket.remote_endpoint(error);
    if (error) return;  // the socket closes as it goes out of scope
    const std::string peer = remote.address().to_string();
    if (!PeerFilter::allowed(peer)) return;
    if (!makeRoom(peer)) return;
    hold(peer);
    if (peerCheck && !PeerFilter::isLoopback(peer)) {
      auto waiting = std::make_shared<tcp::socket>(std::move(socket));
      asio::post(checks, [weak = weak_from_this(), check = peerCheck, peer, waiting] {
        const bool ok = check(peer);
        auto self = weak.lock();
        if (!self) return;
        asio::post(self->io, [weak, ok, peer, waiting] {
          auto self = weak.lock();
          if (!self) return;
          if (ok) {
            self->admit(std::move(*waiting), peer);
          } else {
            self->release(peer);
          }
        });
      });
      return;
    }
    admit(std::move(socket), peer);
  }

  // Caps: a peer past its share, or a server past its total, first makes room by ending its
  // oldest connection that is closing anyway or has shown no device's token yet; when there is
  // none the new connection is refused. Paired phones keep their connections, and a flood of
  // idle connections from one address (the relay's loopback among them) pushes out only its
  // own kind.
  std::size_t heldBy(const std::string& peer) const {
    auto found = held.find(peer);
    return found == held.end() ? 0 : found->second;
  }

  bool makeRoom(const std::string& peer) {
    const std::size_t share =
        PeerFilter::isLoopback(peer) ? limits.perLoopbackPeer : limits.perPeer;
    if (heldBy(peer) >= share && !evictOldestUnproven(&peer)) return false;
    if (heldTotal >= limits.connections && !evictOldestUnproven(nullptr)) return false;
    return true;
  }

  bool evictOldestUnproven(const std::string* peer) {
    std::shared_ptr<Conn> oldest;
    for (const auto& [key, conn] : conns) {
      if (peer && conn->peer != *peer) continue;
      const bool unproven = conn->closing || (!conn->device && !conn->isSocket);
      if (unproven && !conn->finished && (!oldest || conn->serial < oldest->serial)) oldest = conn;
    }
    if (!oldest) return false;
    cancel(oldest);
    return true;
  }

  void hold(const std::string& peer) {
    ++held[peer];
    ++heldTotal;
  }

  void release(const std::string& peer) {
    auto found = held.find(peer);
    if (found == held.end()) return;
    if (--found->second == 0) held.erase(found);
    --heldTotal;
  }

  void admit(tcp::socket socket, const std::string& peer) {
    asio::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.non_blocking(true, ignored);
    auto conn = std::make_shared<Conn>(std::move(socket), *this);
    conn->peer = peer;
    conn->serial = ++serials;
    conn->lastHeard = conn->lastWritten = monotonic();
    conn->headSince = conn->lastHeard;
    conns[conn.get()] = conn;
    waitRead(conn);
  }

  void waitRead(const std::shared_ptr<Conn>& conn) {
    conn->socket.async_wait(
        tcp::socket::wait_read,
        [weak = weak_from_this(), weakConn = std::weak_ptr<Conn>(conn)](asio::error_code error) {
          auto self = weak.lock();
          auto conn = weakConn.lock();
          if (!self || !conn || conn->finished) return;
          if (error) {
            self->cancel(conn);
            return;
          }
          self->readReady(conn);
        });
  }

  void readReady(const std::shared_ptr<Conn>& conn) {
    asio::error_code error;
    const std::size_t count = conn->socket.read_some(asio::buffer(readBuffer), error);
    if (error == asio::error::would_block || error == asio::error::try_again) {
      waitRead(conn);
      return;
    }
    if (count > 0) conn->lastHeard = monotonic();
    conn->lastRead = count;
    if (conn->closing) {
      conn->lingered += count;
      if (error || conn->lingered > server_detail::kLingerBytes) {
        cancel(conn);
      } else {
        waitRead(conn);
      }
      return;
    }
    conn->buf.append(readBuffer.data(), count);
    if (error) conn->ended = true;
    serve(conn);
  }

  // Serves what the connection has buffered, one bounded turn at a time with the other
  // connections' work in between; reads again once nothing buffered can be served. While a
  // turn is queued or a frame is read off the queue, nothing more is read from the peer.
  void serve(const std::shared_ptr<Conn>& conn) {
    if (!serveTurn(conn)) {
      asio::post(io, [weak = weak_from_this(), weakConn = std::weak_ptr<Conn>(conn)] {
        auto self = weak.lock();
        auto conn = weakConn.lock();
        if (self && conn && !conn->finished) self->serve(conn);
      });
      return;
    }
    if (conn->finished || conn->decoding) return;
    conn->buf.erase(0, conn->taken);
    conn->taken = 0;
    // An idle connection keeps no room that a large request once needed.
    if (conn->buf.empty() && conn->buf.capacity() > server_detail::kKeptBufferBytes)
      std::string().swap(conn->buf);
    if (!conn->isSocket && !conn->head && !conn->buf.empty() && !conn->headSince)
      conn->headSince = monotonic();
    if (conn->ended) {
      cancel(conn);
      return;
    }
    readNext(conn);
  }

  void readNext(const std::shared_ptr<Conn>& conn) {
    const bool unfinished = !conn->buf.empty() || conn->head || conn->skipping > 0;
    if (conn->closing || conn->lastRead >= server_detail::kSmallRead || !unfinished) {
      waitRead(conn);
      return;
    }
    if (!conn->trickle) conn->trickle = std::make_unique<asio::steady_timer>(io);
    conn->trickle->expires_after(server_detail::kTricklePause);
    conn->trickle->async_wait(
        [weak = weak_from_this(), weakConn = std::weak_ptr<Conn>(conn)](asio::error_code error) {
          auto self = weak.lock();
          auto conn = weakConn.lock();
          if (!error && self && conn && !conn->finished) self->waitRead(conn);
        });
  }

  // False when the turn ran out with more to serve.
  bool serveTurn(const std::shared_ptr<Conn>& conn) {
    const std::size_t start = conn->taken;
    std::size_t units = 0;
    while (conn->taken < conn->buf.size() && !conn->closing && !conn->finished && !conn->decoding) {
      if (units == unitsPerTurn || conn->taken - start >= bytesPerTurn) return false;
      if (!(conn->isSocket ? nextFrame(conn) : nextRequest(conn))) break;
      ++units;
    }
    return true;
  }

  std::string_view unread(const Conn& conn) const {
    return std::string_view(conn.buf).substr(conn.taken);
  }

  // Serves one frame; false when none is whole yet or the connection closed.
  bool nextFrame(const std::shared_ptr<Conn>& conn) {
    auto decoded = WebSocket::decode(unread(*conn));
    if (std::holds_alternative<WebSocket::FrameError>(decoded)) {
      close(conn);
      return false;
    }
    auto* frame = std::get_if<WebSocket::Frame>(&decoded);
    if (!frame) return false;
    conn->taken += frame->consumed;
    onFrame(conn, std::move(*frame));
    return true;
  }

  // Whether the unread bytes hold the end of a head; searches each byte once however the
  // head arrives.
  static bool headComplete(Conn& conn, std::string_view bytes) {
    const std::size_t from = conn.headScanned > 3 ? conn.headScanned - 3 : 0;
    if (bytes.find("\r\n\r\n", from) != std::string_view::npos) return true;
    conn.headScanned = bytes.size();
    return false;
  }

  std::int64_t bodyLimit(const std::string& method, const std::string& path,
                         const std::map<std::string, std::string>& headers) const {
    const auto& uploads = routes->uploads();
    if (method != "POST" || path != "/v1/uploads" || !uploads) return HTTPParser::maxSize;
    if (!setup.devices->authenticate(bearerToken(headers))) return HTTPParser::maxSize;
    return std::max(uploads->maxBytes(), HTTPParser::maxSize);
  }

  // Serves one request, or drops one piece of a refused request's body; false when it needs
  // more bytes or the connection closed. A head is read once; then only the body's bytes are
  // counted until they are all there.
  bool nextRequest(const std::shared_ptr<Conn>& conn) {
    if (conn->skipping > 0) {
      const std::size_t dropped = std::min(conn->skipping, unread(*conn).size());
      conn->taken += dropped;
      conn->skipping -= dropped;
      return dropped > 0;
    }
    if (!conn->head) {
      if (!headComplete(*conn, unread(*conn))) {
        if (unread(*conn).size() > HTTPParser::maxHead) tooLarge(conn);
        return false;
      }
      auto read = HTTPParser::parseHead(unread(*conn),
                                        [this](const std::string& method, const std::string& path,
                                               const std::map<std::string, std::string>& headers) {
                                          return bodyLimit(method, path, headers);
                                        });
      auto* head = std::get_if<HTTPHead>(&read);
      if (!head) {
        tooLarge(conn);
        return false;
      }
      conn->taken += head->headBytes;
      conn->headScanned = 0;
      conn->headSince.reset();
      if (answeredFromHead(conn, head->request)) {
        conn->skipping = head->bodyBytes;
        return true;
      }
      conn->head = std::move(*head);
    }
    const std::size_t length = conn->head->bodyBytes;
    if (unread(*conn).size() < length) return false;
    HTTPRequest request = std::move(conn->head->request);
    request.body.assign(unread(*conn).substr(0, length));
    conn->taken += length;
    conn->head.reset();
    handle(conn, request);
    return true;
  }

  // Pairing while the gate is closed is refused from the head: the body is never read.
  bool answeredFromHead(const std::shared_ptr<Conn>& conn, const HTTPRequest& request) {
    if (request.method != "POST" || request.parts() != std::vector<std::string>{"pair"} ||
        pairing.isOpen(now())) {
      return false;
    }
    answer(conn, wrongCode());
    return true;
  }

  void tooLarge(const std::shared_ptr<Conn>& conn) {
    send(conn, server_detail::tooLargeBytes());
    close(conn);
  }

  // Compressed live frames, and large ones, are read on the readers' thread; the connection
  // waits for the result, so its frames keep their order.
  static bool readAside(const WebSocket::Frame& frame) {
    constexpr std::size_t kInlineTextBytes = 64 * 1024;
    return frame.opcode == WebSocket::Opcode::binary ||
           (frame.opcode == WebSocket::Opcode::text && frame.payload.size() > kInlineTextBytes);
  }

  void onFrame(const std::shared_ptr<Conn>& conn, WebSocket::Frame frame) {
    if (!conn->live) return channels.onStreamFrame(*conn, frame.opcode, frame.payload);
    if (!readAside(frame)) return channels.onLiveFrame(*conn, frame.opcode, frame.payload);
    conn->decoding = true;
    auto parked = std::make_shared<WebSocket::Frame>(std::move(frame));
    asio::post(readers, [weak = weak_from_this(), weakConn = std::weak_ptr<Conn>(conn), parked] {
      auto decoded = std::make_shared<LiveDecoded>(parked->opcode == WebSocket::Opcode::binary
                                                       ? LiveCodec::decodeBinary(parked->payload)
                                                       : LiveCodec::decodeJson(parked->payload));
      auto self = weak.lock();
      if (!self) return;
      asio::post(self->io, [weak, weakConn, decoded] {
        auto self = weak.lock();
        auto conn = weakConn.lock();
        if (!self || !conn || conn->finished) return;
        conn->decoding = false;
        if (!conn->closing) self->channels.onLiveDecoded(*conn, *decoded);
        self->serve(conn);
      });
    });
  }

  // The upgraded connections that are still open, for the channels.
  std::vector<std::shared_ptr<ChannelSocket>> sockets() {
    std::vector<std::shared_ptr<ChannelSocket>> result;
    for (auto& [key, conn] : conns) {
      if (conn->isSocket && !conn->closing && !conn->finished) result.push_back(conn);
    }
    return result;
  }

  // The hub's delayed flush: on the host's timer executor when it gave one, else on the queue.
  void scheduleFlush(double delay, std::uint64_t ticket) {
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

  void answer(const std::shared_ptr<Conn>& conn, const HTTPResponse& response) {
    send(conn, response.serialize());
  }

  void handle(const std::shared_ptr<Conn>& conn, const HTTPRequest& request) {
    const std::vector<std::string> parts = request.parts();
    using Parts = std::vector<std::string>;
    if (request.method == "POST" && parts == Parts{"pair"}) return answer(conn, pair(request));
    if (request.method == "POST" && parts == Parts{"v1", "hook"}) {
      if (!hookAccepted(*conn, request)) return send(conn, server_detail::notFoundBytes());
      if (onHook) onHook(request.body);
      return send(conn, kNoContent);
    }
    auto device = setup.devices->authenticate(request.bearer());
    if (!device) return send(conn, server_detail::notPairedBytes());
    setup.devices->touch(device->id, now());
    if (auto client = ClientInfo::fromHeaders(request.headers)) {
      if (setup.devices->noteClient(device->id, *client)) devicesChanged();
    }
    conn->device = device;
    if (request.method == "GET" &&
        (parts == Parts{"v1", "stream"} || parts == Parts{"v1", "live"})) {
      auto handshake = WebSocket::handshake(request);
      answer(conn, handshake.response);
      if (!handshake.upgraded) return;
      conn->isSocket = true;
      if (parts.back() == "live") {
        channels.liveOpened(*conn);
      } else {
        channels.streamOpened(*conn);
      }
      return;
    }
    if (parts.empty() || parts.front() != "v1" || !route) {
      return send(conn, server_detail::notFoundBytes());
    }
    answer(conn, route(request, Parts(parts.begin() + 1, parts.end()), *device));
  }

  // The hook answers 404 like an unknown path unless everything matches.
  bool hookAccepted(const Conn& conn, const HTTPRequest& request) const {
    const auto offered = request.header("x-nimbrel-hook");
    return hookToken && PeerFilter::isLoopback(conn.peer) && offered &&
           DeviceStore::constantTimeEqual(*hookToken, *offered);
  }

  const std::string kNoContent = HTTPResponse{204, {}, {}}.serialize();

  static HTTPResponse wrongCode() {
    return HTTPResponse::error(
        403, "That code is wrong or expired. Open Pair iPhone\u2026 on the Mac again.");
  }

  HTTPResponse pair(const HTTPRequest& request) {
    auto body = request.decode<PairRequest>();
    if (!body) return HTTPResponse::error(400, "Bad pairing request");
    if (!pairing.redeem(body->code, now())) return wrongCode();
    auto added = setup.devices->add(body->deviceName, now());
    if (!added) return HTTPResponse::error(500, added.error().message);
    if (auto client = ClientInfo::fromHeaders(request.headers)) {
      (void)setup.devices->noteClient(added->device.id, *client);
    }
    setup.audit->append(added->device.name, "pair", added->device.id, "done", std::nullopt, now());
    devicesChanged();
    return HTTPResponse::json(PairResponse{added->token, added->device.id, setup.macName, macId});
  }

  // Output: our own queue per connection; a peer that lets more than 8 MiB pile up is cut off.

  void send(const std::shared_ptr<Conn>& conn, std::string bytes) override {
    if (conn->closing || conn->finished || bytes.empty()) return;
    conn->unsent += bytes.size();
    if (conn->unsent > maxUnsentBytes) {
      cancel(conn);
      return;
    }
    conn->outgoing.push_back(std::move(bytes));
    if (!conn->writing) writeNext(conn);
  }

  void writeNext(const std::shared_ptr<Conn>& conn) {
    if (conn->finished) return;
    if (conn->outgoing.empty()) {
      conn->writing = false;
      if (conn->closing) finishClose(conn);
      return;
    }
    conn->writing = true;
    asio::async_write(conn->socket, asio::buffer(conn->outgoing.front()),
                      [weak = weak_from_this(), weakConn = std::weak_ptr<Conn>(conn)](
                          asio::error_code error, std::size_t) {
                        auto self = weak.lock();
                        auto conn = weakConn.lock();
                        if (!self || !conn || conn->finished) return;
                        if (error) {
                          self->cancel(conn);
                          return;
                        }
                        conn->unsent -= conn->outgoing.front().size();
                        conn->lastWritten = self->monotonic();
                        conn->outgoing.pop_front();
                        self->writeNext(conn);
                      });
  }

  // Ends a connection once what is queued is written; a WebSocket gets a close frame first.
  void close(const std::shared_ptr<Conn>& conn) override {
    if (conn->closing || conn->finished) return;
    if (conn->isSocket) send(conn, std::string(WebSocket::normalClose));
    conn->closing = true;
    if (!conn->writing) finishClose(conn);
  }

  void finishClose(const std::shared_ptr<Conn>& conn) {
    asio::error_code ignored;
    conn->socket.shutdown(tcp::socket::shutdown_send, ignored);
    conn->linger = std::make_unique<asio::steady_timer>(io, server_detail::kLingerTime);
    conn->linger->async_wait(
        [weak = weak_from_this(), weakConn = std::weak_ptr<Conn>(conn)](asio::error_code error) {
          auto self = weak.lock();
          auto conn = weakConn.lock();
          if (!error && self && conn) self->cancel(conn);
        });
  }

  void cancel(const std::shared_ptr<Conn>& conn) {
    if (conn->finished) return;
    conn->finished = true;
    asio::error_code ignored;
    conn->socket.close(ignored);
    if (conn->linger) conn->linger->cancel();
    if (conn->trickle) conn->trickle->cancel();
    conns.erase(conn.get());
    release(conn->peer);
    if (conn->live) {
      hub.setActive(std::any_of(conns.begin(), conns.end(),
                                [](const auto& entry) { return entry.second->live.has_value(); }));
    }
  }

  // Timers.

  void startTimers() {
    const std::uint64_t generation = ++timerGeneration;
    repeat(rebindInterval, generation, [](Impl& self) { self.rebind(); });
    repeat(pingInterval, generation, [](Impl& self) { self.ping(); });
    repeat(feedInterval, generation, [](Impl& self) { self.channels.pollFeeds(); });
    repeat(sweepInterval, generation, [](Impl& self) { self.sweep(); });
  }

  // Closes the connections whose head is late or that idle past their time-out.
  void sweep() {
    const double at = monotonic();
    for (auto& [key, conn] : std::map(conns)) {
      if (conn->closing || conn->finished) continue;
      const bool headLate =
          !conn->isSocket && conn->headSince && at - *conn->headSince >= limits.headTimeout;
      const double heard =
          conn->isSocket ? conn->lastHeard : std::max(conn->lastHeard, conn->lastWritten);
      if (headLate || at - heard >= limits.idleTimeout) close(conn);
    }
  }

  void repeat(double interval, std::uint64_t generation, void (*work)(Impl&)) {
    if (setup.timers) {
      repeatOnExecutor(interval, generation, work);
      return;
    }
    auto timer = std::make_shared<asio::steady_timer>(io);
    queueTimers.push_back(timer);
    repeatOnQueue(timer, interval, generation, work);
  }

  void repeatOnQueue(const std::shared_ptr<asio::steady_timer>& timer, double interval,
                     std::uint64_t generation, void (*work)(Impl&)) {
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

  void repeatOnExecutor(double interval, std::uint64_t generation, void (*work)(Impl&)) {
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

  void stopTimers() {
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

  void ping() {
    const std::string frame = WebSocket::encode(WebSocket::Opcode::ping, "");
    for (auto& [key, conn] : std::map(conns)) {
      if (conn->isSocket) send(conn, frame);
    }
  }

  void stopOnQueue() {
    stopTimers();
    for (auto& [host, listener] : listeners) {
      asio::error_code ignored;
      listener->close(ignored);
    }
    listeners.clear();
    for (auto& [key, conn] : std::map(conns)) cancel(conn);
    conns.clear();
    std::lock_guard lock(statusMutex);
    boundHosts.clear();
  }
};

void server_detail::Conn::sendBytes(std::string bytes) {
  server.send(shared_from_this(), std::move(bytes));
}

void server_detail::Conn::closeSocket() {
  server.close(shared_from_this());
}

BridgeServer::BridgeServer(Setup setup) : impl_(std::make_shared<Impl>(std::move(setup))) {
  impl_->wire();
  impl_->thread = std::thread([impl = impl_.get()] {
    pthread_setname_np(pthread_self(), "nimbrel.bridge");
    impl->io.run();
  });
}

BridgeServer::~BridgeServer() {
  impl_->io.stop();
  impl_->thread.join();
  impl_->checks.join();
  impl_->readers.join();
}

void BridgeServer::setMacId(std::optional<std::string> macId) {
  impl_->macId = std::move(macId);
}
void BridgeServer::setOnDevicesChanged(std::function<void()> callback) {
  impl_->onDevicesChanged = std::move(callback);
}
void BridgeServer::setPeerCheck(std::function<bool(const std::string&)> check) {
  impl_->peerCheck = std::move(check);
}
void BridgeServer::setHookToken(std::optional<std::string> token) {
  impl_->hookToken = std::move(token);
}
void BridgeServer::setOnHook(std::function<void(const std::string&)> callback) {
  impl_->onHook = std::move(callback);
}
void BridgeServer::setRoute(Route route) {
  impl_->route = std::move(route);
}
void BridgeServer::setUploads(std::shared_ptr<UploadStore> uploads) {
  impl_->routes->setUploads(std::move(uploads));
}
void BridgeServer::setHandler(std::weak_ptr<BridgeHandler> handler) {
  impl_->routes->setHandler(std::move(handler));
}
void BridgeServer::setChannelHost(ChannelHost host) {
  impl_->channels.host = std::move(host);
}

void BridgeServer::publish(Snapshot snapshot) {
  asio::post(impl_->io,
             [weak = std::weak_ptr<Impl>(impl_), snapshot = std::move(snapshot)]() mutable {
               if (auto self = weak.lock()) self->channels.publish(std::move(snapshot));
             });
}

void BridgeServer::publish(SystemHealth reading) {
  asio::post(impl_->io, [weak = std::weak_ptr<Impl>(impl_), reading = std::move(reading)] {
    if (auto self = weak.lock()) self->channels.publish(reading);
  });
}

void BridgeServer::pokeFeeds() {
  asio::post(impl_->io, [weak = std::weak_ptr<Impl>(impl_)] {
    if (auto self = weak.lock()) self->channels.pollFeeds();
  });
}

std::set<std::string> BridgeServer::watchedChats() {
  std::set<std::string> chats;
  impl_->runSync([&] { chats = impl_->channels.watchedChats(); });
  return chats;
}

void BridgeServer::liveMark(std::function<void(const std::string&, std::uint64_t)> callback) {
  asio::post(impl_->io, [weak = std::weak_ptr<Impl>(impl_), callback = std::move(callback)] {
    auto self = weak.lock();
    if (!self) return;
    self->hub.flush();
    callback(self->hub.epoch(), self->hub.head());
  });
}

void BridgeServer::jobChanged(const Job& job, const std::string& deviceId) {
  asio::post(impl_->io, [weak = std::weak_ptr<Impl>(impl_), job, deviceId] {
    if (auto self = weak.lock()) self->channels.jobChanged(job, deviceId);
  });
}

void BridgeServer::commandAccepted(const Job& job, const std::vector<LiveRef>& effects) {
  impl_->channels.commandAccepted(job, effects);
}

LiveHub& BridgeServer::hub() {
  return impl_->hub;
}
BridgeRoutes& BridgeServer::routes() {
  return *impl_->routes;
}
CommandRoad& BridgeServer::road() {
  return *impl_->road;
}
JobBook& BridgeServer::jobs() {
  return *impl_->jobs;
}

void BridgeServer::start() {
  asio::post(impl_->io, [weak = std::weak_ptr<Impl>(impl_)] {
    auto self = weak.lock();
    if (!self) return;
    // Armed before the listeners are published: a caller that sees them sees a started server.
    self->startTimers();
    self->rebind();
  });
}

void BridgeServer::stop() {
  impl_->runSync([&] { impl_->stopOnQueue(); });
}

bool BridgeServer::hasSocketClients() {
  bool any = false;
  impl_->runSync([&] {
    any = std::any_of(impl_->conns.begin(), impl_->conns.end(),
                      [](const auto& entry) { return entry.second->isSocket; });
  });
  return any;
}

std::size_t BridgeServer::connectionCount() {
  std::size_t count = 0;
  impl_->runSync([&] { count = impl_->conns.size(); });
  return count;
}

void BridgeServer::revoke(const std::string& deviceId, const std::string& by) {
  impl_->revoke(deviceId, by);
}

std::uint16_t BridgeServer::port() const {
  return impl_->port.load();
}

std::vector<std::string> BridgeServer::boundHosts() const {
  std::lock_guard lock(impl_->statusMutex);
  return impl_->boundHosts;
}

std::optional<std::string> BridgeServer::lastError() const {
  std::lock_guard lock(impl_->statusMutex);
  return impl_->lastError;
}

PairingGate& BridgeServer::pairing() {
  return impl_->pairing;
}
DeviceStore& BridgeServer::devices() {
  return *impl_->setup.devices;
}
AuditLog& BridgeServer::audit() {
  return *impl_->setup.audit;
}
const std::string& BridgeServer::macName() const {
  return impl_->setup.macName;
}

}  // namespace nimbrel::bridge
