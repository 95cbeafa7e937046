/*
 * Checks how the choices for starting a new chat are built from a snapshot of accounts, once for
 * the desktop target and once for the terminal target. Each snapshot is built by account() and
 * snapshotOf() around one fixed time, which is also passed to list(), so an order that depends on
 * idle time comes out the same on each run. Terminal choices come from the directories in newChat
 * when that is set, and otherwise from the member ids of the accounts.
 */
#include "NimbrelProtocol/Api/NewChat.hpp"

#include <gtest/gtest.h>

#include "NimbrelProtocol/Models/MacScope.hpp"
#include "NimbrelProtocol/Models/Snapshot.hpp"

namespace nimbrel::new_chat_test {
namespace {

const Date now{1700000000};

// An empty member list is replaced by the account's own id, so an account built here has at least
// one member. idleSeconds counts back from now, so a larger number means a less recently active
// account.
AccountStatus account(std::string id, std::string name, double idleSeconds,
                      std::vector<std::string> members = {},
                      std::optional<std::string> uuid = std::nullopt) {
  AccountStatus a;
  a.profile = Profile{id, std::move(name), Url::file("/p/" + id, true), std::nullopt};
  a.memberProfileIds = members.empty() ? std::vector<std::string>{id} : std::move(members);
  a.accountUuid = std::move(uuid);
  a.lastActiveAt = now - idleSeconds;
  return a;
}

Snapshot snapshotOf(std::vector<AccountStatus> accounts) {
  Snapshot s;
  s.at = now;
  s.accounts = std::move(accounts);
  return s;
}

// Keeps order and repeats, so one comparison checks both which choices exist and how they are
// sorted.
std::vector<std::string> ids(const std::vector<NewChatChoice>& choices) {
  std::vector<std::string> result;
  for (const auto& c : choices) result.push_back(c.id);
  return result;
}

TEST(NewChatChoice, NoSnapshotNoChoices) {
  EXPECT_TRUE(NewChatChoice::list(NewChatTarget::desktop, nullptr, now).empty());
  EXPECT_TRUE(NewChatChoice::list(NewChatTarget::terminal, nullptr, now).empty());
}

TEST(NewChatChoice, DesktopListsNonTerminalAccountsInAccountOrder) {
  // An id that went through MacScope::scope must be left out of the desktop list just like the
  // plain terminal ids.
  const std::string scopedTerminal = MacScope::scope("terminal:/x", "mac2");
  Snapshot s = snapshotOf({account("default", "Home", 500), account("terminal", "Terminal", 10),
                           account("terminal:/w", "W", 20), account(scopedTerminal, "X", 30),
                           account("work", "Work", 100)});
  const auto choices = NewChatChoice::list(NewChatTarget::desktop, &s, now);
  // work was active 100 seconds ago and default 500, so work comes first although it was added
  // last.
  EXPECT_EQ(ids(choices), (std::vector<std::string>{"work", "default"}));
  EXPECT_EQ(choices[0].name, "Work");
  EXPECT_EQ(choices[0].account, s.accounts[4]);
  EXPECT_FALSE(choices[0].cliDir);
}

TEST(NewChatChoice, TerminalFromTheMacsDirectories) {
  Snapshot s = snapshotOf({account("second", "Second", 900, {"second", "terminal:/b"}),
                           account("first", "First", 100, {}, "uuid-1")});
  s.newChat = NewChatSupport{};
  // Support without directories gives no choices: the member terminal:/b of the second account is
  // not used as a fallback here.
  EXPECT_TRUE(NewChatChoice::list(NewChatTarget::terminal, &s, now).empty());

  // Listed in another order than the expected one, so that the sorting is really tested.
  s.newChat->cliDirs = {
      CLIDir{"terminal:/none", "None", std::nullopt, std::nullopt},
      CLIDir{"terminal:/b", "B", std::nullopt, std::nullopt},
      CLIDir{"terminal:/a", "A", "uuid-1", std::nullopt},
      CLIDir{"first", "First dir", std::nullopt, std::nullopt},
      CLIDir{"terminal:/stray", "Stray", "uuid-9", std::nullopt},
  };
  const auto choices = NewChatChoice::list(NewChatTarget::terminal, &s, now);
  // terminal:/a belongs to the first account through uuid-1, and the directory first shares that
  // account's id; that account was idle for 100 seconds, so both precede terminal:/b, a member of
  // the account idle for 900. Directories that match no account, by id or by uuid, follow in their
  // given order.
  ASSERT_EQ(ids(choices), (std::vector<std::string>{"terminal:/a", "first", "terminal:/b",
                                                    "terminal:/none", "terminal:/stray"}));
  // Has to stop the test on failure, because the lines below dereference both accounts.
  ASSERT_TRUE(choices[0].account && choices[2].account);
  EXPECT_EQ(choices[0].account->profile.id, "first");
  EXPECT_EQ(choices[0].cliDir, s.newChat->cliDirs[2]);
  EXPECT_EQ(choices[0].name, "A");
  EXPECT_EQ(choices[2].account->profile.id, "second");
  EXPECT_FALSE(choices[3].account);
  EXPECT_FALSE(choices[4].account);
}

TEST(NewChatChoice, TerminalFromProfilesWithoutSupport) {
  // The repeated member terminal gives one choice, while terminal:/x gives one for each account
  // that has it. The account idle for 50 seconds leads, and its member default gives no terminal
  // choice.
  Snapshot s = snapshotOf({account("terminal", "T", 100, {"terminal", "terminal", "terminal:/x"}),
                           account("default", "Home", 50, {"default", "terminal:/x"})});
  const auto choices = NewChatChoice::list(NewChatTarget::terminal, &s, now);
  ASSERT_EQ(choices.size(), 3u);
  EXPECT_EQ(choices[0],
            (NewChatChoice{"terminal:/x", "Terminal (/x)", s.accounts[1], std::nullopt}));
  EXPECT_EQ(choices[1], (NewChatChoice{"terminal", "Terminal", s.accounts[0], std::nullopt}));
  EXPECT_EQ(choices[2],
            (NewChatChoice{"terminal:/x", "Terminal (/x)", s.accounts[0], std::nullopt}));
}

TEST(NewChatChoice, TerminalName) {
  EXPECT_EQ(NewChatChoice::terminalName("terminal"), "Terminal");
  EXPECT_EQ(NewChatChoice::terminalName("terminal:/Users/a/.claude-work"),
            "Terminal (/Users/a/.claude-work)");
  // The scope is dropped before the name is formed, so both scoped ids read like plain ones.
  EXPECT_EQ(NewChatChoice::terminalName(MacScope::scope("terminal:work", "m1")), "Terminal (work)");
  EXPECT_EQ(NewChatChoice::terminalName(MacScope::scope("terminal", "m1")), "Terminal");
  // An empty rest after the colon still gets its parentheses, unlike the bare id.
  EXPECT_EQ(NewChatChoice::terminalName("terminal:"), "Terminal ()");
}

}  // namespace
}  // namespace nimbrel::new_chat_test
