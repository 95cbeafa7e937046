#pragma once

// The server's shared state, one struct on the queue "nimbrel.bridge"; its work is split by
// concern over the BridgeServer*.cpp files named beside each group below.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "NimbrelBridge/Server/BridgeServer.hpp"
#include "NimbrelBridge/Server/Channels.hpp"
#include "NimbrelBridge/Server/LiveHub.hpp"
#include "NimbrelBridge/Server/TakingTurns.hpp"
#include "NimbrelBridge/Server/WebSocket.hpp"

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
// last answer is not lost to a reset; and how much it drops before giving up. One that has
// shown no token reads nothing more once closed: it is only watched for its peer's end.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;
constexpr std::size_t kKeptBufferBytes = 64 * 1024;
// A peer that has trickled (this many reads in a row of fewer than kSmallRead bytes, each
// leaving a request or frame unfinished) is read again only after a pause (the limits'
// `tricklePause`), so that its pieces gather meanwhile: a trickle costs a turn per pause
// rather than a turn per byte. A request whose head and body merely arrive apart is never
// paused.
constexpr std::size_t kSmallRead = 1024;
constexpr int kTrickleReads = 3;
// A connection that has shown no token reads this much at a time and keeps no more room than a
// head needs.
constexpr std::size_t kTokenlessReadBytes = 16 * 1024;
// The most bytes a pairing request's body may take; a real one is a few hundred.
constexpr std::size_t kPairingBodyBytes = 4096;
// The turns of connections that have shown no token wait in a line of their own, and this
// many of them run each time the line comes round on the queue: a connection that has shown a
// token and has something to read waits behind at most these, however many connections
// without one are ready.
constexpr std::size_t kTokenlessTurnsPerPass = 4;
// Closing a socket whose peer left bytes unread resets it, and on loopback the reset frees the
// peer's queued bytes in the closing thread: up to megabytes a connection. Sockets are closed
// off the queue, at most this many at once; past that, on the queue.
constexpr std::size_t kMostClosesAside = 64;

// One admitted connection.
struct Conn final : ChannelSocket, std::enable_shared_from_this<Conn> {
  Conn(tcp::socket socket, ConnOwner& server) : socket(std::move(socket)), server(server) {}

  void sendBytes(std::string bytes) override;
  void closeSocket() override;
  const std::optional<Device>& pairedDevice() const override { return device; }

  tcp::socket socket;
  std::string peer;
  std::uint16_t peerPort = 0;
  bool loopback = false;
  bool listedShown = false;  // in the loopback ports that have shown a token
  // Has been refused for want of a token: it had its chance to show one.
  bool askedWithoutToken = false;
  bool listedAsked = false;  // in the loopback ports that asked without a token
  std::uint64_t serial = 0;  // the order of admission
  std::string buf;
  std::size_t taken = 0;         // bytes at the front of buf already served
  std::size_t headScanned = 0;   // bytes after `taken` known to hold no end of head
  std::optional<HTTPHead> head;  // read once, while its body arrives
  std::size_t skipping = 0;      // body bytes of a request answered from its head, to drop
  bool isSocket = false;
  std::optional<Device> device;
  bool hookShown = false;          // a head carried the local hook's secret
  std::size_t tokenlessAsked = 0;  // requests read while it had shown no token
  bool decoding = false;           // a frame is read off the queue; the connection waits for it
  bool ended = false;              // the peer ended its stream or a read failed
  std::size_t lastRead = 0;
  int smallReads = 0;  // small reads in a row that left something unfinished
  std::unique_ptr<asio::steady_timer> trickle;

  // Monotonic seconds.
  double admitted = 0;
  double lastHeard = 0;
  double lastWritten = 0;
  std::optional<double> headSince;  // a head is awaited since
  std::optional<double> bodyDue;    // the body being read (or dropped) must be whole by then

  // What the connection holds against the budget of connections without a token.
  std::size_t charged = 0;

