/*
 * Runs the handshake that comes before a relay stream carries data, from either side. dial opens a
 * socket, sends the hello and waits for the reply; answer waits for a hello and sends the reply;
 * on success both hand over a channel. Their waiting goes through receiveData, which sets a single
 * receive against a timer, so a result may arrive on the timer's executor or on the network
 * thread.
 */
#include "NimbrelBridge/Delivery/RelayStream.hpp"

#include <atomic>

namespace nimbrel::bridge::RelayStream {

void receiveData(const std::shared_ptr<RelaySocket>& socket, double timeout,
                 const std::shared_ptr<Executor>& timers,
                 std::function<void(Expected<std::string>)> done) {
  struct Race {
    // The message and the time-out may come on different threads; whichever exchanges false for
    // true first calls done. After a time-out the cancelled receive also fails, and this flag
    // swallows that second result.
    std::atomic<bool> decided{false};
    std::function<void(Expected<std::string>)> done;
    TimerHandle timer;
  };
  auto race = std::make_shared<Race>();
  race->done = std::move(done);
  std::weak_ptr<RelaySocket> weakSocket = socket;
  // Scheduled before receive is called, because the receive handler uses race->timer.
  race->timer = timers->schedule(timeout, [race, weakSocket] {
    if (race->decided.exchange(true)) return;
    if (auto socket = weakSocket.lock()) socket->cancel(1000);
    race->done(relay::RelayPipeError::timeout().error());
  });
  socket->receive([race](Expected<RelaySocket::Message> message) {
    if (race->decided.exchange(true)) return;
    race->timer.cancel();
    if (!message) return race->done(message.error());
    race->done(std::move(message->data));
  });
}

void answer(const std::shared_ptr<RelaySocket>& socket, relay::X25519PrivateKey staticKey,
            double timeout, const std::shared_ptr<Executor>& timers,
            std::function<void(Expected<Channel>)> done) {
  receiveData(socket, timeout, timers,
              [socket, staticKey = std::move(staticKey),
               done = std::move(done)](Expected<std::string> hello) mutable {
                if (!hello) return done(hello.error());
                auto accepted = relay::RelayHandshake::accept(*hello, staticKey);
                if (!accepted) return done(accepted.error());
                auto channel = accepted->channel;
                // The channel is handed over only once the reply has been sent, or the caller
                // could send stream data ahead of it.
                socket->send({true, std::move(accepted->reply)},
                             [channel, done = std::move(done)](Status sent) {
                               if (!sent) return done(sent.error());
                               done(channel);
                             });
              });
}

void dial(const RelayInfo& info, double timeout, const std::shared_ptr<Executor>& timers,
          RelaySocket::Options options, std::function<void(Expected<Dialed>)> done) {
  auto address = info.phonePresenceURL();
  if (!address) return done(relay::RelayPipeError::closed("Bad relay address.").error());
  auto phone = relay::RelayHandshake::Phone::make(info.macKey);
  if (!phone) return done(phone.error());
  options.maxMessageBytes = relay::kMaxStreamMessage;
  if (!options.timers) options.timers = timers;
  auto shared = std::make_shared<std::function<void(Expected<Dialed>)>>(std::move(done));
  // Filled after fail is built, which is why fail reaches the socket through a second pointer. It
  // also keeps the socket alive while it opens.
  auto holder = std::make_shared<std::shared_ptr<RelaySocket>>();
  // A failed step cancels the socket; the relay's own close reason wins over the step's error.
  auto fail = [shared, holder](const Error& error) {
    auto socket = *holder;
    if (socket) {
      if (auto closed = closeError(*socket)) {
        socket->cancel(1000);
        return (*shared)(closed->error());
      }
      socket->cancel(1000);
    }
    (*shared)(error);
  };
  *holder = RelaySocket::make(*address, std::move(options));
  (*holder)->start(
      [shared, holder, fail, timers, timeout, phone = std::move(*phone)](Status opened) {
        if (!opened) return fail(opened.error());
        auto socket = *holder;
        socket->send({true, phone.hello()}, [=](Status sent) {
          if (!sent) return fail(sent.error());
          // timeout bounds just this wait for the reply; the opening before it runs on the limits
          // in options.
          receiveData(socket, timeout, timers, [=](Expected<std::string> reply) {
            if (!reply) return fail(reply.error());
            auto channel = phone.finish(*reply);
            if (!channel) return fail(channel.error());
            (*shared)(Dialed{socket, *channel});
          });
        });
      });
}

std::optional<relay::RelayPipeError> closeError(const RelaySocket& socket) {
  return relay::closeError(socket.closeReason());
}

}  // namespace nimbrel::bridge::RelayStream
