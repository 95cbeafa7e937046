#pragma once

#include <sys/types.h>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace nimbrel::TcpListeners {

// The owners of the listening sockets that take connections to 127.0.0.1 on `port` (bound to
// it or to the wildcard address, IPv4 or IPv6), as a kernel table lists them: the text of
// /proc/net/tcp (`v6` false) or /proc/net/tcp6 (`v6` true).
std::vector<uid_t> loopbackOwners(std::string_view table, bool v6, std::uint16_t port);

// Whether every listener that takes connections to 127.0.0.1:`port` runs as this process's
// user, and there is one; false as well when the tables cannot be read.
bool loopbackIsOurs(std::uint16_t port);

}  // namespace nimbrel::TcpListeners
