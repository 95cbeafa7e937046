/*
 * Answers HTTP-like requests on a loopback port with a constant reply, and opens the client
 * connections that send them. One background thread runs every handler, so connection state needs
 * no locks. Each connection cycles through reading a chunk, consuming the complete requests in it,
 * writing their replies together and reading again. The server is ready once constructed, and its
 * port has to be asked for before clients can connect.
 */
#pragma once

// Loopback load for the bridge benchmarks: a minimal asio server that answers every request with
// one fixed reply (the floor any route can reach), and a set of client connections.

#include <algorithm>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/NimbrelBridge/Server/BridgeTestHost.hpp"

namespace bench_load {

using nimbrel::bridge_test::TestClient;

// Reads requests (head and Content-Length body) and answers each with `reply`, on one thread.
class FixedServer {
 public:
  // Port 0 lets the system choose a free port, which port() reports. The first accept must be
  // queued before the thread starts, since run() returns at once when it has no work.
  explicit FixedServer(std::string reply)
      : reply_(std::move(reply)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~FixedServer() {
    // Stopping makes run() return even with reads pending; the join then ensures no handler
    // touches the members while they are destroyed.
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  // Kept alive by the shared pointer in its pending handler. When a read or write fails, no new
  // handler is queued, and the connection closes with its last reference.
  struct Connection {
    explicit Connection(asio::ip::tcp::socket s) : socket(std::move(s)) {}
    asio::ip::tcp::socket socket;
    std::string buffer;
    std::size_t bodyLeft = 0;
    // Holds the bytes being sent, because async_write does not copy them and they must outlive the
    // call.
    std::string out;
    char chunk[65536];
  };

  void accept() {
    acceptor_.async_accept([this](asio::error_code error, asio::ip::tcp::socket socket) {
      if (error) return;
      socket.set_option(asio::ip::tcp::no_delay(true));
      read(std::make_shared<Connection>(std::move(socket)));
      accept();
    });
  }

  void read(std::shared_ptr<Connection> c) {
    c->socket.async_read_some(asio::buffer(c->chunk), [this, c](asio::error_code error, size_t n) {
      if (error) return;
      c->buffer.append(c->chunk, n);
      std::string answers;
      // One read may hold several requests or only part of one, so this consumes until the buffer
      // runs short.
      for (;;) {
        if (c->bodyLeft > 0) {
          // For a 10-byte body with 4 bytes buffered, 4 are dropped and 6 stay owed; the reply is
          // added only once a later read brings the rest.
          const size_t skip = std::min(c->bodyLeft, c->buffer.size());
          c->buffer.erase(0, skip);
          c->bodyLeft -= skip;
          if (c->bodyLeft > 0) break;
          answers += reply_;
          continue;
        }
        const size_t end = c->buffer.find("\r\n\r\n");
        if (end == std::string::npos) break;
        size_t length = 0;
        // The bound on `at` ignores a match beyond this head, in a body or a later request. The 16
        // skips the header name, colon and space.
        if (auto at = c->buffer.find("Content-Length: "); at != std::string::npos && at < end)
          length = std::stoul(c->buffer.substr(at + 16, 12));
        c->buffer.erase(0, end + 4);
        if (length == 0) {
          answers += reply_;
        } else {
          c->bodyLeft = length;
        }
      }
      if (answers.empty()) return read(c);
      c->out = std::move(answers);
      // The next read starts only after this write ends, so `out` is never replaced while in use.
      asio::async_write(c->socket, asio::buffer(c->out), [this, c](asio::error_code error, size_t) {
        if (!error) read(c);
      });
    });
  }

  std::string reply_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

inline std::vector<std::unique_ptr<TestClient>> connect(std::uint16_t port, int count) {
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < count; ++i)
    clients.push_back(std::make_unique<TestClient>("127.0.0.1", port));
  return clients;
}

}  // namespace bench_load
