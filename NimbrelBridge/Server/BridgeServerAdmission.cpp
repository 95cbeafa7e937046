#include "NimbrelBridge/Server/BridgeServerState.hpp"

#include <asio/ip/v6_only.hpp>

#include <cerrno>
#include <set>

#include "NimbrelBridge/Server/PeerFilter.hpp"

namespace nimbrel::bridge {

void BridgeServer::State::setError(const std::string& host, const std::string& description) {
  std::lock_guard lock(statusMutex);
  lastError = "Can't listen on " + host + ":" + std::to_string(port.load()) + ": " + description;
}

void BridgeServer::State::publishBoundHosts() {
  std::vector<std::string> hosts;
  for (const auto& [host, listener] : listeners) hosts.push_back(host);
  std::lock_guard lock(statusMutex);
  boundHosts = std::move(hosts);  // a map's keys are already sorted
}

void BridgeServer::State::rebind() {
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

void BridgeServer::State::listen(const std::string& host) {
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

void BridgeServer::State::acceptNext(const std::string& host, tcp::acceptor* acceptor) {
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
bool BridgeServer::State::listenerBroken(const asio::error_code& error) {
  if (error.category() != asio::system_category()) return false;
  const int code = error.value();
  return code == EBADF || code == EINVAL || code == ENOTSOCK || code == EFAULT;
}

void BridgeServer::State::pauseAccepting(const std::string& host, tcp::acceptor* acceptor) {
  later(acceptPause, [host, acceptor](State& self) {
    auto found = self.listeners.find(host);
    if (found != self.listeners.end() && found->second.get() == acceptor) {
      self.acceptNext(host, acceptor);
    }
  });
}

void BridgeServer::State::accepted(tcp::socket socket) {
  asio::error_code error;
  const tcp::endpoint remote = socket.remote_endpoint(error);
  if (error) return;  // the socket closes as it goes out of scope
  const std::string peer = remote.address().to_string();
  const std::uint16_t peerPort = remote.port();
  if (!PeerFilter::allowed(peer)) return;
  if (!makeRoom(peer)) return;
  hold(peer);
  if (peerCheck && !PeerFilter::isLoopback(peer)) {
    auto waiting = std::make_shared<tcp::socket>(std::move(socket));
    asio::post(checks, [weak = weak_from_this(), check = peerCheck, peer, peerPort, waiting] {
      const bool ok = check(peer);
      auto self = weak.lock();
      if (!self) return;
      asio::post(self->io, [weak, ok, peer, peerPort, waiting] {
        auto self = weak.lock();
        if (!self) return;
        if (ok) {
          self->admit(std::move(*waiting), peer, peerPort);
        } else {
          self->release(peer);
        }
      });
    });
    return;
  }
  admit(std::move(socket), peer, peerPort);
}

// Caps: a peer past its share, or a server past its total, first makes room by ending its
// oldest connection that is closing anyway or has shown no device's token yet, but never one
// younger than the grace a newcomer has to show its token; when there is none the new
// connection is refused. Paired phones keep their connections, and a flood of idle
// connections from one address (the relay's loopback among them) pushes out only its own kind.
std::size_t BridgeServer::State::heldBy(const std::string& peer) const {
  auto found = held.find(peer);
  return found == held.end() ? 0 : found->second;
}

bool BridgeServer::State::makeRoom(const std::string& peer) {
  const std::size_t share = PeerFilter::isLoopback(peer) ? limits.perLoopbackPeer : limits.perPeer;
  if (heldBy(peer) >= share && !evictOldestExpendable(&peer)) return false;
  if (heldTotal >= limits.connections && !evictOldestExpendable(nullptr)) return false;
  return true;
}

bool BridgeServer::State::evictOldestExpendable(const std::string* peer, bool holdingBytes) {
  const double youngest = monotonic() - limits.tokenGrace;
  for (const auto& [serial, conn] : expendable) {
    if (peer && conn->peer != *peer) continue;
    if (holdingBytes && conn->charged == 0) continue;
    if (!conn->closing && conn->admitted > youngest) continue;
    cancel(std::shared_ptr<Conn>(conn));
    return true;
  }
  return false;
}

void BridgeServer::State::account(const std::shared_ptr<Conn>& conn) {
  const bool tokenless = !conn->finished && !conn->proven();
  const std::size_t charge = tokenless ? conn->buf.capacity() + conn->unsent : 0;
  tokenlessBytes = tokenlessBytes - conn->charged + charge;
  conn->charged = charge;
  listShown(*conn);
  if (!conn->finished && (tokenless || conn->closing)) {
    expendable.emplace(conn->serial, conn);
  } else {
    expendable.erase(conn->serial);
  }
  // Past the total, the oldest that had their chance go first; when every one is still in its
  // grace, the one that asked for more.
  while (tokenlessBytes > limits.tokenlessBytes) {
    if (evictOldestExpendable(nullptr, true)) continue;
    if (tokenless) cancel(conn);
    break;
  }
}

bool BridgeServer::State::pairWith(const std::shared_ptr<Conn>& conn, Device device) {
  const bool same = conn->device && conn->device->id == device.id;
  if (!same &&
      !deviceOpens[device.id].take(monotonic(), static_cast<double>(limits.deviceOpenBurst),
                                   limits.deviceOpensPerSecond)) {
    cancel(conn);  // nothing is said to it, so there is nothing to linger for
    return false;
  }
  if (!same) unpair(*conn);
  conn->device = std::move(device);
  account(conn);
  if (same) return true;
  auto& held = byDevice[conn->device->id];
  held.emplace(conn->serial, conn);
  if (held.size() <= limits.perDevice) return true;
  const std::shared_ptr<Conn> oldest =
      held.begin()->second == conn ? std::next(held.begin())->second : held.begin()->second;
  unpair(*oldest);  // out of the share at once, though it ends only once its answers are out
  close(oldest);
  return true;
}

std::size_t BridgeServer::State::sharersOf(const Conn& conn) const {
  if (!conn.device) return 1;
  const auto found = byDevice.find(conn.device->id);
  return found == byDevice.end() ? 1 : found->second.size();
}

void BridgeServer::State::unpair(Conn& conn) {
  if (!conn.device) return;
  auto found = byDevice.find(conn.device->id);
  if (found == byDevice.end()) return;
  found->second.erase(conn.serial);
  if (found->second.empty()) byDevice.erase(found);
}

void BridgeServer::State::listShown(Conn& conn) {
  const bool open = conn.loopback && !conn.finished;
  const bool shown = open && conn.proven();
  const bool asked = open && !shown && conn.askedWithoutToken;
  if (shown == conn.listedShown && asked == conn.listedAsked) return;
  std::lock_guard lock(shownMutex);
  const auto list = [&](std::set<std::uint16_t>& ports, bool listed) {
    if (listed) {
      ports.insert(conn.peerPort);
    } else {
      ports.erase(conn.peerPort);
    }
  };
  list(shownLoopbackPorts, shown);
  list(askedLoopbackPorts, asked);
  conn.listedShown = shown;
  conn.listedAsked = asked;
}

void BridgeServer::State::hold(const std::string& peer) {
  ++held[peer];
  ++heldTotal;
}

void BridgeServer::State::release(const std::string& peer) {
  auto found = held.find(peer);
  if (found == held.end()) return;
  if (--found->second == 0) held.erase(found);
  --heldTotal;
}

void BridgeServer::State::admit(tcp::socket socket, const std::string& peer,
                                std::uint16_t peerPort) {
  asio::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  socket.non_blocking(true, ignored);
  auto conn = std::make_shared<Conn>(std::move(socket), *this);
  conn->peer = peer;
  conn->peerPort = peerPort;
  conn->loopback = PeerFilter::isLoopback(peer);
  conn->serial = ++serials;
  conn->admitted = conn->lastHeard = conn->lastWritten = monotonic();
  conn->headSince = conn->lastHeard;
  conns[conn.get()] = conn;
  account(conn);
  waitRead(conn);
}

}  // namespace nimbrel::bridge
