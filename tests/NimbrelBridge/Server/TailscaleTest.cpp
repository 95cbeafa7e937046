/*
 * Checks who may reach the bridge over Tailscale: which addresses pass the filter, which of the
 * Mac's own addresses and names are reported, how the command line tool is run, and how a peer's
 * login is compared with the Mac's. The owner tests replace the tool with a scripted one that
 * records its runs, and pass the time in as an argument. What is cached, and for how long, can
 * therefore be read from the number of runs.
 */
#include "NimbrelBridge/Server/Tailscale.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "NimbrelBridge/Server/PeerFilter.hpp"
#include "Platform/FilesTestSupport.hpp"

namespace nimbrel::tailscale_test {
namespace {

using bridge::TailnetOwner;
namespace PeerFilter = bridge::PeerFilter;

TEST(PeerFilter, AddressTable) {
  for (const std::string allowed :
       {"100.64.0.1", "100.127.255.254", "::ffff:100.100.1.2", "fd7a:115c:a1e0::1", "::1",
        "127.0.0.1", "localhost", "::ffff:127.0.0.1", "::1%lo"}) {
    EXPECT_TRUE(PeerFilter::allowed(allowed)) << allowed;
  }
  for (const std::string refused :
       {"100.63.255.255", "100.128.0.1", "192.168.1.2", "127.0.0.2", "fd7a:115c:a1e1::1",
        "fe80::1%en0", "example.com", "", "10.0.0.1"}) {
    EXPECT_FALSE(PeerFilter::allowed(refused)) << refused;
  }
  EXPECT_TRUE(PeerFilter::isLoopback("::ffff:127.0.0.1"));
  EXPECT_TRUE(PeerFilter::isLoopback("::1%lo0"));
  EXPECT_FALSE(PeerFilter::isLoopback("127.0.0.2"));
  EXPECT_FALSE(PeerFilter::isLoopback("100.64.0.1"));
}

TEST(TailscaleAddresses, OwnAddressesAndName) {
  const auto addresses = bridge::TailscaleAddresses::current([] {
    return std::vector<std::string>{"192.168.1.5", "fd7a:115c:a1e0::5", "100.101.102.103",
                                    "127.0.0.1", "100.101.102.103"};
  });
  // The LAN and loopback addresses are dropped, the repeated one appears once, and IPv4 comes
  // first although the IPv6 address was listed earlier.
  EXPECT_EQ(addresses, (std::vector<std::string>{"100.101.102.103", "fd7a:115c:a1e0::5"}));
  const auto named = [](std::string output) {
    return bridge::TailscaleAddresses::magicDNSName(
        [output](const std::vector<std::string>&) { return std::optional(output); });
  };
  // The DNS name loses its closing dot. An empty name counts as no name.
  EXPECT_EQ(named(R"({"Self":{"DNSName":"mac.tail1.ts.net."}})"), "mac.tail1.ts.net");
  EXPECT_EQ(named(R"({"Self":{"DNSName":""}})"), std::nullopt);
  EXPECT_EQ(named("not json"), std::nullopt);
}

TEST(TailscaleCLI, NoToolMeansNoOutputAndFailuresGiveNothing) {
  files_test::ScratchFolder folder;
  EXPECT_EQ(bridge::TailscaleCLI::runFrom({(folder / "missing").string()}, {"status"}),
            std::nullopt);
  const auto tool = folder / "tool";
  // The script prints its first argument and exits with 0 only if that is "ok". With "fail" there
  // is output but a failing exit code, which shows that such output is discarded.
  files_test::putFile(tool, "#!/bin/sh\nprintf '%s' \"$1\"\n[ \"$1\" = ok ]\n");
  std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
  // A path that does not exist is passed over and the next candidate is run.
  EXPECT_EQ(bridge::TailscaleCLI::runFrom({(folder / "missing").string(), tool.string()}, {"ok"}),
            "ok");
  EXPECT_EQ(bridge::TailscaleCLI::runFrom({tool.string()}, {"fail"}), std::nullopt);
}

// A scripted Tailscale tool: the Mac's login and each peer's, counting runs.
struct FakeTool {
  std::optional<std::string> ownLogin = "Me@Example.com";
  std::map<std::string, std::string> peers;
  std::vector<std::string> calls;