  std::deque<std::string> outgoing;
  std::size_t unsent = 0;
  bool writing = false;
  bool closing = false;   // answers nothing more; ends once what is queued is written
  bool finished = false;  // the socket is closed
  std::size_t lingered = 0;
  std::unique_ptr<asio::steady_timer> linger;
  ConnOwner& server;  // outlives every connection it holds

  // Has shown a device's token (or the local hook's secret): no longer on the small budget.
  bool proven() const { return device.has_value() || isSocket || hookShown; }
  // Closed without having shown a token: owed nothing more, it is not read again.
  bool unheard() const { return closing && !proven(); }
};

inline std::chrono::nanoseconds asDuration(double seconds) {
  return std::chrono::nanoseconds(delayNanos(seconds));
}

}  // namespace server_detail

using server_detail::Conn;

struct BridgeServer::State final : std::enable_shared_from_this<State>, server_detail::ConnOwner {
  Setup setup;
  const ConnectionLimits limits;
  std::atomic<std::uint16_t> port;
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::thread thread;
  asio::thread_pool checks{2};
  // Reads the live frames that are costly to read (compressed or large) on the readers'
  // thread, a slice at a time with the devices in turn, so that a bad frame costs the queue
  // nothing and one device's frames don't hold up another's.
  TakingTurns turns{[this](std::function<void()> work) { asio::post(readers, std::move(work)); }};
  asio::thread_pool readers{1};
  // Closes the sockets of ended connections, off the queue.
  asio::thread_pool closer{1};
  std::atomic<std::size_t> closesAside{0};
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
  // The connections that may be ended to make room, by admission: those without a token and
  // those closing anyway; and the bytes that those without a token hold together.
  std::map<std::uint64_t, std::shared_ptr<Conn>> expendable;
  std::size_t tokenlessBytes = 0;
  // The connections of each paired device, by admission, and what it may still open.
  std::map<std::string, std::map<std::uint64_t, std::shared_ptr<Conn>>> byDevice;
  std::map<std::string, Allowance> deviceOpens;
  // The turns of connections without a token, in the order they became due.
  using Step = void (State::*)(const std::shared_ptr<Conn>&);
  std::deque<std::pair<std::weak_ptr<Conn>, Step>> tokenlessTurns;
  bool tokenlessPassPosted = false;
  std::vector<std::shared_ptr<asio::steady_timer>> queueTimers;
  std::string readBuffer = std::string(maxReadBytes, '\0');

  // Any thread.
  std::atomic<std::uint64_t> timerGeneration{0};
  std::mutex timerMutex;
  std::vector<TimerHandle> executorTimers;
  mutable std::mutex statusMutex;
  // The ports of loopback connections (relayed phones among them) that have shown a token.
  mutable std::mutex shownMutex;
  std::set<std::uint16_t> shownLoopbackPorts;
  std::set<std::uint16_t> askedLoopbackPorts;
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

  double monotonic() const { return setup.clock->monotonic(); }

  const std::string kNoContent = HTTPResponse{204, {}, {}}.serialize();

  // Wiring and revoking (BridgeServer.cpp).
  explicit State(Setup given);
  static Setup withDefaults(Setup setup);
  void wire();
  void devicesChanged();
  HTTPResponse routeStillPaired(const HTTPRequest& request, const std::vector<std::string>& parts,
                                const Device& device);
  void revoke(const std::string& deviceId, const std::string& by);

