#include "NimbrelBridge/Delivery/Pusher.hpp"

#include <mutex>

#include "NimbrelProtocol/Api/Errors.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "NimbrelProtocol/Models/MacScope.hpp"
#include "NimbrelProtocol/Numeric.hpp"
#include "Platform/Unicode.hpp"

namespace nimbrel::bridge {

struct Pusher::State {
  HttpTransport transport;
  std::function<void(std::function<void()>)> dispatch;
  std::shared_ptr<const Clock> clock;
  PushHosts hosts;

  mutable std::mutex mutex;
  std::optional<APNsKey> key;
  struct CachedToken {
    std::string token;
    Date at;
  };
  std::optional<CachedToken> cachedJWT;
  std::function<void(const std::string&)> onInvalidToken;
  std::optional<std::string> macId;
  std::optional<std::string> lastError;

  void setLastError(std::optional<std::string> error) {
    std::lock_guard lock(mutex);
    lastError = std::move(error);
  }
};

namespace pusher_detail {

constexpr std::uint64_t kMaxAnswerBytes = 64 * 1024;

std::string base64url(std::string_view bytes) {
  static constexpr char alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                       static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += alphabet[v >> 6 & 63];
    out += alphabet[v & 63];
  }
  if (const size_t rest = bytes.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    if (rest == 2) out += alphabet[v >> 6 & 63];
  }
  return out;
}

// A header value from outside that holds a control character is left out of the request.
bool isSafeHeaderValue(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

struct Answer {
  long status = 0;
  std::optional<std::string> reason;
  std::optional<std::string> transportError;
};

Answer answerOf(const TransportResult& result) {
  Answer answer;
  if (const auto* failure = std::get_if<TransportError>(&result)) {
    answer.transportError = failure->description;
    return answer;
  }
  const auto& response = std::get<HttpResponse>(result);
  answer.status = response.status;
  if (!response.body.empty()) {
    if (auto node = json::parse(response.body); node && node->is_object()) {
      if (auto found = node->find("reason"); found != node->end() && found->is_string()) {
        answer.reason = found->get<std::string>();
      }
    }
  }
  return answer;
}

// The reason comes from the service's answer: one line without control characters, cut short.
std::string failureSentence(std::string_view prefix, const Answer& answer) {
  std::string sentence(prefix);
  if (answer.reason) {
    sentence += *answer.reason;
  } else if (answer.transportError) {
    sentence += *answer.transportError;
  } else {
    sentence += "HTTP " + std::to_string(answer.status);
  }
  const std::string oneLine =
      unicode::collapseWhitespace(unicode::removeControlCharacters(sentence));
  return unicode::prefixWithin(oneLine, Pusher::maxErrorCharacters, Pusher::maxErrorBytes);
}

bool isDeadToken(const Answer& answer) {
  return answer.status == 410 || answer.reason == "BadDeviceToken" ||
         answer.reason == "Unregistered";
}

bool isStaleProviderToken(const Answer& answer) {
  return answer.reason == "ExpiredProviderToken" || answer.reason == "InvalidProviderToken";
}

std::string sortedCompact(const json::Node& node) {
  auto bytes = json::write(node, json::Style::wire());
  return bytes ? std::move(bytes).value() : std::string();
}

}  // namespace pusher_detail

using namespace pusher_detail;

Pusher::Pusher(std::optional<APNsKey> key, PusherSetup setup) : state_(std::make_shared<State>()) {
  state_->transport = std::move(setup.transport);
  state_->dispatch = std::move(setup.dispatch);
  state_->clock = setup.clock ? std::move(setup.clock) : systemClock();
  state_->hosts = std::move(setup.hosts);
  state_->key = std::move(key);
}

Pusher::~Pusher() = default;

bool Pusher::isConfigured() const {
  std::lock_guard lock(state_->mutex);
  return state_->key.has_value();
}

std::optional<APNsKey> Pusher::key() const {
  std::lock_guard lock(state_->mutex);
  return state_->key;
}

void Pusher::setKey(std::optional<APNsKey> key) {
  std::lock_guard lock(state_->mutex);
  state_->key = std::move(key);
}

std::optional<std::string> Pusher::macId() const {
  std::lock_guard lock(state_->mutex);
  return state_->macId;
}

void Pusher::setMacId(std::optional<std::string> macId) {
  std::lock_guard lock(state_->mutex);
  state_->macId = std::move(macId);
}

void Pusher::setOnInvalidToken(std::function<void(const std::string&)> onInvalidToken) {
  std::lock_guard lock(state_->mutex);
  state_->onInvalidToken = std::move(onInvalidToken);
}

std::optional<std::string> Pusher::lastError() const {
  std::lock_guard lock(state_->mutex);
  return state_->lastError;
}

bool Pusher::isPushToken(std::string_view token) {
  if (token.size() < 16 || token.size() > 200) return false;
  for (const char c : token) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

Expected<std::string> Pusher::jwt(Date now) {
  std::lock_guard lock(state_->mutex);
  auto& cached = state_->cachedJWT;
  if (cached && now - cached->at < tokenLifetime) return cached->token;
  if (!state_->key) return WireError{"No APNs key"}.toError();
  const auto issuedAt = wholeSeconds(now);
  if (!issuedAt) return Error{"the time cannot be written"};
  const std::string header = sortedCompact({{"alg", "ES256"}, {"kid", state_->key->keyId}});
  const std::string claims = sortedCompact({{"iss", state_->key->teamId}, {"iat", *issuedAt}});
  if (header.empty() || claims.empty()) return Error{"the token cannot be written"};
  const std::string input = base64url(header) + "." + base64url(claims);
  auto signingKey = state_->key->signingKey();
  if (!signingKey) return signingKey.error();
  auto signature = signingKey->sign(input);
  if (!signature) return signature.error();
  std::string token = input + "." + base64url(*signature);
  cached = State::CachedToken{token, now};
  return token;
}

std::optional<HttpRequest> Pusher::baseRequest(const std::string& token,
                                               const std::optional<std::string>& environment) {
  if (!isPushToken(token)) return std::nullopt;
  auto provider = jwt(Date{state_->clock->now()});
  if (!provider) return std::nullopt;
  const std::string& host =
      environment == "sandbox" ? state_->hosts.sandbox : state_->hosts.production;
  HttpRequest request;
  request.url = "https://" + host + "/3/device/" + token;
  request.method = "POST";
  request.timeoutSeconds = requestTimeout;
  request.maxBodyBytes = kMaxAnswerBytes;
  request.headers.emplace_back("authorization", "bearer " + *provider);
  return request;
}

void Pusher::send(const PushNote& note, const Device& device) {
  std::optional<APNsKey> key;
  std::optional<std::string> macId;
  {
    std::lock_guard lock(state_->mutex);
    key = state_->key;
    macId = state_->macId;
  }
  if (!key || !device.apnsToken || device.apnsToken->empty()) return;
  if (!isPushToken(*device.apnsToken)) {
    state_->setLastError(std::string(badDeviceToken));
    return;
  }
  auto request = baseRequest(*device.apnsToken, device.apnsEnvironment);
  if (!request) {
    state_->setLastError(std::string(signFailure));
    return;
  }
  request->headers.emplace_back("apns-topic", key->topic);
  request->headers.emplace_back("apns-push-type", "alert");
  request->headers.emplace_back("apns-priority", "10");
  if (note.collapseId && isSafeHeaderValue(*note.collapseId)) {
    request->headers.emplace_back("apns-collapse-id", *note.collapseId);
  }
  std::map<std::string, std::string> extra{{PushKey::device, device.id}};
  if (macId) extra[PushKey::mac] = *macId;
  request->body = note.payload(extra);
  deliver(std::move(*request), device);
}

void Pusher::sendClear(const std::vector<std::string>& promptIds, const Device& device) {
  if (promptIds.empty()) return;
  if (auto request =
          clearRequest(promptIds, device.apnsToken.value_or(""), device.apnsEnvironment)) {
    deliver(std::move(*request), device);
  }
}

std::optional<HttpRequest> Pusher::clearRequest(const std::vector<std::string>& promptIds,
                                                const std::string& token,
                                                const std::optional<std::string>& environment) {
  const auto key = this->key();
  if (!key || token.empty()) return std::nullopt;
  auto request = baseRequest(token, environment);
  if (!request) return std::nullopt;
  request->headers.emplace_back("apns-topic", key->topic);
  request->headers.emplace_back("apns-push-type", "background");
  request->headers.emplace_back("apns-priority", "5");
  std::string joined;
  for (const auto& id : promptIds) {
    if (!joined.empty()) joined += ',';
    joined += id;
  }
  request->body = sortedCompact({{"aps", {{"content-available", 1}}}, {"clearPrompts", joined}});
  return request;
}

void Pusher::deliver(HttpRequest request, const Device& device) {
  std::weak_ptr<State> weak = state_;
  HttpTransport transport = state_->transport;
  state_->dispatch([weak, transport, request = std::move(request), deviceId = device.id] {
    const Answer answer = answerOf(transport(request, std::stop_token{}));
    auto state = weak.lock();
    if (!state) return;
    if (answer.status == 200) {
      state->setLastError(std::nullopt);
      return;
    }
    std::function<void(const std::string&)> onInvalidToken;
    {
      std::lock_guard lock(state->mutex);
      state->lastError = failureSentence("Push failed: ", answer);
      if (isDeadToken(answer)) onInvalidToken = state->onInvalidToken;
      if (isStaleProviderToken(answer)) state->cachedJWT.reset();
    }
    if (onInvalidToken) onInvalidToken(deviceId);
  });
}

std::optional<HttpRequest> Pusher::request(const ActivityPush& push, const std::string& token,
                                           const std::optional<std::string>& environment) {
  const auto key = this->key();
  if (!key || token.empty()) return std::nullopt;
  auto request = baseRequest(token, environment);
  if (!request) return std::nullopt;
  request->headers.emplace_back("apns-topic", key->topic + ".push-type.liveactivity");
  request->headers.emplace_back("apns-push-type", "liveactivity");
  request->headers.emplace_back("apns-priority", std::to_string(push.priority()));
  request->body = push.payload();
  return request;
}

void Pusher::send(const ActivityPush& push, const std::string& token,
                  const std::optional<std::string>& environment, std::function<void()> gone,
                  std::function<void(long)> done) {
  auto request = this->request(push, token, environment);
  if (!request) {
    if (done) done(0);
    return;
  }
  std::weak_ptr<State> weak = state_;
  HttpTransport transport = state_->transport;
  state_->dispatch([weak, transport, request = std::move(*request), gone = std::move(gone),
                    done = std::move(done)] {
    const Answer answer = answerOf(transport(request, std::stop_token{}));
    if (answer.status == 200) {
      if (done) done(200);
      return;
    }
    if (auto state = weak.lock()) {
      state->setLastError(failureSentence("Live Activity push failed: ", answer));
    }
    if (isDeadToken(answer) && gone) gone();
    if (done) done(answer.status);
  });
}

}  // namespace nimbrel::bridge
