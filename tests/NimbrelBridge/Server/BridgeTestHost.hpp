#pragma once

// A host for the bridge server in tests and benchmarks: serves 127.0.0.1 and ::1 from a
// temporary folder on a manual clock, with the pairing gate, a hook token and revoking at
// hand (its repeating timers on the manual executor, or on the server's own steady timers);
// and a blocking client that speaks raw bytes and masks its WebSocket frames.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "NimbrelBridge/Server/BridgeServer.hpp"
#include "NimbrelBridge/Server/WebSocket.hpp"
#include "Platform/Clock.hpp"
#include "Platform/ManualExecutor.hpp"

namespace nimbrel::bridge_test {

class BridgeTestHost {
 public:
  // The server's timers: the manual timers below (`manual`), its own timers on the manual
  // wall clock (`own`), or its own timers on the system's time (`realTime`, benchmarks).
  enum class Timers { manual, own, realTime };

  explicit BridgeTestHost(std::vector<std::string> hosts = {"127.0.0.1", "::1"},
                          std::uint16_t port = 0, bridge::ConnectionLimits limits = {},
                          Timers timerKind = Timers::manual)
      : hosts_(std::move(hosts)) {
    std::string pattern = "/tmp/nimbrel-bridge-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    folder_ = pattern;
    devices = std::make_shared<bridge::DeviceStore>(folder_ / "devices.json");
    audit = std::make_shared<bridge::AuditLog>(folder_ / "remote-log.jsonl");
    bridge::BridgeServer::Setup setup;
    setup.port = port;
    setup.devices = devices;
    setup.audit = audit;
    setup.macName = "Test Mac";
    setup.hosts = [this] {
      std::lock_guard lock(mutex_);
      return hosts_;
    };
    setup.clock = timerKind == Timers::realTime ? systemClock() : std::shared_ptr<const Clock>(clock);
    if (timerKind == Timers::manual) setup.timers = timers;
    setup.limits = limits;
    server = std::make_unique<bridge::BridgeServer>(std::move(setup));
    server->setHookToken(hookToken);
    server->setOnHook([this](const std::string& body) {
      std::lock_guard lock(mutex_);
      hooks_.push_back(body);
    });
  }

  ~BridgeTestHost() {
    if (server) server->stop();
    server.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // Starts and waits until every named host that can be bound is listening.
  bool start(std::size_t expectedHosts) {
    server->start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server->boundHosts().size() < expectedHosts) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  bool start() { return start(hosts_.size()); }

  void setHosts(std::vector<std::string> hosts) {
    std::lock_guard lock(mutex_);
    hosts_ = std::move(hosts);
  }

  // A paired device and its bearer token.
  std::pair<bridge::Device, std::string> pairDevice(const std::string& name = "Phone") {
    auto added = devices->add(name, Date{clock->now()});
    if (!added) std::abort();
    return {added->device, added->token};
  }

  std::vector<std::string> hooks() const {
    std::lock_guard lock(mutex_);
    return hooks_;
  }

  const std::filesystem::path& folder() const { return folder_; }
  std::uint16_t port() const { return server->port(); }

  const std::string hookToken = "hook-secret-0123456789";
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'700'000'000);
  std::shared_ptr<ManualExecutor> timers = std::make_shared<ManualExecutor>(clock);
  std::shared_ptr<bridge::DeviceStore> devices;
  std::shared_ptr<bridge::AuditLog> audit;
  std::unique_ptr<bridge::BridgeServer> server;

 private:
  std::filesystem::path folder_;
  mutable std::mutex mutex_;
  std::vector<std::string> hosts_;
  std::vector<std::string> hooks_;
};

// One blocking connection; every wait ends after `patience`.
class TestClient {
 public:
  static constexpr std::chrono::seconds patience{10};

  // `receiveBuffer`: the socket's receive buffer in bytes, set before it connects (0: the
  // system's own, which grows as it likes).
  TestClient(const std::string& host, std::uint16_t port, const std::string& from = {},
             int receiveBuffer = 0) {
    const bool v6 = host.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (receiveBuffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (v6) {
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_port = htons(port);
      ::inet_pton(AF_INET6, host.c_str(), &address.sin6_addr);
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    } else {
      if (!from.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
      }
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(port);
      ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
  }
  ~TestClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  bool connected() const { return connected_; }
  std::uint16_t localPort() const {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    if (address.ss_family == AF_INET6)
      return ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  bool sendFrame(bridge::WebSocket::Opcode opcode, std::string_view payload) {
    return send(bridge::WebSocket::encodeMasked(opcode, payload, {0x0A, 0x0B, 0x0C, 0x0D}));
  }

  // Reads until `count` bytes are buffered, the peer closes or patience runs out.
  bool fill(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (buffer_.size() < count && !closed_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd waiting{fd_, POLLIN, 0};
      if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) return false;
      char chunk[65536];
      const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) {
        closed_ = true;
        break;
      }
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
    return buffer_.size() >= count;
  }

  // One whole response (head and Content-Length body), or nothing.
  std::optional<std::string> response() {
    std::size_t headEnd;
    while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(buffer_.size() + 1)) return std::nullopt;
    }
    std::size_t length = 0;
    const std::string head = buffer_.substr(0, headEnd);
    if (auto at = head.find("Content-Length: "); at != std::string::npos) {
      length = std::stoul(head.substr(at + 16));
    }
    if (!fill(headEnd + 4 + length)) return std::nullopt;
    std::string whole = buffer_.substr(0, headEnd + 4 + length);
    buffer_.erase(0, whole.size());
    return whole;
  }

  std::optional<std::string> take(std::size_t count) {
    if (!fill(count)) return std::nullopt;
    std::string out = buffer_.substr(0, count);
    buffer_.erase(0, count);
    return out;
  }

  // True once the peer has closed; what it sent before is kept.
  bool closedByPeer() {
    while (!closed_) {
      if (!fill(buffer_.size() + 1) && !closed_) return false;
    }
    return true;
  }

  // Nothing arrives and the connection stays open for `wait` (a short real-time check for
  // silence, never a bound on how fast something happens).
  bool quietFor(std::chrono::milliseconds wait) {
    pollfd waiting{fd_, POLLIN, 0};
    return ::poll(&waiting, 1, static_cast<int>(wait.count())) == 0;
  }

  std::string& buffered() { return buffer_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string buffer_;
};

inline std::string request(const std::string& method, const std::string& path,
                           const std::vector<std::string>& headers = {},
                           const std::string& body = {}) {
  std::string out = method + " " + path + " HTTP/1.1\r\nHost: mac\r\n";
  for (const auto& header : headers) out += header + "\r\n";
  if (!body.empty() || method == "POST")
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n" + body;
  return out;
}

}  // namespace nimbrel::bridge_test