  bridge::TailscaleRunner runner() {
    // The lambda holds a pointer to this FakeTool, so the tool must outlive the owner that uses
    // it. In return, a login changed in mid-test is seen by the next run.
    return [this](const std::vector<std::string>& args) -> std::optional<std::string> {
      calls.push_back(args[0]);
      if (args[0] == "status") {
        if (!ownLogin) return std::nullopt;
        return R"({"Self":{"UserID":42},"User":{"42":{"LoginName":")" + *ownLogin + R"("}}})";
      }
      // The peer's address is the third argument; at() throws if a call passes fewer.
      auto found = peers.find(args.at(2));
      if (found == peers.end()) return std::nullopt;
      return R"({"UserProfile":{"LoginName":")" + found->second + R"("}})";
    };
  }
};

TEST(TailnetOwner, VerdictsAreKeptForTheirLives) {
  FakeTool tool;
  tool.peers = {{"100.64.0.2", "me@example.com"}, {"100.64.0.3", "other@example.com"}};
  TailnetOwner owner(tool.runner());

  EXPECT_TRUE(owner.allows("100.64.0.2", Date{0}));
  EXPECT_EQ(tool.calls, (std::vector<std::string>{"status", "whois"}));
  // The mapped form shares the verdict of the plain address, so 599 seconds later there is no new
  // run.
  EXPECT_TRUE(owner.allows("::ffff:100.64.0.2", Date{599}));
  EXPECT_EQ(tool.calls.size(), 2u);

  EXPECT_FALSE(owner.allows("100.64.0.3", Date{10}));
  EXPECT_EQ(tool.calls.size(), 3u);  // the Mac's login is still known
  EXPECT_EQ(owner.lastRefused(),
            "Refused 100.64.0.3 (other@example.com): not signed into Me@Example.com on Tailscale");
  // A refusal is kept for a shorter time than an approval: made at 10, it still holds at 39 and is
  // looked up again at 41.
  EXPECT_FALSE(owner.allows("100.64.0.3", Date{39}));
  EXPECT_EQ(tool.calls.size(), 3u);
  EXPECT_FALSE(owner.allows("100.64.0.3", Date{41}));
  EXPECT_EQ(tool.calls.back(), "whois");
  EXPECT_EQ(tool.calls.size(), 4u);

  EXPECT_FALSE(owner.allows("100.64.0.9", Date{50}));
  EXPECT_EQ(owner.lastRefused(),
            "Refused 100.64.0.9 (unknown device): not signed into Me@Example.com on Tailscale");
  EXPECT_FALSE(owner.unavailable());
}

TEST(TailnetOwner, WithoutTheMacsLoginPeersAreRefusedBrieflyAndNothingIsStored) {
  FakeTool tool;
  tool.ownLogin.reset();
  tool.peers = {{"100.64.0.2", "me@example.com"}};
  TailnetOwner owner(tool.runner());
  EXPECT_FALSE(owner.allows("100.64.0.2", Date{0}));
  EXPECT_TRUE(owner.unavailable());
  // Without the Mac's login there is nothing to compare with, so the peer is turned away but not
  // recorded as refused.
  EXPECT_EQ(owner.lastRefused(), std::nullopt);
  EXPECT_FALSE(owner.allows("100.64.0.2", Date{9}));
  EXPECT_EQ(tool.calls, std::vector<std::string>{"status"});  // the failed look-up is kept

  // Ten seconds on the login is asked again, and a good answer admits the peer at once.
  tool.ownLogin = "me@example.com";
  EXPECT_TRUE(owner.allows("100.64.0.2", Date{11}));  // no verdict was stored
  EXPECT_FALSE(owner.unavailable());
  tool.ownLogin.reset();
  // The login read at 11 is still used at 500 although the tool would now fail. This peer is
  // refused because whois does not know it. The two status runs were at 0 and at 11.
  EXPECT_FALSE(owner.allows("100.64.0.3", Date{500}));
  EXPECT_FALSE(owner.unavailable());  // a good look-up is kept for its whole life
  EXPECT_EQ(std::count(tool.calls.begin(), tool.calls.end(), "status"), 2);
}

}  // namespace
}  // namespace nimbrel::tailscale_test
