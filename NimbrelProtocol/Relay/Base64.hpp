#pragma once

#include <optional>
#include <string>
#include <string_view>

// Standard Base64 (RFC 4648 section 4) with padding, strict on reading: no white space, no line
// breaks, no missing or stray padding, no other alphabet.
namespace nimbrel::relay {

std::string base64Encode(std::string_view bytes);
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace nimbrel::relay
