/*
 * Builds the bridge server's shared State, wires its parts together and forwards the host's calls
 * to it. One thread runs the io queue, and work from other threads reaches connections, channels
 * and the live hub by being posted there, or through runSync when the caller needs an answer.
 * Posted work and wired callbacks hold State weakly, because the queue is itself part of State and
 * a strong reference waiting in it would keep State alive. Setters belong before start(), which
 * arms the timers and binds the listeners.
 */
#include "NimbrelBridge/Server/BridgeServer.hpp"

#include <pthread.h>

#include <algorithm>

#include "NimbrelBridge/Server/BridgeRoutes.hpp"
#include "NimbrelBridge/Server/BridgeServerState.hpp"
#include "NimbrelBridge/Server/CommandRoad.hpp"
#include "NimbrelBridge/Server/JobBook.hpp"
#include "Platform/Uuid.hpp"

namespace nimbrel::bridge {

// These callbacks capture a plain this because they are stored in State's own members. The ones
// handed to separately shared objects are made in wire(), since weak_from_this() is still empty
// while the constructor runs. The limits and port read this->setup, so setup has to be initialised
// before them.
BridgeServer::State::State(Setup given)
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

// Setup already defaults its clock, but a host can still pass null, so both are checked here
// before anything copies them.
BridgeServer::Setup BridgeServer::State::withDefaults(Setup setup) {
  if (!setup.freshUuid) setup.freshUuid = randomUuidOrAbort;
  if (!setup.clock) setup.clock = systemClock();
  return setup;
}

// Builds what the server owns and wires every callback to it, weakly.
void BridgeServer::State::wire() {
  // The order matters: the road takes the job book and the routes take the road, so each must
  // exist before the next is built.
  const std::weak_ptr<State> weak = weak_from_this();
  jobs = std::make_shared<JobBook>(setup.freshUuid);
  jobs->setOnEvict([weak](const Job& job) {
    auto self = weak.lock();
    if (!self) return;
    // The hub may be touched only on the queue, so the work is posted. It carries a copy of the
    // id, as the job reference need not outlive this callback, and locks again because State may
    // go while the work waits.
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
                        // Runs inline because the road calls it on the queue. The effects stay
                        // empty here; the road names them one at a time through expect.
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

void BridgeServer::State::devicesChanged() {
  if (onDevicesChanged) onDevicesChanged();
}

// A request read from a socket upgraded earlier is answered only while its device is still
// paired: one that was revoked meanwhile gets 401 and runs nothing.
HTTPResponse BridgeServer::State::routeStillPaired(const HTTPRequest& request,
                                                   const std::vector<std::string>& parts,
                                                   const Device& device) {
  // Reads the store afresh for each request, as the device passed in was fixed when the connection
  // proved itself and says nothing about a later revoke.
  const auto stored = setup.devices->all();
  const bool paired = std::any_of(stored.begin(), stored.end(),
                                  [&](const Device& known) { return known.id == device.id; });
  if (!paired) return HTTPResponse::error(401, "Not paired");
  if (!route) return HTTPResponse::error(404, "Not found");
  return route(request, parts, device);
}

// The name is looked up before the removal, because the audit entry needs it afterwards; an id
// that isn't stored is logged under the id itself.
void BridgeServer::State::revoke(const std::string& deviceId, const std::string& by) {
  std::string name = deviceId;
  for (const Device& device : setup.devices->all()) {
    if (device.id == deviceId) {
      name = device.name;
      break;
    }
  }
  setup.devices->remove(deviceId);
  setup.audit->append(name, "revoke", deviceId, "by " + by, std::nullopt, now());
  // The device is already out of the store, so a socket request that runs before this work gets
  // 401. Posting also lets a route that asked for the revoke return its reply before the
  // connections are closed.
  asio::post(io, [weak = weak_from_this(), deviceId] {
    auto self = weak.lock();
    if (!self) return;
    // Walks a copy of the map, so closing a connection may erase it from conns without breaking
    // the loop, and the copy keeps each connection alive meanwhile.
    for (auto& [key, conn] : std::map(self->conns)) {
      if (conn->device && conn->device->id == deviceId) self->close(conn);
    }
  });
  devicesChanged();
}

// Needs a Conn owned by a shared_ptr, as admit() makes it, so it can't be used from Conn's
// constructor.
void server_detail::Conn::sendBytes(std::string bytes) {
  server.send(shared_from_this(), std::move(bytes));
}

void server_detail::Conn::closeSocket() {
  server.close(shared_from_this());
}

BridgeServer::BridgeServer(Setup setup) : state_(std::make_shared<State>(std::move(setup))) {
  // Must follow make_shared, which sets up weak_from_this(), and precede the thread, so the queue
  // finds everything in place.
  state_->wire();
  // A raw pointer is enough because the destructor joins this thread before state_ is released.
  // The work guard keeps run() from returning while the queue is idle.
  state_->thread = std::thread([state = state_.get()] {
    pthread_setname_np(pthread_self(), "nimbrel.bridge");
    state->io.run();
  });
}

// Must not run on the queue thread, which can't join itself. The queue stops first, so results
// that peer checks post while they are being joined are never run.
BridgeServer::~BridgeServer() {
  state_->io.stop();
  state_->thread.join();
  state_->checks.join();
  state_->readers.stop();  // frames still to read are for connections that are gone
  state_->readers.join();
  state_->closer.join();
}

// Like the setters below that write State directly, this takes no lock; the post in start() is
// what hands the values to the queue.
void BridgeServer::setMacId(std::optional<std::string> macId) {
  state_->macId = std::move(macId);
}
void BridgeServer::setOnDevicesChanged(std::function<void()> callback) {
  state_->onDevicesChanged = std::move(callback);
}
void BridgeServer::setPeerCheck(std::function<bool(const std::string&)> check) {
  state_->peerCheck = std::move(check);
}
void BridgeServer::setHookToken(std::optional<std::string> token) {
  state_->hookToken = std::move(token);
}
void BridgeServer::setOnHook(std::function<void(const std::string&)> callback) {
  state_->onHook = std::move(callback);
}
// An empty route makes requests from upgraded sockets answer 404.
void BridgeServer::setRoute(Route route) {
  state_->route = std::move(route);
}
void BridgeServer::setUploads(std::shared_ptr<UploadStore> uploads) {
  state_->routes->setUploads(std::move(uploads));
}
void BridgeServer::setHandler(std::weak_ptr<BridgeHandler> handler) {
  state_->routes->setHandler(std::move(handler));
}
void BridgeServer::setChannelHost(ChannelHost host) {
  state_->channels.host = std::move(host);
}

void BridgeServer::publish(Snapshot snapshot) {
  asio::post(state_->io,
             [weak = std::weak_ptr<State>(state_), snapshot = std::move(snapshot)]() mutable {
               // The lambda is mutable so that the snapshot can be moved on rather than copied.
               if (auto self = weak.lock()) self->channels.publish(std::move(snapshot));
             });
}

void BridgeServer::publish(SystemHealth reading) {
  asio::post(state_->io, [weak = std::weak_ptr<State>(state_), reading = std::move(reading)] {
    if (auto self = weak.lock()) self->channels.publish(reading);
  });
}

void BridgeServer::pokeFeeds() {
  asio::post(state_->io, [weak = std::weak_ptr<State>(state_)] {
    if (auto self = weak.lock()) self->channels.pollFeeds();
  });
}

std::set<std::string> BridgeServer::watchedChats() {
  std::set<std::string> chats;
  // Capturing a local by reference works because runSync waits until the lambda has run.
  state_->runSync([&] { chats = state_->channels.watchedChats(); });
  return chats;
}

void BridgeServer::liveMark(std::function<void(const std::string&, std::uint64_t)> callback) {
  asio::post(state_->io, [weak = std::weak_ptr<State>(state_), callback = std::move(callback)] {
    auto self = weak.lock();
    if (!self) return;
    // Flushing first makes the head cover changes still waiting in the hub. If the server is gone
    // by now, the callback is not called at all.
    self->hub.flush();
    callback(self->hub.epoch(), self->hub.head());
  });
}

void BridgeServer::jobChanged(const Job& job, const std::string& deviceId) {
  asio::post(state_->io, [weak = std::weak_ptr<State>(state_), job, deviceId] {
    if (auto self = weak.lock()) self->channels.jobChanged(job, deviceId);
  });
}

// Not posted, unlike jobChanged, so call it on the queue; a post could let the command run before
// the hub knows its job and expected changes.
void BridgeServer::commandAccepted(const Job& job, const std::vector<LiveRef>& effects) {
  state_->channels.commandAccepted(job, effects);
}

LiveHub& BridgeServer::hub() {
  return state_->hub;
}
BridgeRoutes& BridgeServer::routes() {
  return *state_->routes;
}
CommandRoad& BridgeServer::road() {
  return *state_->road;
}
JobBook& BridgeServer::jobs() {
  return *state_->jobs;
}

// Returns before anything is bound, so failures to listen show up later in lastError().
void BridgeServer::start() {
  asio::post(state_->io, [weak = std::weak_ptr<State>(state_)] {
    auto self = weak.lock();
    if (!self) return;
    // Armed before the listeners are published: a caller that sees them sees a started server.
    self->startTimers();
    self->rebind();
  });
}

void BridgeServer::stop() {
  state_->runSync([&] { state_->stopOnQueue(); });
}

bool BridgeServer::hasSocketClients() {
  bool any = false;
  state_->runSync([&] {
    any = std::any_of(state_->conns.begin(), state_->conns.end(),
                      [](const auto& entry) { return entry.second->isSocket; });
  });
  return any;
}

// Sockets still waiting for the peer check are not in conns yet, so they are not counted.
std::size_t BridgeServer::connectionCount() {
  std::size_t count = 0;
  state_->runSync([&] { count = state_->conns.size(); });
  return count;
}

// Reads a set that listShown() keeps under shownMutex. A port is in at most one of the two sets: a
// fresh connection is in neither, one refused for want of a token is in the asked set, and showing
// a token moves it to this one.
bool BridgeServer::tokenShownFrom(std::uint16_t port) const {
  std::lock_guard lock(state_->shownMutex);
  return state_->shownLoopbackPorts.count(port) > 0;
}

bool BridgeServer::askedWithoutTokenFrom(std::uint16_t port) const {
  std::lock_guard lock(state_->shownMutex);
  return state_->askedLoopbackPorts.count(port) > 0;
}

void BridgeServer::revoke(const std::string& deviceId, const std::string& by) {
  state_->revoke(deviceId, by);
}

// With a configured port of 0 this stays 0 until the first listener binds. If that one gets 50123,
// it is stored and the next host is bound to 50123 as well.
std::uint16_t BridgeServer::port() const {
  return state_->port.load();
}

std::vector<std::string> BridgeServer::boundHosts() const {
  std::lock_guard lock(state_->statusMutex);
  return state_->boundHosts;
}

// Each failure overwrites the last, so when two hosts fail in one rebind, the later one is
// reported.
std::optional<std::string> BridgeServer::lastError() const {
  std::lock_guard lock(state_->statusMutex);
  return state_->lastError;
}

PairingGate& BridgeServer::pairing() {
  return state_->pairing;
}
// The host must supply the device store and the audit log, as withDefaults fills in neither.
DeviceStore& BridgeServer::devices() {
  return *state_->setup.devices;
}
AuditLog& BridgeServer::audit() {
  return *state_->setup.audit;
}
const std::string& BridgeServer::macName() const {
  return state_->setup.macName;
}

}  // namespace nimbrel::bridge
