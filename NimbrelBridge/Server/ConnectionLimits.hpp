#pragma once

#include <cstddef>

namespace nimbrel::bridge {

// How many connections the bridge server holds and how long it waits on each.
struct ConnectionLimits {
  // In all. 0: half the process's descriptor limit, at most 512.
  std::size_t connections = 0;
  // From one address.
  std::size_t perPeer = 32;
  // Of one paired device: past it, the device's oldest connection makes way for its newest.
  std::size_t perDevice = 16;
  // The connections one paired device may open: a burst of `deviceOpenBurst` (0: twice its
  // share), then `deviceOpensPerSecond`; past that a new connection is ended when it shows the
  // device's token, and the device's connections already open are kept.
  std::size_t deviceOpenBurst = 0;
  double deviceOpensPerSecond = 16;
  // From one loopback address, where every relayed phone arrives. 0: half of `connections`.
  std::size_t perLoopbackPeer = 0;
  // A head must be whole this many seconds after its first byte (a new connection's first
  // head: after the connection).
  double headTimeout = 10;
  // A body must be whole this many seconds after its head, plus a second for every
  // `minBodyRate` bytes it declares; a body that is dropped unread counts alike.
  double bodyTimeout = 10;
  std::size_t minBodyRate = 64 * 1024;
  // How long a new connection may wait to show a device's token before it may be ended to
  // make room for another.
  double tokenGrace = 1;
  // What connections that have shown no token may hold: each, in answers it has not read
  // (its head is bounded by the parser), and all of them together, in buffers and answers.
  std::size_t tokenlessUnsentBytes = 64 * 1024;
  std::size_t tokenlessBytes = 4 * 1024 * 1024;
  // A connection that has shown no token is closed once it has asked this many requests (a
  // phone shows its token, or pairs, at its first).
  std::size_t tokenlessRequests = 8;
  // How long a peer that has trickled (several small reads in a row, each leaving its request
  // or frame unfinished) waits before it is read again.
  double tricklePause = 0.01;
  // A connection that hears nothing for this long is closed; an HTTP connection that is still
  // writing an answer is not idle. A WebSocket that answers the pings sent every 20 s never is.
  double idleTimeout = 60;

  // The zeros filled in for the process's descriptor limit as it is now.
  ConnectionLimits resolved() const;
};

}  // namespace nimbrel::bridge
