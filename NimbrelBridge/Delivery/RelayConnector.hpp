#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "NimbrelBridge/Delivery/RelayIdentity.hpp"
#include "NimbrelProtocol/Api/RelayInfo.hpp"
#include "Platform/Executor.hpp"
#include "Platform/Expected.hpp"

namespace nimbrel::bridge {

// The Mac's side of the relay service. Keeps one control socket open under the Mac's identity,
// opens a stream socket for every phone the relay announces, answers its handshake and pipes
// it to the bridge on 127.0.0.1, so the bridge sees an ordinary local client. Pings, watches
// for silence, reconnects with backoff (longer when replaced by a newer connection), reports
// its state through one callback, and says goodbye before the Mac sleeps.
//
// Its state lives on one serial queue ("relay.connector", or the executor a test passes in,
// whose clock all timing follows); sockets run on the relay's network queue.
class RelayConnector {
 public:
  struct Timing {
    double pingEvery = 20;
    double connectTimeout = 15;
    double silenceTimeout = 50;
    double tick = 5;
    double backoffBase = 1;
    double backoffCap = 60;
    double replacedDelay = 60;
  };

  struct Status {
    enum class Kind { off, connecting, connected, failed };
    Kind kind = Kind::off;
    std::string message;  // for `failed`

    static Status off() { return {}; }
    static Status connecting() { return {Kind::connecting, {}}; }
    static Status connected() { return {Kind::connected, {}}; }
    static Status failed(std::string message) { return {Kind::failed, std::move(message)}; }
    bool operator==(const Status&) const = default;
  };

  struct Setup {
    std::string url;  // the relay's base address; "wss", or "ws" to a loopback host
    RelayIdentity identity;
    std::uint16_t localPort = 0;
    Timing timing;
    // None: a serial queue "relay.connector" on the system clock.
    std::shared_ptr<Executor> queue;
    // A number from [0, 1) for the backoff's jitter; none: uniform random.
    std::function<double()> unit;
    // Extra trust anchors for "wss" (tests); the system's store is always used.
    std::string caFile;
    // Whether the bridge's connection from this loopback port has shown a device's token (the
    // bridge server's `tokenShownFrom`); any thread. None: every piped stream counts as one
    // that has.
    std::function<bool(std::uint16_t localPort)> tokenShown;
    // Whether the bridge has refused that connection for want of a token (the bridge server's
    // `askedWithoutTokenFrom`); any thread. None: no piped stream counts as one that has.
    std::function<bool(std::uint16_t localPort)> askedWithoutToken;
  };

  // The hello must arrive this long after a stream socket opens.
  static constexpr double helloTimeout = 10;
  // Most streams at once; each counts from its "open" until it ends, its handshake included.
  static constexpr int defaultMaxStreams = 32;
  // A stream must have finished its handshake and shown a device's token this long after its
  // "open", or it is closed: a phone asks at once.
  static constexpr double tokenTimeout = 5;
  // At the cap, an "open" makes room by closing the oldest stream still in its handshake, else
  // the oldest piped one that was refused for want of a token, else the oldest piped one
  // without a token that is at least this old.
  static constexpr double tokenGrace = 1;

  // Fails when the identity's static key cannot be decoded. No network activity.
  static Expected<std::unique_ptr<RelayConnector>> make(Setup setup);
  ~RelayConnector();
  RelayConnector(const RelayConnector&) = delete;
  RelayConnector& operator=(const RelayConnector&) = delete;

  // These return at once; the work runs on the queue.
  void start();
  void stop();
  // Sends {"t":"away","why":why} when connected, closes with 1001 and calls `done` once.
  void goAway(std::string why, std::function<void()> done);

  Status status() const;
  // Called on the queue with every change of status. Set before start().
  void setOnStatus(std::function<void(const Status&)> onStatus);
  void setMaxStreams(int maxStreams);
  int maxStreams() const;
  // The number of live pipes; waits for the queue (never call it from the queue).
  std::size_t streamCount();

  // The relay part of the pairing data.
  std::optional<RelayInfo> info() const;
  const RelayIdentity& identity() const;
  const std::string& url() const;

 private:
  struct Impl;
  explicit RelayConnector(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace nimbrel::bridge
