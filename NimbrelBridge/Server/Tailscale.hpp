#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "NimbrelProtocol/Date.hpp"

// Tailscale's command-line tool, the Mac's own Tailscale addresses, and the check that a
// tailnet peer is signed into the same Tailscale login as this machine.
namespace nimbrel::bridge {

// Runs the tool with the arguments; its standard output, or nothing.
using TailscaleRunner = std::function<std::optional<std::string>(const std::vector<std::string>&)>;

namespace TailscaleCLI {
// Where the tool is looked for, in order.
const std::vector<std::string>& paths();
// At most this long per run; a run that takes longer counts as no output.
inline constexpr double timeLimit = 3;
std::optional<std::string> run(const std::vector<std::string>& arguments);
// The same over other places, for tests.
std::optional<std::string> runFrom(const std::vector<std::string>& places,
                                   const std::vector<std::string>& arguments);
}  // namespace TailscaleCLI

namespace TailscaleAddresses {
// The machine's interface addresses as numeric text, in interface order.
std::vector<std::string> interfaceAddresses();
// This machine's Tailscale addresses: IPv4 first, then IPv6, each in interface order.
std::vector<std::string> current(
    const std::function<std::vector<std::string>()>& list = interfaceAddresses);
std::optional<std::string> magicDNSName(const TailscaleRunner& run = TailscaleCLI::run);
}  // namespace TailscaleAddresses

// Admits a tailnet peer only when it is signed into this machine's Tailscale login. Verdicts
// are kept (allowed 600 s, refused 30 s) and so is the machine's own login (600 s; a look-up
// that failed only 10 s, so one bad run keeps nobody out for long). While the machine's login
// cannot be learnt, peers are refused and `unavailable` says why.
class TailnetOwner {
 public:
  static constexpr double allowedLife = 600;
  static constexpr double refusedLife = 30;
  static constexpr double ownerLife = 600;
  static constexpr double ownerRetryLife = 10;

  explicit TailnetOwner(TailscaleRunner run);

  // May run the tool twice; never call it on the server's queue.
  bool allows(const std::string& address, Date now);

  bool unavailable() const;
  std::optional<std::string> lastRefused() const;

 private:
  struct Verdict {
    bool ok = false;
    Date at;
  };
  struct Owner {
    std::optional<std::string> login;
    Date at;
  };
  std::optional<std::string> ownerLogin(Date now);
  std::optional<std::string> peerLogin(const std::string& address);

  TailscaleRunner run_;
  mutable std::mutex mutex_;
  std::map<std::string, Verdict> peers_;
  std::optional<Owner> owner_;
  bool unavailable_ = false;
  std::optional<std::string> lastRefused_;
};

}  // namespace nimbrel::bridge
