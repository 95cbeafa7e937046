#pragma once

// Plays the phone in relay tests: dials through the relay with the phone's own side of the
// handshake, then seals what it sends and opens what it receives. Waits pump the Mac's queue
// (a manual executor) so the Mac's work runs meanwhile.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "NimbrelBridge/Delivery/RelayStream.hpp"
#include "NimbrelBridge/Server/WebSocket.hpp"
#include "Platform/SerialQueue.hpp"

namespace nimbrel::relay_test_phone {

using Pump = std::function<void()>;

template <class T>
std::optional<T> await(std::future<T>& future, const Pump& pump,
                       std::chrono::seconds patience = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (future.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    if (pump) pump();
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
  }
  return future.get();
}

// Calls pump until the condition holds or patience runs out.
inline bool pumpUntil(const std::function<bool()>& done, const Pump& pump,
                      std::chrono::seconds patience = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (pump) pump();
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class TestPhone {
 public:
  ~TestPhone() {
    if (socket) socket->cancel(1000);
  }

  Status dial(const RelayInfo& info, const Pump& pump, double timeout = 20) {
    auto promise = std::make_shared<std::promise<Expected<bridge::RelayStream::Dialed>>>();
    auto future = promise->get_future();
    bridge::RelayStream::dial(info, timeout, timers, {},
                              [promise](Expected<bridge::RelayStream::Dialed> dialed) {
                                promise->set_value(std::move(dialed));
                              });
    auto dialed = await(future, pump);
    if (!dialed) return Error{"dial did not finish"};
    if (!*dialed) return dialed->error();
    socket = (*dialed)->socket;
    channel = (*dialed)->channel;
    return {};
  }

  // Seals and sends one message; waits until it is written.
  Status send(std::string_view bytes) {
    auto frame = channel->seal(bytes);
    if (!frame) return frame.error();
    return sendRaw({true, std::move(*frame)});
  }
  Status sendRaw(bridge::RelaySocket::Message message) {
    std::promise<Status> promise;
    auto future = promise.get_future();
    socket->send(std::move(message), [&promise](Status sent) { promise.set_value(sent); });
    return future.get();
  }

  // The next message, opened; an error when the socket ended.
  Expected<std::string> receive(const Pump& pump = nullptr) {
    auto promise = std::make_shared<std::promise<Expected<bridge::RelaySocket::Message>>>();
    auto future = promise->get_future();
    socket->receive([promise](Expected<bridge::RelaySocket::Message> message) {
      promise->set_value(std::move(message));
    });
    auto message = await(future, pump);
    if (!message) return Error{"nothing arrived"};
    if (!*message) return message->error();
    return channel->open((*message)->data);
  }

  // Receives and opens until `count` bytes came back.
  Expected<std::string> receiveBytes(std::size_t count, const Pump& pump = nullptr) {
    std::string out;
    while (out.size() < count) {
      auto part = receive(pump);
      if (!part) return part.error();
      out += *part;
    }
    return out;
  }

  std::shared_ptr<Executor> timers = std::make_shared<SerialQueue>("phone.timers");
  std::shared_ptr<bridge::RelaySocket> socket;
  std::shared_ptr<relay::RelayChannel> channel;
};

// What the bridge sends back through one relayed stream: whole HTTP responses, then the
// WebSocket frames of an upgraded one. Bytes past what was asked for are kept for the next ask.
class BridgeReplies {
 public:
  BridgeReplies(TestPhone& phone, Pump pump) : phone_(phone), pump_(std::move(pump)) {}

  // One response, head and Content-Length body; what came so far when the stream ended.
  std::string response() {
    while (true) {
      const std::size_t end = bytes_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        if (auto at = bytes_.find("Content-Length: "); at != std::string::npos && at < end) {
          length = std::stoul(bytes_.substr(at + 16));
        }
        if (bytes_.size() >= end + 4 + length) {
          std::string whole = bytes_.substr(0, end + 4 + length);
          bytes_.erase(0, whole.size());
          return whole;
        }
      }
      if (!more()) return std::exchange(bytes_, {});
    }
  }

  // The next frame from the bridge; nothing when the stream ended or a frame was bad.
  std::optional<bridge::WebSocket::Frame> frame() {
    while (true) {
      auto decoded = bridge::WebSocket::decodeFromServer(bytes_, bridge::WebSocket::maxPayload);
      if (auto* frame = std::get_if<bridge::WebSocket::Frame>(&decoded)) {
        bytes_.erase(0, frame->consumed);
        return std::move(*frame);
      }
      if (std::holds_alternative<bridge::WebSocket::FrameError>(decoded)) return std::nullopt;
      if (!more()) return std::nullopt;
    }
  }

 private:
  bool more() {
    auto part = phone_.receive(pump_);
    if (!part) return false;
    bytes_ += *part;
    return true;
  }

  TestPhone& phone_;
  Pump pump_;
  std::string bytes_;
};

}  // namespace nimbrel::relay_test_phone
