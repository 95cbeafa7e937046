#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "NimbrelProtocol/Json/Json.hpp"

// The bridge's HTTP/1.1 layer: one request at a time from the front of a connection's buffer,
// bodies delimited by their declared length only, and responses written whole.
namespace nimbrel::bridge {

// The path split on "/", empty segments dropped, each segment percent-decoded; a segment whose
// decoding fails (a bad escape, or bytes that are not UTF-8) stays as sent.
std::vector<std::string> pathParts(std::string_view path);

// Percent-decodes text ("+" stays "+"); nothing for a malformed escape or non-UTF-8 bytes.
std::optional<std::string> percentDecoded(std::string_view text);

struct HTTPRequest {
  std::string method;  // upper-cased
  std::string path;    // the target before its first "?", exactly as sent
  std::map<std::string, std::string> query;
  std::map<std::string, std::string> headers;  // names lower-cased, values trimmed
  std::string body;

  // The token of an "authorization" header with the scheme "bearer" in any letter case.
  std::optional<std::string> bearer() const;
  std::vector<std::string> parts() const { return pathParts(path); }
  std::optional<std::string> header(const std::string& lowerName) const;

  // The body read as a record with the wire coder; nothing when it is not that record.
  template <class T>
  std::optional<T> decode() const {
    auto decoded = json::decode<T>(body);
    if (!decoded) return std::nullopt;
    return std::move(decoded).value();
  }
};

// The bearer rule on its own, for callers that hold only the headers.
std::optional<std::string> bearerToken(const std::map<std::string, std::string>& headers);

struct HTTPResponse {
  int status = 200;
  std::map<std::string, std::string> headers;  // names as written
  std::string body;

  // The record as a wire JSON body; a record that cannot be written gives "{}".
  template <class T>
  static HTTPResponse json(const T& value, int status = 200) {
    auto encoded = json::encode(value, json::Style::wire());
    return jsonBody(encoded ? std::move(encoded).value() : std::string("{}"), status);
  }
  static HTTPResponse jsonBody(std::string body, int status);
  // A JSON body {"error": message}.
  static HTTPResponse error(int status, std::string_view message);

  static std::string_view reason(int status);
  std::string serialize() const;
};

enum class HTTPError { malformed, tooLarge };

struct ParsedRequest {
  HTTPRequest request;
  std::size_t consumed = 0;
};

// Nothing yet (wait for more bytes), one request, or an error.
using HTTPParseResult = std::variant<std::monostate, ParsedRequest, HTTPError>;

// A request's head, read once: the request without its body, how many bytes the head took
// (its blank line included) and the body's declared length, already checked against its limit.
struct HTTPHead {
  HTTPRequest request;
  std::size_t headBytes = 0;
  std::size_t bodyBytes = 0;
};
using HTTPHeadResult = std::variant<std::monostate, HTTPHead, HTTPError>;

// The largest body a request may carry, decided from its head.
using BodyLimit = std::function<std::int64_t(const std::string& method, const std::string& path,
                                             const std::map<std::string, std::string>& headers)>;

namespace HTTPParser {
inline constexpr std::int64_t maxSize = 1048576;
// The most bytes a head may take, its blank line included, however its bytes arrive.
inline constexpr std::size_t maxHead = 65536;

// Reads one request from the front of `buffer`; keeps no state and changes nothing.
HTTPParseResult parse(std::string_view buffer, const BodyLimit& bodyLimit = nullptr);
// Reads only the head at the front of `buffer`, so that a caller waiting for a body that
// arrives in pieces reads the head once.
HTTPHeadResult parseHead(std::string_view buffer, const BodyLimit& bodyLimit = nullptr);
}  // namespace HTTPParser

}  // namespace nimbrel::bridge
