#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace nimbrel {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The value of the first header of that name, compared without regard to case.
std::optional<std::string> headerValue(const HttpHeaders& headers, std::string_view name);

// One HTTPS request. Its headers and body may carry a secret: never print or log a request.
struct HttpRequest {
  std::string url;
  std::string method = "GET";
  // Sent in this order. Besides them go only Host, Accept (*/* unless given here) and, with a
  // body, its length: no Content-Type is made up for a body.
  HttpHeaders headers;
  std::string body;  // sent when not empty, and always (perhaps empty) with POST, PUT and PATCH
  double timeoutSeconds = 15;
  // The most body bytes the answer may bring. A longer body fails the request as soon as it
  // passes this size (or at once, when its announced length does), without keeping more.
  std::optional<std::uint64_t> maxBodyBytes;
};

// The protocol an answer came over: HTTP/2 where the server offers it, otherwise HTTP/1.x.
enum class HttpVersion { unknown, http1_0, http1_1, http2 };

struct HttpResponse {
  long status = 0;
  std::string body;
  HttpHeaders headers;  // HTTP/2 gives names in lower case
  HttpVersion version = HttpVersion::unknown;

  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// A request that did not complete.
struct TransportError {
  std::optional<long> code;  // the HTTP library's error code, when it has one
  std::string description;

  // The code, one space and the description; the description alone without a code.
  std::string text() const;
};

using TransportResult = std::variant<HttpResponse, TransportError>;

// Sends one request and waits for its answer. A stop request makes it give up soon with a
// TransportError.
using HttpTransport = std::function<TransportResult(const HttpRequest&, std::stop_token)>;

}  // namespace nimbrel
