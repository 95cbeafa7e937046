#include "NimbrelProtocol/Api/NewChat.hpp"

#include <algorithm>
#include <limits>

#include "NimbrelProtocol/Models/MacScope.hpp"
#include "NimbrelProtocol/Models/Profile.hpp"
#include "NimbrelProtocol/Models/ProfileOrder.hpp"
#include "NimbrelProtocol/Models/Snapshot.hpp"
#include "Platform/Unicode.hpp"

namespace nimbrel {
namespace {

bool contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

const AccountStatus* accountFor(const CLIDir& dir, const std::vector<AccountStatus>& accounts) {
  for (const auto& account : accounts) {
    if (account.profile.id == dir.id || contains(account.memberProfileIds, dir.id)) return &account;
  }
  if (!dir.accountUuid) return nullptr;
  for (const auto& account : accounts) {
    if (account.accountUuid == dir.accountUuid) return &account;
  }
  return nullptr;
}

std::vector<NewChatChoice> fromDirectories(const std::vector<CLIDir>& dirs,
                                           const std::vector<AccountStatus>& accounts) {
  struct Entry {
    size_t position;
    NewChatChoice choice;
  };
  std::vector<Entry> entries;
  for (const auto& dir : dirs) {
    const AccountStatus* account = accountFor(dir, accounts);
    size_t position = std::numeric_limits<size_t>::max();
    if (account) {
      // The first account with the same profile id stands for every account that shares it.
      const auto first = std::find_if(accounts.begin(), accounts.end(), [&](const auto& a) {
        return a.profile.id == account->profile.id;
      });
      position = static_cast<size_t>(first - accounts.begin());
    }
    entries.push_back(
        {position,
         NewChatChoice{dir.id, dir.name, account ? std::optional(*account) : std::nullopt, dir}});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.position < b.position; });
  std::vector<NewChatChoice> result;
  result.reserve(entries.size());
  for (auto& entry : entries) result.push_back(std::move(entry.choice));
  return result;
}

std::vector<NewChatChoice> fromTerminalProfiles(const std::vector<AccountStatus>& accounts) {
  std::vector<NewChatChoice> result;
  for (const auto& account : accounts) {
    std::vector<std::string> ids{account.profile.id};
    ids.insert(ids.end(), account.memberProfileIds.begin(), account.memberProfileIds.end());
    std::vector<std::string> seen;
    for (const auto& id : ids) {
      if (!Profile::isTerminalId(id) || contains(seen, id)) continue;
      seen.push_back(id);
      result.push_back(NewChatChoice{id, NewChatChoice::terminalName(id), account, std::nullopt});
    }
  }
  return result;
}

}  // namespace

std::vector<NewChatChoice> NewChatChoice::list(NewChatTarget target, const Snapshot* snapshot,
                                               Date now) {
  if (!snapshot) return {};
  const std::vector<AccountStatus> accounts = ProfileOrder::sorted(snapshot->accounts, now);
  if (target == NewChatTarget::desktop) {
    std::vector<NewChatChoice> result;
    for (const auto& account : accounts) {
      if (Profile::isTerminalId(account.profile.id)) continue;
      result.push_back(
          NewChatChoice{account.profile.id, account.profile.name, account, std::nullopt});
    }
    return result;
  }
  if (snapshot->newChat) return fromDirectories(snapshot->newChat->cliDirs, accounts);
  return fromTerminalProfiles(accounts);
}

std::string NewChatChoice::terminalName(std::string_view id) {
  const std::string local = MacScope::raw(id);
  if (local == Profile::terminalId) return "Terminal";
  return "Terminal (" + unicode::dropFirstCharacters(local, 9) + ")";
}

}  // namespace nimbrel
