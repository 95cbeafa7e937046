/*
 * Finds headers by name in a list and turns a transport error into text.
 */
#include "Platform/HttpTransport.hpp"

#include <algorithm>
#include <cctype>

namespace nimbrel {

namespace {

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower() is undefined for negative values other than EOF, which a plain char may
           // hold.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<std::string> headerValue(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  return headerValue(headers, name);
}

std::string TransportError::text() const {
  // Tests for presence, not value: a code of 0 is still printed, as in "0 refused".
  if (!code) return description;
  return std::to_string(*code) + " " + description;
}

}  // namespace nimbrel
