/*
 * Words the relay's stream errors for the user, reads a close reason into such an error, and
 * recognises keep-alive texts by exact comparison.
 */
#include "NimbrelProtocol/Relay/RelayPipeError.hpp"

#include "Platform/Unicode.hpp"

namespace nimbrel::relay {

std::string RelayPipeError::description() const {
  if (kind == Kind::timeout) return "The relay didn't answer in time.";
  return text.empty() ? "The relay closed the connection." : text;
}

std::optional<RelayPipeError> closeError(const std::optional<std::string>& closeReason) {
  // A close without a usable reason gives nothing, so the caller has to supply its own error.
  if (!closeReason || closeReason->empty() || !unicode::isValidUtf8(*closeReason)) {
    return std::nullopt;
  }
  return RelayPipeError::closed(*closeReason);
}

bool isRelayControl(std::string_view text) {
  return text == R"({"t":"ping"})" || text == R"({"t":"pong"})";
}

}  // namespace nimbrel::relay
