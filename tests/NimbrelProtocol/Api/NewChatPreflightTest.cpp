/*
 * Exercises the checks made before a new chat starts, from a plain Input to a Result with blocking
 * issues and warnings. Blocking issues stop the start, while warnings leave canStart true. Most
 * tests take a nearly complete input from ready, add a choice, break one thing at a time and
 * compare the exact issues. The rest pin how waiting times are worded and how issue codes are
 * named in JSON.
 */
#include "NimbrelProtocol/Api/NewChatPreflight.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace nimbrel::new_chat_preflight_test {
namespace {

using namespace NewChatPreflight;

// Fixed, so that reset times written as now plus seconds always give the same wording.
const Date now{1700000000};

// The defaults describe a signed-in account whose app is running, which raises no warnings.
// Passing nullopt for uuid leads to accountUnknown, and for pid to appClosed.
AccountStatus account(std::optional<std::string> uuid = "u1",
                      std::optional<std::int32_t> pid = 42) {
  AccountStatus a;
  a.profile.id = "default";
  a.profile.name = "Work";
  a.accountUuid = std::move(uuid);
  a.pid = pid;
  a.state = AccountState::free;
  return a;
}

NewChatChoice desktopChoice(AccountStatus a) {
  return NewChatChoice{a.profile.id, "Work", a, std::nullopt};
}

// The choice is left unset, so a test must add one before the input can pass; support is unset
// too.
Input ready(NewChatTarget target) {
  Input input;
  input.target = target;
  input.connected = true;
  input.folder = "/Users/a/src";
  input.folderStatus = Folder::trusted;
  input.prompt = "Fix the tests";
  input.now = now;
  return input;
}

// Drops the messages for tests where only the codes and their order matter.
std::vector<Code> codes(const std::vector<Issue>& issues) {
  std::vector<Code> result;
  for (const auto& issue : issues) result.push_back(issue.code);
  return result;
}

TEST(NewChatPreflight, EverythingMissing) {
  Input input;
  // Whitespace alone counts as no prompt.
  input.prompt = "  \n";
  const Result result = check(input);
  // The comparison is ordered: connection first, then account, folder and prompt.
  EXPECT_EQ(codes(result.blocking),
            (std::vector<Code>{Code::offline, Code::noAccount, Code::noFolder, Code::noPrompt}));
  EXPECT_EQ(result.blocking[0].message, "Your Mac isn't reachable");
  EXPECT_EQ(result.blocking[1].message, "Pick an account");
  EXPECT_TRUE(result.warnings.empty());
  EXPECT_FALSE(result.canStart());
}

TEST(NewChatPreflight, TerminalWindowWithoutSupport) {
  Input input = ready(NewChatTarget::terminal);
  input.openWindow = true;
  input.choice = NewChatChoice{"terminal", "Terminal", std::nullopt,
                               CLIDir{"terminal", "Terminal", "u1", std::nullopt}};
  input.folderStatus = Folder::untrusted;
  // No prompt is needed when a terminal window is opened, so the missing support is the only thing
  // that blocks.
  input.prompt = "";
  Result result = check(input);
  EXPECT_EQ(result.blocking,
            (std::vector<Issue>{
                {Code::macTooOld, "Update Nimbrel on the Mac to open a terminal from here"}}));
  EXPECT_EQ(result.warnings,
            (std::vector<Issue>{
                {Code::folderUntrusted, "Not trusted yet · claude will ask in the terminal"}}));

  // Without the window the same missing support no longer blocks, but the prompt becomes required.
  // The untrusted folder still only warns, with wording that says starting will trust it.
  input.openWindow = false;
  result = check(input);
  EXPECT_EQ(codes(result.blocking), std::vector<Code>{Code::noPrompt});
  EXPECT_EQ(
      result.warnings,
      (std::vector<Issue>{{Code::folderUntrusted, "Not trusted yet · starting will trust it"}}));
}

// Each step mends the previous problem and brings in the next, so exactly one blocking issue is
// expected every time.
TEST(NewChatPreflight, TerminalChecks) {
  Input input = ready(NewChatTarget::terminal);
  input.choice =
      NewChatChoice{"terminal:work", "Terminal (work)", std::nullopt,
                    CLIDir{"terminal:work", "Terminal (work)", std::nullopt, std::nullopt}};
  Result result = check(input);
  EXPECT_EQ(result.blocking,
            (std::vector<Issue>{
                {Code::notSignedIn,
                 "Terminal (work) isn't signed in. On the Mac run claude there and /login"}}));
  input.choice->cliDir->accountUuid = "u1";
  // A default NewChatSupport reports the CLI as not found; leaving support unset, as in the step
  // before, raised no such issue.
  input.support = NewChatSupport{};
  result = check(input);
  EXPECT_EQ(result.blocking,
            (std::vector<Issue>{{Code::cliMissing, "The claude CLI wasn't found on the Mac"}}));
  input.support->cliFound = true;
  input.folderStatus = Folder::missing;
  EXPECT_EQ(check(input).blocking,
            (std::vector<Issue>{{Code::folderMissing, "No such folder on the Mac"}}));
}

TEST(NewChatPreflight, DesktopWarnings) {
  Input input = ready(NewChatTarget::desktop);
  // With neither uuid nor pid, both desktop warnings appear together, and the chat can still
  // start.
  input.choice = desktopChoice(account(std::nullopt, std::nullopt));
  const Result result = check(input);
  EXPECT_TRUE(result.blocking.empty());
  EXPECT_EQ(result.warnings,
            (std::vector<Issue>{
                {Code::accountUnknown, "Can't tell which account Work is signed into"},
                {Code::appClosed, "The Work Claude app isn't open · it will be started"}}));
  EXPECT_TRUE(result.canStart());
}

TEST(NewChatPreflight, PromptLength) {
  Input input = ready(NewChatTarget::desktop);
  input.choice = desktopChoice(account());
  // The prompt is trimmed before it is counted: 14004 characters here, 14000 once the outer
  // whitespace is gone, which is exactly the limit.
  input.prompt = " \n" + std::string(14000, 'x') + "\n ";
  EXPECT_TRUE(check(input).canStart());
  // Characters, not bytes: 14000 two-byte letters still pass.
  std::string accented;
  for (int i = 0; i < 14000; ++i) accented += "\u00e9";
  input.prompt = accented;
  EXPECT_TRUE(check(input).canStart());
  // One character past the limit is enough to block.
  input.prompt = std::string(14001, 'x');
  EXPECT_EQ(
      check(input).blocking,
      (std::vector<Issue>{{Code::promptTooLong, "The prompt is longer than 14000 characters"}}));
}

// Covers which limit is named, which reset time is quoted and when a warning turns into a block. A
// full figure blocks even in the free state, as with weekly at 100.
TEST(NewChatPreflight, Limits) {
  struct Case {
    const char* name;
    AccountState state;
    // When set, the kind outranks the figures: other with weekly at 100 is still reported as the
    // 5-hour limit. When unset, a limited account at 50 and 60 also gets the 5-hour wording,
    // though weekly is higher.
    std::optional<LimitKind> kind;
    // The near-limit test uses the raw figure, and rounding is for display only: 89.6 stays silent
    // although it would show as 90, while 90 warns. 92.5 shows as 93%, and 99.6 shows as 100% yet
    // only warns. On a tie at 95 the 5-hour limit is named.
    std::optional<double> fiveHour, weekly;
    // limitedUntil comes before the window's own reset: with 7500 seconds against 90000 the text
    // says 2h 5m. If no time is known for the named limit, the reset part is left out, even when
    // the other window has one.
    std::optional<Date> limitedUntil, fiveHourReset, weeklyReset;
    std::vector<Issue> blocking, warnings;
  } cases[] = {
      {"limited, no kind, 5-hour reset",
       AccountState::limited,
       std::nullopt,
       50,
       60,
       std::nullopt,
       now + 3601,
       now + 9999,
       {{Code::limited, "Work is at its 5-hour limit · resets in 1h 1m"}},
       {}},
      {"limited, no reset known",
       AccountState::limited,
       std::nullopt,
       50,
       60,
       std::nullopt,
       std::nullopt,
       now + 9999,
       {{Code::limited, "Work is at its 5-hour limit"}},
       {}},
      {"weekly full, no kind",
       AccountState::free,
       std::nullopt,
       40,
       100,
       std::nullopt,
       now + 60,
       now + 90000,
       {{Code::limited, "Work is at its weekly limit · resets in 1d 1h"}},
       {}},
      {"kind wins over the figures",
       AccountState::limited,
       LimitKind::other,
       10,
       100,
       std::nullopt,
       now + 30,
       now + 90000,
       {{Code::limited, "Work is at its 5-hour limit · resets in 1m"}},
       {}},
      {"weekly kind",
       AccountState::limited,
       LimitKind::weekly,
       10,
       10,
       now + 7500,
       now + 30,
       now + 90000,
       {{Code::limited, "Work is at its weekly limit · resets in 2h 5m"}},
       {}},
      {"reset passed",
       AccountState::limited,
       LimitKind::fiveHour,
       100,
       10,
       now - 500,
       std::nullopt,
       std::nullopt,
       {{Code::limited, "Work is at its 5-hour limit · resets in 1m"}},
       {}},
      {"below near",
       AccountState::free,
       std::nullopt,
       89.6,
       80,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {},
       {}},
      {"near, rounded",
       AccountState::free,
       std::nullopt,
       92.5,
       80,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {},
       {{Code::nearLimit, "Work is at 93% of its 5-hour limit"}}},
      {"near, rounds to 100",
       AccountState::free,
       std::nullopt,
       99.6,
       80,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {},
       {{Code::nearLimit, "Work is at 100% of its 5-hour limit"}}},
      {"equal names 5-hour",
       AccountState::free,
       std::nullopt,
       95,
       95,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {},
       {{Code::nearLimit, "Work is at 95% of its 5-hour limit"}}},
      {"weekly near",
       AccountState::working,
       std::nullopt,
       10,
       90,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {},
       {{Code::nearLimit, "Work is at 90% of its weekly limit"}}},
      {"no figures",
       AccountState::free,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {},
       {}},
  };
  for (const auto& c : cases) {
    // Starting from the signed-in, running account keeps unrelated warnings out of the expected
    // lists.
    AccountStatus a = account();
    a.state = c.state;
    a.limitKind = c.kind;
    a.fiveHour.percent = c.fiveHour;
    a.weekly.percent = c.weekly;
    a.limitedUntil = c.limitedUntil;
    a.fiveHour.resetsAt = c.fiveHourReset;
    a.weekly.resetsAt = c.weeklyReset;
    Input input = ready(NewChatTarget::desktop);
    input.choice = desktopChoice(a);
    const Result result = check(input);
    EXPECT_EQ(result.blocking, c.blocking) << c.name;
    EXPECT_EQ(result.warnings, c.warnings) << c.name;
  }
}

// Seconds are rounded up to whole minutes, with 1m as the floor for zero, negative and NaN input.
// So 61 gives 2m, and 3601 becomes 61 minutes, or 1h 1m. From one day on, minutes are dropped:
// 86460 is a day and a minute but reads 1d.
TEST(NewChatPreflight, Span) {
  struct Case {
    double seconds;
    std::string text;
  } cases[] = {
      {30, "1m"},      {61, "2m"},    {3600, "1h"},     {3601, "1h 1m"},
      {7500, "2h 5m"}, {86400, "1d"}, {90000, "1d 1h"}, {86460, "1d"},
      {0, "1m"},       {-4000, "1m"}, {59 * 60, "59m"}, {std::nan(""), "1m"},
  };
  for (const auto& c : cases) EXPECT_EQ(span(c.seconds), c.text) << c.seconds;
}

TEST(NewChatPreflight, CodesTravelByName) {
  EXPECT_EQ(json::rawValue(Code::macTooOld), "macTooOld");
  EXPECT_EQ(json::fromRaw<Code>("folderUntrusted"), Code::folderUntrusted);
  // Matching is case-sensitive, and an unknown name gives nullopt rather than some default code.
  EXPECT_EQ(json::fromRaw<Code>("FolderUntrusted"), std::nullopt);
}

}  // namespace
}  // namespace nimbrel::new_chat_preflight_test
