/*
 * Checks how processes started by the desktop app are told apart from other processes by
 * executable path and environment. Table cases hand made-up arguments and variables to the
 * recogniser, and the last test starts real children and looks them up in the live listing. A
 * runner carries its pid, the data folder cut from its path, a session id, and an optional account
 * and organisation. The plain pid listing is wider: it includes a terminal process that the runner
 * listing leaves out.
 */
#include "NimbrelCore/Desktop/Runners.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_set>

#include "NimbrelCore/CoreTestSupport.hpp"
#include "Platform/NamedChildSupport.hpp"

namespace nimbrel::runners_test {
namespace {

using namespace core_test;
using child_test::NamedChild;
namespace fs = std::filesystem;

// Takes a new listing for each call, so the answer reflects the processes at that moment. Nothing
// is returned when the pid isn't recognised as a runner.
std::optional<Runner> listed(pid_t pid) {
  for (const auto& runner : Runners::list()) {
    if (runner.pid == pid) return runner;
  }
  return std::nullopt;
}

TEST(Runners, RecognisesTheDesktopAppsClaudeCodeProcesses) {
  // The data folder is what precedes the first "claude-code" part, so the path with two of them
  // gives "/a". At least one folder must lie between that part and the executable, and case
  // matters. An empty session id rejects the process, but an empty account is kept as an empty
  // string, distinct from an absent one.
  struct Case {
    std::string executable;
    std::vector<std::string> environment;  // name=value, in order
    std::optional<Runner> expected;        // pid 7
  } cases[] = {
      {"/d/claude-code/1.0.3/claude",
       {"CLAUDE_CODE_HOST_SESSION_ID=s", "CLAUDE_CODE_ACCOUNT_UUID=a",
        "CLAUDE_CODE_ORGANIZATION_UUID=o"},
       Runner{7, "/d", "s", "a", "o"}},
      {"/home/me/.config/Claude/claude-code/2.0/bin/claude",
       {"CLAUDE_CODE_HOST_SESSION_ID=s", "CLAUDE_CODE_ACCOUNT_UUID="},
       Runner{7, "/home/me/.config/Claude", "s", "", std::nullopt}},
      {"/a/claude-code/1/x/claude-code/2/claude",
       {"CLAUDE_CODE_HOST_SESSION_ID=s"},
       Runner{7, "/a", "s", std::nullopt, std::nullopt}},
      {"/d/claude-code/claude", {"CLAUDE_CODE_HOST_SESSION_ID=s"}, std::nullopt},
      {"/d/claude-code/1.0/claude-x", {"CLAUDE_CODE_HOST_SESSION_ID=s"}, std::nullopt},
      {"/d/Claude-Code/1.0/claude", {"CLAUDE_CODE_HOST_SESSION_ID=s"}, std::nullopt},
      {"/usr/local/bin/claude", {"CLAUDE_CODE_HOST_SESSION_ID=s"}, std::nullopt},
      {"/d/claude-code/1.0/claude", {"CLAUDE_CODE_HOST_SESSION_ID="}, std::nullopt},
      {"/d/claude-code/1.0/claude", {"CLAUDE_CODE_ACCOUNT_UUID=a"}, std::nullopt},
  };
  for (const auto& c : cases) {
    ProcessArguments process{{c.executable, "--print"}, {}};
    for (const auto& variable : c.environment) {
      // Splits at the first equals sign, so a value may contain more of them.
      // "CLAUDE_CODE_ACCOUNT_UUID=" gives a present but empty value, which the second case depends
      // on.
      const size_t equals = variable.find('=');
      process.environment[variable.substr(0, equals)] = variable.substr(equals + 1);
    }
    EXPECT_EQ(Runners::runner(7, process), c.expected) << c.executable;
  }
  // A process with no arguments has no executable to judge and must be turned down without reading
  // past the end.
  EXPECT_FALSE(Runners::runner(7, ProcessArguments{}));
}

TEST(Runners, IdentityNeedsAccountAndOrganisation) {
  EXPECT_EQ((Runner{1, "/d", "s", "a", "o"}.identity()), "a/o");
  // Present but empty parts still make an identity, a lone slash; only an absent part prevents
  // one.
  EXPECT_EQ((Runner{1, "/d", "s", "", ""}.identity()), "/");
  EXPECT_FALSE((Runner{1, "/d", "s", "a", std::nullopt}.identity()));
  EXPECT_FALSE((Runner{1, "/d", "s", std::nullopt, "o"}.identity()));

  // Hashing and equality must agree: the two equal runners collapse into one, while the one
  // without an organisation stays separate, leaving two.
  std::unordered_set<Runner> set = {Runner{1, "/d", "s", "a", "o"}, Runner{1, "/d", "s", "a", "o"},
                                    Runner{1, "/d", "s", "a", std::nullopt}};
  EXPECT_EQ(set.size(), 2u);
}

TEST(Runners, FindsRunningChildrenByTheirEnvironment) {
  ScratchFolder scratch;
  const fs::path data = scratch / "Claude";
  // The session id is set twice, and the listing is expected to report the last value,
  // "local_abc".
  NamedChild runner =
      NamedChild::sleeping(data / "claude-code/1.2.3/claude",
                           {"CLAUDE_CODE_HOST_SESSION_ID=first", "ANTHROPIC_API_KEY=sk-secret",
                            "CLAUDE_CODE_ACCOUNT_UUID=acct", "CLAUDE_CODE_ORGANIZATION_UUID=org",
                            "CLAUDE_CODE_HOST_SESSION_ID=local_abc"});
  NamedChild noSession = NamedChild::sleeping(scratch / "Other/claude-code/1.0/claude",
                                              {"CLAUDE_CODE_ACCOUNT_UUID=acct"});
  NamedChild emptySession = NamedChild::sleeping(scratch / "Third/claude-code/1.0/claude",
                                                 {"CLAUDE_CODE_HOST_SESSION_ID="});
  NamedChild terminal =
      NamedChild::sleeping(scratch / "bin/claude", {"CLAUDE_CODE_HOST_SESSION_ID=terminal"});
  // Folder and session id are right here and only the executable's name is wrong.
  NamedChild otherName = NamedChild::sleeping(scratch / "Fourth/claude-code/1.0/node",
                                              {"CLAUDE_CODE_HOST_SESSION_ID=node"});
  NamedChild finished("/bin/true", scratch / "Fifth/claude-code/1.0/claude",
                      {(scratch / "Fifth/claude-code/1.0/claude").string()},
                      {"CLAUDE_CODE_HOST_SESSION_ID=finished"});
  for (auto* child : {&runner, &noSession, &emptySession, &terminal, &otherName, &finished}) {
    ASSERT_TRUE(child->started());
  }
  // An ended child that hasn't been reaped still has a pid. Waiting for that state makes sure the
  // checks below meet a dead process and not one still running.
  ASSERT_TRUE(finished.waitUntilZombie());

  EXPECT_EQ(listed(runner.pid()),
            (Runner{runner.pid(), data.string(), "local_abc", "acct", "org"}));
  for (auto* child : {&noSession, &emptySession, &terminal, &otherName, &finished}) {
    EXPECT_FALSE(listed(child->pid()));
  }

  const auto pids = Runners::claudePids();
  // This child sits outside a claude-code folder, so it is no runner, yet its name is enough for
  // the pid listing.
  EXPECT_NE(std::find(pids.begin(), pids.end(), terminal.pid()), pids.end());
  EXPECT_EQ(std::find(pids.begin(), pids.end(), otherName.pid()), pids.end());
  EXPECT_EQ(std::find(pids.begin(), pids.end(), finished.pid()), pids.end());
}

}  // namespace
}  // namespace nimbrel::runners_test
