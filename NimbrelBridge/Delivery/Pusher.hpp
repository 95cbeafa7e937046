#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "NimbrelBridge/Delivery/APNsKey.hpp"
#include "NimbrelBridge/Delivery/ActivityPush.hpp"
#include "NimbrelBridge/Delivery/PushNote.hpp"
#include "NimbrelBridge/Server/DeviceStore.hpp"
#include "Platform/Clock.hpp"
#include "Platform/Expected.hpp"
#include "Platform/HttpTransport.hpp"

namespace nimbrel::bridge {

// The push service's hosts; tests put their own in.
struct PushHosts {
  std::string production = "api.push.apple.com";
  std::string sandbox = "api.sandbox.push.apple.com";
};

struct PusherSetup {
  HttpTransport transport;
  // Runs a delivery later, off the caller's thread (a serial queue in the host, inline in tests).
  std::function<void(std::function<void()>)> dispatch;
  std::shared_ptr<const Clock> clock = systemClock();
  PushHosts hosts;
};

// Delivers alert, background and Live Activity pushes to the push service with a signed
// provider token (reused for 3,000 s), records the last failure as a sentence (one line, cut
// short, whatever the service answered) and reports dead device tokens. Device and activity tokens
// that are not 16 to 200 hexadecimal digits are never sent to. One mutex guards the key, the cached
// token, the Mac's id, the callback and the last error; callbacks run after it is released.
// Deliveries still running when the Pusher goes do nothing to it (`gone` and `done` are still
// called).
class Pusher {
 public:
  static constexpr double tokenLifetime = 3000;
  static constexpr double requestTimeout = 60;
  static constexpr std::string_view signFailure =
      "Couldn't sign the push token; check the APNs key";
  static constexpr std::string_view badDeviceToken =
      "The phone's device token isn't valid, so no push was sent; pair the phone again";
  // The service's own words in `lastError` are cut to this many characters and bytes, between
  // characters.
  static constexpr std::size_t maxErrorCharacters = 200;
  static constexpr std::size_t maxErrorBytes = 800;

  Pusher(std::optional<APNsKey> key, PusherSetup setup);
  ~Pusher();
  Pusher(const Pusher&) = delete;
  Pusher& operator=(const Pusher&) = delete;

  bool isConfigured() const;
  std::optional<APNsKey> key() const;
  void setKey(std::optional<APNsKey> key);
  std::optional<std::string> macId() const;
  void setMacId(std::optional<std::string> macId);
  void setOnInvalidToken(std::function<void(const std::string& deviceId)> onInvalidToken);
  std::optional<std::string> lastError() const;

  // The provider token valid at that time; fails with "No APNs key" without a key.
  Expected<std::string> jwt(Date now);

  void send(const PushNote& note, const Device& device);
  void sendClear(const std::vector<std::string>& promptIds, const Device& device);
  std::optional<HttpRequest> clearRequest(const std::vector<std::string>& promptIds,
                                          const std::string& token,
                                          const std::optional<std::string>& environment);
  void deliver(HttpRequest request, const Device& device);

  void send(const ActivityPush& push, const std::string& token,
            const std::optional<std::string>& environment, std::function<void()> gone,
            std::function<void(long status)> done = {});
  std::optional<HttpRequest> request(const ActivityPush& push, const std::string& token,
                                     const std::optional<std::string>& environment);

  // Whether a device or activity token may be put into a request's path.
  static bool isPushToken(std::string_view token);

 private:
  struct State;
  std::optional<HttpRequest> baseRequest(const std::string& token,
                                         const std::optional<std::string>& environment);
  std::shared_ptr<State> state_;
};

}  // namespace nimbrel::bridge
