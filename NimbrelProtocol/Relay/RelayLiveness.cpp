/*
 * Works out reconnect delays and the state of a connection from the times passed in. opened()
 * restarts the clocks and forgets earlier answers, heard() switches tick() from the connect
 * timeout to the silence timeout, and next() lengthens the delay up to the cap until reset() is
 * called.
 */
#include "NimbrelProtocol/Relay/RelayLiveness.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace nimbrel::relay {

namespace liveness_detail {

double clampUnit(double value) {
  if (!(value > 0)) return 0;  // NaN counts as 0 too
  return std::min(value, 1.0);
}

// Whole seconds, halves away from zero, for the user's sentence.
std::string wholeSeconds(double seconds) {
  const double rounded = std::round(seconds);
  if (!std::isfinite(rounded) || std::fabs(rounded) > 1e15) return fmt::format("{}", seconds);
  return fmt::format("{}", static_cast<long long>(rounded));
}

}  // namespace liveness_detail

ReconnectBackoff::ReconnectBackoff(double base, double cap, double jitter)
    : base(base), cap(cap), jitter(liveness_detail::clampUnit(jitter)) {}

double ReconnectBackoff::next(double unit) {
  // The exponent stops at 32 so that the power stays bounded while attempt keeps counting. With
  // base 1, cap 60 and jitter 0.5, the sixth call has a raw delay of 32, which a unit of 0.5
  // shortens to 24.
  const long exponent = std::min(attempt, 32L);
  ++attempt;
  const double raw = std::min(base * std::ldexp(1.0, static_cast<int>(exponent)), cap);
  return raw * (1 - liveness_detail::clampUnit(unit) * jitter);
}

RelayLiveness::RelayLiveness(double pingEvery, double connectTimeout, double silenceTimeout,
                             double now)
    : pingEvery(pingEvery),
      connectTimeout(connectTimeout),
      silenceTimeout(silenceTimeout),
      openedAt(now),
      lastPing(now) {}

void RelayLiveness::opened(double at) {
  openedAt = at;
  lastPing = at;
  lastHeard.reset();
}

RelayLiveness::Action RelayLiveness::tick(double now) {
  // Both timeouts come before the ping, so a connection past its limit is given up even when a
  // ping is due.
  if (!lastHeard && now - openedAt >= connectTimeout) {
    return Reconnect{"The relay didn't answer within " +
                     liveness_detail::wholeSeconds(connectTimeout) + " s."};
  }
  if (lastHeard && now - *lastHeard >= silenceTimeout) {
    return Reconnect{"No answer from the relay for " +
                     liveness_detail::wholeSeconds(silenceTimeout) + " s."};
  }
  if (now - lastPing >= pingEvery) {
    // Noted when the ping is asked for, so a late tick asks for one ping, not for those it missed.
    lastPing = now;
    return Ping{};
  }
  return Wait{};
}

}  // namespace nimbrel::relay
