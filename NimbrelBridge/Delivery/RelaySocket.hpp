#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "NimbrelProtocol/Url.hpp"
#include "Platform/Executor.hpp"
#include "Platform/Expected.hpp"

namespace asio {
class io_context;
}

namespace nimbrel::bridge {

// A WebSocket client connection to the relay service over TCP ("ws") or TLS ("wss", the peer's
// certificate and host name checked). Its work runs on the relay's network queue: one
// io_context with one thread for the life of the process, so a socket may outlive whoever
// opened it; the public calls may come from any thread. Sends go out whole and in order; incoming
// messages wait until received, and reading pauses while one waits, so memory stays bounded by one
// message.
//
// Opening (connect, TLS and the upgrade) is bounded twice: it must finish within
// `requestTimeout`, and the relay may not stay silent for `idleTimeout` meanwhile (each step it
// answers starts that one anew). Either failing ends the socket with "The relay didn't answer in
// time.". Once open, the owner watches for silence itself.
class RelaySocket {
 public:
  struct Message {
    bool binary = true;
    std::string data;
  };
  struct Options {
    std::vector<std::pair<std::string, std::string>> headers;
    std::size_t maxMessageBytes = 1048576;
    // Extra trust anchors for "wss" (PEM file); the system's store is always used.
    std::string caFile;
    double requestTimeout = 60;
    double idleTimeout = 20;
    // The clock the opening time-outs run on; none: the network queue's own timers.
    std::shared_ptr<Executor> timers;
  };
  using Done = std::function<void(Status)>;
  using Received = std::function<void(Expected<Message>)>;

  // The relay's network queue ("relay.net"), made on first use.
  static asio::io_context& network();

  // A socket for the address that does nothing yet; start() connects it.
  static std::shared_ptr<RelaySocket> make(const Url& url, Options options);
  // Connects and runs the opening handshake; `opened` is called once, on the network queue.
  void start(Done opened);
  // make() then start().
  static std::shared_ptr<RelaySocket> connect(const Url& url, Options options, Done opened);

  void send(Message message, Done done);
  // Hands over the next whole message, or the error that ended the socket. One at a time.
  void receive(Received handler);
  // Sends a close frame with the code (and reason) and then drops the connection. Pending and
  // later receives and sends fail. Safe any number of times.
  void cancel(std::uint16_t code, std::string reason = {});

  // What the peer's close frame said, once one arrived.
  std::optional<std::uint16_t> closeCode() const;
  std::optional<std::string> closeReason() const;

  struct Impl;
  explicit RelaySocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  ~RelaySocket();
  RelaySocket(const RelaySocket&) = delete;
  RelaySocket& operator=(const RelaySocket&) = delete;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace nimbrel::bridge
