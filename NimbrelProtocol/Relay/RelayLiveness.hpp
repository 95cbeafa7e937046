#pragma once

#include <optional>
#include <string>
#include <variant>

// The timing rules of the relay's control connection. Plain values: the caller passes the time
// and any random number in.
namespace nimbrel::relay {

// How long to wait before the next connection attempt: exponential, capped, shortened at random
// by up to `jitter` of the delay.
struct ReconnectBackoff {
  double base = 1;
  double cap = 60;
  double jitter = 0.5;
  long attempt = 0;

  ReconnectBackoff() = default;
  ReconnectBackoff(double base, double cap, double jitter);

  // The delay in seconds; counts the attempt. `unit` is drawn from [0, 1).
  double next(double unit);
  void reset() { attempt = 0; }
  bool operator==(const ReconnectBackoff&) const = default;
};

// Watches one connection of the control socket: wait, ping, or give it up with a reason.
struct RelayLiveness {
  struct Wait {
    bool operator==(const Wait&) const = default;
  };
  struct Ping {
    bool operator==(const Ping&) const = default;
  };
  struct Reconnect {
    std::string why;
    bool operator==(const Reconnect&) const = default;
  };
  using Action = std::variant<Wait, Ping, Reconnect>;

  double pingEvery = 20;
  double connectTimeout = 15;
  double silenceTimeout = 50;
  double openedAt = 0;
  std::optional<double> lastHeard;
  double lastPing = 0;

  RelayLiveness(double pingEvery, double connectTimeout, double silenceTimeout, double now);

  void opened(double at);
  void heard(double at) { lastHeard = at; }
  bool hasHeard() const { return lastHeard.has_value(); }
  Action tick(double now);
  bool operator==(const RelayLiveness&) const = default;
};

}  // namespace nimbrel::relay
