#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "NimbrelBridge/Server/BridgeTestHost.hpp"

extern char** environ;

// A tailnet peer reaches the server only through the host's peer check. Tailnet addresses need
// a network of their own: the test runs again in a child with a private network namespace whose
// loopback also carries 100.64.0.1-3, and is skipped where no such namespace can be made.
namespace nimbrel::peer_check_test {
namespace {

constexpr const char* kInside = "NIMBREL_PEER_CHECK_INSIDE";
constexpr int kNoNamespace = 77;

// Runs this test again in a child in a network namespace of its own; its exit status.
int runInOwnNetwork() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter =
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::string self(4096, '\0');
  const ssize_t length = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
  if (length <= 0) return kNoNamespace;
  self.resize(static_cast<std::size_t>(length));
  std::vector<std::string> environment = {std::string(kInside) + "=1"};
  for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = self;
  std::vector<char*> argv = {program.data(), const_cast<char*>(filter.c_str()), nullptr};

  const pid_t child = ::fork();
  if (child == 0) {
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(kNoNamespace);
    ::execve(self.c_str(), argv.data(), envp.data());
    ::_exit(kNoNamespace);
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return kNoNamespace;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(PeerCheck, ATailnetPeerIsAdmittedOnlyWhenTheHostsCheckSaysSo) {
  if (!std::getenv(kInside)) {
    const int status = runInOwnNetwork();
    if (status == kNoNamespace) GTEST_SKIP() << "no private network namespace here";
    EXPECT_EQ(status, 0);
    return;
  }
  if (std::system("ip link set lo up && ip addr add 100.64.0.1/32 dev lo && "
                  "ip addr add 100.64.0.2/32 dev lo && ip addr add 100.64.0.3/32 dev lo") != 0)
    std::_Exit(kNoNamespace);

  bridge_test::BridgeTestHost host({"100.64.0.1", "127.0.0.1"});
  std::mutex mutex;
  std::vector<std::string> asked;
  host.server->setPeerCheck([&](const std::string& peer) {
    std::lock_guard lock(mutex);
    asked.push_back(peer);
    return peer == "100.64.0.2";
  });
  ASSERT_TRUE(host.start());
  const auto [device, token] = host.pairDevice();
  const std::string status =
      bridge_test::request("GET", "/v1/status", {"Authorization: Bearer " + token});

  bridge_test::TestClient admitted("100.64.0.1", host.port(), "100.64.0.2");
  ASSERT_TRUE(admitted.send(status));
  EXPECT_TRUE(admitted.response().value_or("").starts_with("HTTP/1.1 503"));

  bridge_test::TestClient refused("100.64.0.1", host.port(), "100.64.0.3");
  refused.send(status);
  EXPECT_TRUE(refused.closedByPeer());
  EXPECT_TRUE(refused.buffered().empty());  // nothing is said to a refused peer

  bridge_test::TestClient local("127.0.0.1", host.port());
  ASSERT_TRUE(local.send(status));
  EXPECT_TRUE(local.response());
  std::lock_guard lock(mutex);
  EXPECT_EQ(asked, (std::vector<std::string>{"100.64.0.2", "100.64.0.3"}));  // loopback: never
}

}  // namespace
}  // namespace nimbrel::peer_check_test
