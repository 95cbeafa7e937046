#pragma once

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

// One HTTPS request. Its headers may carry a secret: never print or log a request.
struct HttpRequest {
  std::string url;
  std::string method = "GET";
  HttpHeaders headers;  // sent in this order
  double timeoutSeconds = 15;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  HttpHeaders headers;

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
