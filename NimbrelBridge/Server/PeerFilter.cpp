/*
 * Decides from the text of a peer's address whether it is served: each check first strips the
 * address to its bare form, then compares it as text for loopback or as parsed bytes for the
 * ranges.
 */
#include "NimbrelBridge/Server/PeerFilter.hpp"

#include <arpa/inet.h>

#include <array>

namespace nimbrel::bridge::PeerFilter {

std::string normalized(std::string_view address) {
  if (auto zone = address.find('%'); zone != std::string_view::npos) {
    address = address.substr(0, zone);
  }
  if (address.starts_with("::ffff:")) address.remove_prefix(7);
  return std::string(address);
}

bool isLoopback(std::string_view address) {
  const std::string text = normalized(address);
  return text == "127.0.0.1" || text == "::1" || text == "localhost";
}

bool allowed(std::string_view address) {
  if (isLoopback(address)) return true;
  const std::string text = normalized(address);
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) {
    return bytes[0] == 100 && (bytes[1] & 0xC0) == 0x40;
  }
  if (inet_pton(AF_INET6, text.c_str(), bytes.data()) == 1) {
    constexpr std::array<unsigned char, 6> prefix{0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};
    return std::equal(prefix.begin(), prefix.end(), bytes.begin());
  }
  return false;
}

}  // namespace nimbrel::bridge::PeerFilter
