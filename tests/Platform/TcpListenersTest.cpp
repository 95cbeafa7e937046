#include "Platform/TcpListeners.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace nimbrel::tcp_listeners_test {
namespace {

// The kernel prints each address as 32-bit words in this machine's byte order.
std::string word(std::uint32_t networkOrder) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", networkOrder);
  return text;
}

std::string row(const std::string& local, const std::string& state, int uid) {
  return "   0: " + local + " 00000000:0000 " + state +
         " 00000000:00000000 00:00000000 00000000  " + std::to_string(uid) + "        0 1 1\n";
}

TEST(TcpListeners, LoopbackOwnersAreTheListenersThatTakeConnectionsTo127001) {
  const std::string header = "  sl  local_address rem_address   st ...\n";
  const std::string loopback = word(htonl(INADDR_LOOPBACK));
  const std::string other = word(htonl(0x0a000001));
  const std::string v4 = header + row(loopback + ":1D09", "0A", 1000) +  // 127.0.0.1:7433
                         row("00000000:1D09", "0A", 65534) +             // 0.0.0.0:7433
                         row(other + ":1D09", "0A", 7) +                 // 10.0.0.1: no
                         row(loopback + ":1D0A", "0A", 8) +              // another port
                         row(loopback + ":1D09", "01", 9);               // a connection
  EXPECT_EQ(TcpListeners::loopbackOwners(v4, false, 7433), (std::vector<uid_t>{1000, 65534}));

  const std::string zero = "00000000";
  const std::string mapped = zero + zero + word(htonl(0x0000ffff)) + loopback;
  const std::string one = zero + zero + zero + word(htonl(1));
  const std::string v6 = header + row(zero + zero + zero + zero + ":1D09", "0A", 5) +  // ::
                         row(mapped + ":1D09", "0A", 6) +  // ::ffff:127.0.0.1
                         row(one + ":1D09", "0A", 7);      // ::1 takes no IPv4
  EXPECT_EQ(TcpListeners::loopbackOwners(v6, true, 7433), (std::vector<uid_t>{5, 6}));
  EXPECT_TRUE(TcpListeners::loopbackOwners("garbage\n   0: zz:zz zz 0A\n", false, 7433).empty());
}

TEST(TcpListeners, OurOwnListenerIsOursAndAFreePortIsNobodys) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const auto port = ntohs(address.sin_port);
  EXPECT_FALSE(TcpListeners::loopbackIsOurs(port)) << "bound, not listening";
  ASSERT_EQ(::listen(fd, 1), 0);
  EXPECT_TRUE(TcpListeners::loopbackIsOurs(port));
  ::close(fd);
}

}  // namespace
}  // namespace nimbrel::tcp_listeners_test
