#pragma once

#include <string>
#include <string_view>

// Which peers the bridge serves at all, from their address alone: loopback and Tailscale's
// ranges (100.64.0.0/10, fd7a:115c:a1e0::/48).
namespace nimbrel::bridge::PeerFilter {

// Drops an IPv6 zone ("%en0") and the "::ffff:" prefix of an IPv4-mapped address.
std::string normalized(std::string_view address);
bool isLoopback(std::string_view address);
bool allowed(std::string_view address);

}  // namespace nimbrel::bridge::PeerFilter
