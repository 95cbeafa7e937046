#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "NimbrelBridge/Server/AuditLog.hpp"
#include "NimbrelBridge/Server/BridgeHandler.hpp"
#include "NimbrelBridge/Server/ChannelHost.hpp"
#include "NimbrelBridge/Server/ConnectionLimits.hpp"
#include "NimbrelBridge/Server/DeviceStore.hpp"
#include "NimbrelBridge/Server/HTTPMessage.hpp"
#include "NimbrelBridge/Server/PairingGate.hpp"
#include "NimbrelProtocol/Api/Jobs.hpp"
#include "NimbrelProtocol/LiveSync/LiveRef.hpp"
#include "Platform/Clock.hpp"
#include "Platform/Executor.hpp"

namespace nimbrel::bridge {

class BridgeRoutes;
class CommandRoad;
class JobBook;
class LiveHub;
class UploadStore;

// The phone bridge's HTTP/1.1 and WebSocket server. One thread, the queue "nimbrel.bridge",
// runs every listener, connection and timer. The server owns what it serves: its routes, job
// book, command road, pairing gate and live hub, and the upload store it is given; the host
// keeps only the server (and its handler, which the server holds weakly). Every callback the
// server hands out holds it weakly and does nothing once it is gone. The host names the
// addresses to listen on, sets its callbacks before start(), and never calls stop() or
// hasSocketClients() from a callback.
class BridgeServer {
 public:
  struct Setup {
    std::uint16_t port = 0;  // 0: the first listener picks a free port and the others follow it
    std::shared_ptr<DeviceStore> devices;
    std::shared_ptr<AuditLog> audit;
    std::string macName;
    std::function<std::vector<std::string>()> hosts;
    std::shared_ptr<const Clock> clock = systemClock();
    // Where the repeating timers (re-bind 60 s, ping 20 s) are scheduled; their work hops to
    // the server's queue. None: timers on the queue itself.
    std::shared_ptr<Executor> timers;
    // The host's answerer, held weakly; it may also be set later.
    std::weak_ptr<BridgeHandler> handler;
    // Makes request ids and job ids; none: random UUIDs.
    std::function<std::string()> freshUuid;
    ConnectionLimits limits;
  };

  // The REST routes under /v1: the request, the path parts after "v1" and the device.
  using Route = std::function<HTTPResponse(const HTTPRequest&, const std::vector<std::string>&,
                                           const Device&)>;

  static constexpr std::size_t maxReadBytes = 262144;
  static constexpr std::size_t maxUnsentBytes = 8 * 1024 * 1024;
  static constexpr double rebindInterval = 60;
  static constexpr double pingInterval = 20;
  static constexpr double feedInterval = 1;
  // How often the time-outs of connections are checked.
  static constexpr double sweepInterval = 1;
  // How long accepting pauses after the system refused a connection (out of descriptors,
  // buffers or memory); then it goes on.
  static constexpr double acceptPause = 0.1;
  // The most frames or requests, and about the most bytes, served for one connection before
  // the others get their turn; a paired device's connections share them between them, and a
  // connection that has shown no token gets one request a turn.
  static constexpr std::size_t unitsPerTurn = 32;
  static constexpr std::size_t bytesPerTurn = 256 * 1024;

  explicit BridgeServer(Setup setup);
  ~BridgeServer();
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

  // Set before start().
  void setMacId(std::optional<std::string> macId);
  void setOnDevicesChanged(std::function<void()> callback);
  void setPeerCheck(std::function<bool(const std::string& host)> check);
  void setHookToken(std::optional<std::string> token);
  void setOnHook(std::function<void(const std::string& body)> callback);
  // The attachment store: serves POST /v1/uploads, raises the body limit of an authenticated
  // upload to its largest file and resolves a command's attachments. None: no uploads.
  void setUploads(std::shared_ptr<UploadStore> uploads);
  // Stand-ins for the server's own routes and for what its channels ask of the handler.
  void setRoute(Route route);
  void setChannelHost(ChannelHost host);

  // The host's answerer, held weakly; any thread. Without it the routes answer 503.
  void setHandler(std::weak_ptr<BridgeHandler> handler);

  void start();
  void stop();
  bool hasSocketClients();
  void revoke(const std::string& deviceId, const std::string& by);

  // The stream and live channels; these only put work on the queue.
  void publish(Snapshot snapshot);
  void publish(SystemHealth reading);
  void pokeFeeds();
  // Flushes the live hub, then calls back on the queue with its epoch and head.
  void liveMark(std::function<void(const std::string& epoch, std::uint64_t head)> callback);
  // The chats that WebSockets of either channel follow; waits for the queue.
  std::set<std::string> watchedChats();

  // What the job book's change callback does, from any thread: the job goes to the device's
  // /v1/stream sockets and to the live hub.
  void jobChanged(const Job& job, const std::string& deviceId);
  // What the command road does, on the queue, for each command it accepts, before running it:
  // acks a command that came over /v1/live, gives the job to the live hub and names the
  // entities the command is expected to change.
  void commandAccepted(const Job& job, const std::vector<LiveRef>& effects);
  // The live hub; touch it only on the queue.
  LiveHub& hub();
  // The routes, the command road and its job book, owned by the server.
  BridgeRoutes& routes();
  CommandRoad& road();
  JobBook& jobs();

  std::uint16_t port() const;
  std::vector<std::string> boundHosts() const;
  std::optional<std::string> lastError() const;
  PairingGate& pairing();
  DeviceStore& devices();
  AuditLog& audit();
  const std::string& macName() const;

  // The connections the server holds now (read on the queue); for tests and the host's status.
  std::size_t connectionCount();
  // Whether the open loopback connection from this port has shown a device's token (the relay
  // connector asks it of the streams it pipes here); any thread, never waits for the queue.
  bool tokenShownFrom(std::uint16_t port) const;
  // Whether the open loopback connection from this port has been refused for want of a token
  // and shown none since, so it has had its chance to show one; any thread, never waits.
  bool askedWithoutTokenFrom(std::uint16_t port) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace nimbrel::bridge