  // Listeners and admission (BridgeServerAdmission.cpp).
  void setError(const std::string& host, const std::string& description);
  void publishBoundHosts();
  void rebind();
  void listen(const std::string& host);
  void acceptNext(const std::string& host, tcp::acceptor* acceptor);
  static bool listenerBroken(const asio::error_code& error);
  void pauseAccepting(const std::string& host, tcp::acceptor* acceptor);
  void accepted(tcp::socket socket);
  std::size_t heldBy(const std::string& peer) const;
  bool makeRoom(const std::string& peer);
  bool evictOldestExpendable(const std::string* peer, bool holdingBytes = false);
  // Keeps `expendable` and the tokenless bytes true for the connection after it changed, and
  // ends connections without a token, oldest first, while they hold more than their total.
  void account(const std::shared_ptr<Conn>& conn);
  // Notes the device a connection's request showed; a device past its share of connections
  // loses its oldest other one. False (and the connection ended at once) when the device has
  // opened more connections than it may for now.
  bool pairWith(const std::shared_ptr<Conn>& conn, Device device);
  void unpair(Conn& conn);
  // How many connections share the turn of the connection's device (1 without a device).
  std::size_t sharersOf(const Conn& conn) const;
  void listShown(Conn& conn);
  void hold(const std::string& peer);
  void release(const std::string& peer);
  void admit(tcp::socket socket, const std::string& peer, std::uint16_t peerPort);

  // Timers and sweeps (BridgeServerSweeps.cpp).
  void later(double delay, std::function<void(State&)> work);
  void scheduleFlush(double delay, std::uint64_t ticket);
  void startTimers();
  void sweep();
  void repeat(double interval, std::uint64_t generation, void (*work)(State&));
  void repeatOnQueue(const std::shared_ptr<asio::steady_timer>& timer, double interval,
                     std::uint64_t generation, void (*work)(State&));
  void repeatOnExecutor(double interval, std::uint64_t generation, void (*work)(State&));
  void stopTimers();
  void ping();
  void stopOnQueue();

  // Reading, serving turns, output and closing (BridgeServerConnections.cpp).
  void waitRead(const std::shared_ptr<Conn>& conn);
  void readReady(const std::shared_ptr<Conn>& conn);
  // Queues a step of the connection: on the queue when it has shown a token, else in the line
  // of those without one.
  void queueStep(const std::shared_ptr<Conn>& conn, Step work);
  void runTokenlessTurns();
  void serve(const std::shared_ptr<Conn>& conn);
  void readNext(const std::shared_ptr<Conn>& conn);
  bool serveTurn(const std::shared_ptr<Conn>& conn);
  std::string_view unread(const Conn& conn) const;
  void send(const std::shared_ptr<Conn>& conn, std::string bytes) override;
  void writeNext(const std::shared_ptr<Conn>& conn);
  void close(const std::shared_ptr<Conn>& conn) override;
  void finishClose(const std::shared_ptr<Conn>& conn);
  void cancel(const std::shared_ptr<Conn>& conn);
  void discardSocket(Conn& conn);

  // HTTP requests (BridgeServerHTTP.cpp).
  static bool headComplete(Conn& conn, std::string_view bytes);
  void refusedWithoutToken(Conn& conn);
  std::int64_t bodyLimit(const std::string& method, const std::string& path,
                         const std::map<std::string, std::string>& headers) const;
  bool nextRequest(const std::shared_ptr<Conn>& conn);
  bool answeredFromHead(const std::shared_ptr<Conn>& conn, const HTTPRequest& request);
  void tooLarge(const std::shared_ptr<Conn>& conn);
  void answer(const std::shared_ptr<Conn>& conn, const HTTPResponse& response);
  void handle(const std::shared_ptr<Conn>& conn, const HTTPRequest& request);
  bool hookAccepted(const Conn& conn, const HTTPRequest& request) const;
  static HTTPResponse wrongCode();
  HTTPResponse pair(const HTTPRequest& request);

  // WebSocket frames (BridgeServerWebSocket.cpp).
  bool nextFrame(const std::shared_ptr<Conn>& conn);
  static bool readAside(const WebSocket::Frame& frame);
  void onFrame(const std::shared_ptr<Conn>& conn, WebSocket::Frame frame);
  std::vector<std::shared_ptr<ChannelSocket>> sockets();
};

}  // namespace nimbrel::bridge
