#pragma once

#include <asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "NimbrelBridge/Delivery/RelaySocket.hpp"
#include "NimbrelProtocol/Relay/RelayCrypto.hpp"

namespace nimbrel::bridge {

// Joins one relay stream socket, past its handshake, to a TCP connection to the bridge on the
// loopback address, and moves bytes both ways through the stream's channel until either end
// stops; then both ends go down together. Neither direction queues: the next local read waits
// for the previous frame's send, the next relay receive for the previous local write.
class RelayPipe : public std::enable_shared_from_this<RelayPipe> {
 public:
  RelayPipe(std::shared_ptr<RelaySocket> socket, asio::ip::tcp::socket local,
            std::shared_ptr<relay::RelayChannel> channel);

  // Set once, before run(); called once, when the pipe closes.
  std::function<void()> onClose;

  // Starts both directions; once, when the local connection is ready.
  void run();
  // Connects the local side to the bridge, then runs; closes when the connection fails.
  void connectAndRun(const asio::ip::tcp::endpoint& bridge);
  // Cancels the relay socket (code 1000) and the local connection and calls onClose, the
  // first time only. Any thread.
  void close();
  // The local connection's own port once it is connected, else 0. Any thread.
  std::uint16_t localPort() const { return localPort_; }

 private:
  void pumpLocal();
  void pumpSocket();

  std::shared_ptr<RelaySocket> socket_;
  asio::ip::tcp::socket local_;
  std::shared_ptr<relay::RelayChannel> channel_;
  std::string readBuffer_;
  std::mutex mutex_;
  bool closed_ = false;
  std::atomic<std::uint16_t> localPort_{0};
};

}  // namespace nimbrel::bridge
