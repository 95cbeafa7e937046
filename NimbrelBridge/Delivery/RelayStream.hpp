#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "NimbrelBridge/Delivery/RelaySocket.hpp"
#include "NimbrelProtocol/Api/RelayInfo.hpp"
#include "NimbrelProtocol/Relay/RelayCrypto.hpp"
#include "NimbrelProtocol/Relay/RelayPipeError.hpp"
#include "Platform/Executor.hpp"

// The handshake over one relay stream socket, with a time limit kept on an executor's clock.
// Results arrive on the relay's network queue or on the executor.
namespace nimbrel::bridge::RelayStream {

using Channel = std::shared_ptr<relay::RelayChannel>;

// The bytes of the next message (binary, or text as its UTF-8 bytes). When `timeout` seconds
// pass first, the socket is cancelled with code 1000 and the result is the time-out error.
void receiveData(const std::shared_ptr<RelaySocket>& socket, double timeout,
                 const std::shared_ptr<Executor>& timers,
                 std::function<void(Expected<std::string>)> done);

// The Mac's side: waits for the hello, answers it and gives the stream's channel. It leaves
// the socket to the caller, apart from the time-out's cancel.
void answer(const std::shared_ptr<RelaySocket>& socket, relay::X25519PrivateKey staticKey,
            double timeout, const std::shared_ptr<Executor>& timers,
            std::function<void(Expected<Channel>)> done);

struct Dialed {
  std::shared_ptr<RelaySocket> socket;
  Channel channel;
};

// The phone's side: opens the presence address, sends the hello and finishes with the reply.
// A relay that closes the socket with a reason fails with that reason. The socket's opening
// time-outs run on `timers` unless the options name another clock.
void dial(const RelayInfo& info, double timeout, const std::shared_ptr<Executor>& timers,
          RelaySocket::Options options, std::function<void(Expected<Dialed>)> done);

// `closed(reason)` when the peer closed the socket with a non-empty UTF-8 reason.
std::optional<relay::RelayPipeError> closeError(const RelaySocket& socket);

}  // namespace nimbrel::bridge::RelayStream
