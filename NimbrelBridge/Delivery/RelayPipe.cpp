/*
 * Two self-renewing loops carry bytes between the local TCP connection and the relay socket:
 * pumpLocal reads, seals and sends, while pumpSocket receives, opens and writes. Each loop starts
 * its next step from the completion of the last one. The handlers hold a shared_ptr to the pipe,
 * so the pipe must be owned by one and lives while work is pending. A failure in either loop leads
 * to close(), which makes the other loop's pending step fail as well.
 */
#include "NimbrelBridge/Delivery/RelayPipe.hpp"

#include <asio/post.hpp>
#include <asio/write.hpp>

#include "NimbrelProtocol/Relay/RelayPipeError.hpp"

namespace nimbrel::bridge {

RelayPipe::RelayPipe(std::shared_ptr<RelaySocket> socket, asio::ip::tcp::socket local,
                     std::shared_ptr<relay::RelayChannel> channel)
    : socket_(std::move(socket)),
      local_(std::move(local)),
      channel_(std::move(channel)),
      readBuffer_(relay::kMaxLocalRead, '\0') {}

void RelayPipe::run() {
  auto self = shared_from_this();
  asio::post(local_.get_executor(), [self] {
    self->pumpLocal();
    self->pumpSocket();
  });
}

void RelayPipe::connectAndRun(const asio::ip::tcp::endpoint& bridge) {
  auto self = shared_from_this();
  asio::post(local_.get_executor(), [self, bridge] {
    self->local_.async_connect(bridge, [self](const std::error_code& error) {
      if (error) return self->close();
      std::error_code ignored;
      self->local_.set_option(asio::ip::tcp::no_delay(true), ignored);
      self->localPort_ = self->local_.local_endpoint(ignored).port();
      self->pumpLocal();
      self->pumpSocket();
    });
  });
}

void RelayPipe::close() {
  {
    // The flag is set before anything is torn down, because tearing down fails the pending steps
    // and their handlers call close() again. The lock is released before onClose runs, so onClose
    // may itself call close().
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
  }
  socket_->cancel(1000);
  auto self = shared_from_this();
  asio::post(local_.get_executor(), [self] {
    std::error_code ignored;
    self->local_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    self->local_.close(ignored);
  });
  if (onClose) onClose();
}

void RelayPipe::pumpLocal() {
  auto self = shared_from_this();
  local_.async_read_some(
      asio::buffer(readBuffer_), [self](const std::error_code& error, std::size_t got) {
        if (got == 0) {
          if (error) return self->close();
          return self->pumpLocal();
        }
        auto frame = self->channel_->seal(std::string_view(self->readBuffer_).substr(0, got));
        if (!frame) return self->close();
        self->socket_->send({true, std::move(*frame)}, [self](Status sent) {
          if (!sent) return self->close();
          // Runs on the io thread, which the local connection shares.
          self->pumpLocal();
        });
      });
}

void RelayPipe::pumpSocket() {
  auto self = shared_from_this();
  socket_->receive([self](Expected<RelaySocket::Message> message) {
    if (!message) return self->close();
    if (!message->binary && relay::isRelayControl(message->data)) return self->pumpSocket();
    auto payload = self->channel_->open(message->data);
    if (!payload) return self->close();
    // The shared string must outlive this handler, since async_write reads from it until the whole
    // payload is written.
    auto bytes = std::make_shared<std::string>(std::move(*payload));
    asio::async_write(self->local_, asio::buffer(*bytes),
                      [self, bytes](const std::error_code& error, std::size_t) {
                        if (error) return self->close();
                        self->pumpSocket();
                      });
  });
}

}  // namespace nimbrel::bridge
