/*
 * Learns this machine's Tailscale addresses, name and login, and decides whether a peer shares
 * that login. The tool's output passes through parseOutput, member and stringAt, so a failed run,
 * unreadable JSON or an absent field all end as no value. TailnetOwner::allows tries its kept
 * verdict first, then asks for the machine's login and the peer's, and keeps the outcome. The
 * mutex covers the kept state only and is free while the tool runs.
 */
#include "NimbrelBridge/Server/Tailscale.hpp"

#include <ifaddrs.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "NimbrelBridge/Server/PeerFilter.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "Platform/Subprocess.hpp"
#include "Platform/Unicode.hpp"

namespace nimbrel::bridge {

namespace tailscale_detail {

// Accepts null and returns null, so look-ups can be nested: one absent step makes the whole chain
// null.
const json::Node* member(const json::Node* node, const char* key) {
  if (!node || !node->is_object()) return nullptr;
  auto found = node->find(key);
  return found == node->end() ? nullptr : &*found;
}

std::optional<std::string> stringAt(const json::Node* node) {
  if (!node || !node->is_string()) return std::nullopt;
  return node->get<std::string>();
}

std::optional<json::Node> parseOutput(const std::optional<std::string>& output) {
  if (!output) return std::nullopt;
  auto node = json::parse(*output);
  if (!node) return std::nullopt;
  return std::move(node).value();
}

}  // namespace tailscale_detail

using namespace tailscale_detail;

namespace TailscaleCLI {

const std::vector<std::string>& paths() {
  static const std::vector<std::string> places{"/usr/local/bin/tailscale", "/usr/bin/tailscale"};
  return places;
}

std::optional<std::string> runFrom(const std::vector<std::string>& places,
                                   const std::vector<std::string>& arguments) {
  for (const std::string& place : places) {
    if (::access(place.c_str(), X_OK) != 0) continue;
    SubprocessOptions options;
    options.timeout = timeLimit;
    options.graceSeconds = 1;
    auto result = runSubprocess(place, arguments, options);
    // Without a result the next place is tried, but a tool that ran and then timed out or exited
    // with an error ends the search.
    if (!result) continue;
    if (result->timedOut || result->exitCode != 0) return std::nullopt;
    return std::move(result->output);
  }
  return std::nullopt;
}

std::optional<std::string> run(const std::vector<std::string>& arguments) {
  return runFrom(paths(), arguments);
}

}  // namespace TailscaleCLI

namespace TailscaleAddresses {

std::vector<std::string> interfaceAddresses() {
  std::vector<std::string> addresses;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return addresses;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    // getifaddrs also lists interfaces that have no address, with a null pointer here.
    if (!entry->ifa_addr) continue;
    const int family = entry->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    char host[1025];
    const socklen_t length =
        family == AF_INET ? sizeof(sockaddr_in) : static_cast<socklen_t>(sizeof(sockaddr_in6));
    if (getnameinfo(entry->ifa_addr, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
      continue;
    }
    addresses.emplace_back(host);
  }
  freeifaddrs(list);
  return addresses;
}

std::vector<std::string> current(const std::function<std::vector<std::string>()>& list) {
  std::vector<std::string> found;
  for (const std::string& address : list()) {
    // PeerFilter::allowed admits loopback too, so it has to be dropped first.
    if (address == "127.0.0.1" || address == "::1") continue;
    if (!PeerFilter::allowed(address)) continue;
    if (std::find(found.begin(), found.end(), address) != found.end()) continue;
    found.push_back(address);
  }
  // Compares only the family, a colon marking IPv6; the stable sort keeps interface order within
  // each.
  std::stable_sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
    return a.find(':') == std::string::npos && b.find(':') != std::string::npos;
  });
  return found;
}

std::optional<std::string> magicDNSName(const TailscaleRunner& run) {
  auto node = parseOutput(run({"status", "--self", "--json"}));
  if (!node) return std::nullopt;
  auto name = stringAt(member(member(&*node, "Self"), "DNSName"));
  if (!name || name->empty()) return std::nullopt;
  // A fully qualified name ends in a dot: "host.example." becomes "host.example".
  if (name->back() == '.') name->pop_back();
  return name;
}

}  // namespace TailscaleAddresses

TailnetOwner::TailnetOwner(TailscaleRunner run) : run_(std::move(run)) {}

std::optional<std::string> TailnetOwner::ownerLogin(Date now) {
  {
    std::lock_guard lock(mutex_);
    // A failed look-up made at second 0 is used until second 10, a successful one until second
    // 600.
    const double life = owner_ && owner_->login ? ownerLife : ownerRetryLife;
    if (owner_ && now - owner_->at < life) return owner_->login;
  }
  std::optional<std::string> login;
  if (auto node = parseOutput(run_({"status", "--self", "--json"}))) {
    const json::Node* userId = member(member(&*node, "Self"), "UserID");
    if (userId && userId->is_number_integer()) {
      // The keys of "User" are the ids as text, so the number 123 is looked up as "123".
      const std::string key = userId->dump();
      login = stringAt(member(member(member(&*node, "User"), key.c_str()), "LoginName"));
    }
  }
  std::lock_guard lock(mutex_);
  // A failure is kept as well and replaces an earlier login.
  owner_ = Owner{login, now};
  return login;
}

std::optional<std::string> TailnetOwner::peerLogin(const std::string& address) {
  auto node = parseOutput(run_({"whois", "--json", address}));
  if (!node) return std::nullopt;
  return stringAt(member(member(&*node, "UserProfile"), "LoginName"));
}

bool TailnetOwner::allows(const std::string& rawAddress, Date now) {
  const std::string address = PeerFilter::normalized(rawAddress);
  {
    std::lock_guard lock(mutex_);
    if (auto found = peers_.find(address); found != peers_.end()) {
      const double life = found->second.ok ? allowedLife : refusedLife;
      if (now - found->second.at < life) return found->second.ok;
    }
  }
  const auto mine = ownerLogin(now);
  if (!mine) {
    // Without this machine's own login nothing can be checked: refuse rather than admit.
    std::lock_guard lock(mutex_);
    // No verdict is kept for the peer, so its next call checks again instead of waiting out
    // refusedLife.
    unavailable_ = true;
    return false;
  }
  const auto theirs = peerLogin(address);
  // Letter case is ignored. A peer whose login cannot be read is refused, and that verdict is kept
  // like any other refusal.
  const bool ok = theirs && unicode::lowercased(*theirs) == unicode::lowercased(*mine);
  // Two calls for one address can both get here, as the lock was free during the runs; the later
  // verdict replaces the earlier.
  std::lock_guard lock(mutex_);
  unavailable_ = false;
  peers_[address] = Verdict{ok, now};
  if (!ok) {
    lastRefused_ = "Refused " + address + " (" + theirs.value_or("unknown device") +
                   "): not signed into " + *mine + " on Tailscale";
  }
  return ok;
}

bool TailnetOwner::unavailable() const {
  std::lock_guard lock(mutex_);
  return unavailable_;
}

std::optional<std::string> TailnetOwner::lastRefused() const {
  std::lock_guard lock(mutex_);
  return lastRefused_;
}

}  // namespace nimbrel::bridge
