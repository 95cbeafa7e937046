/*
 * Checks how Claude Code's configuration folders are found under a home folder and turned into
 * terminal profiles. Discovery puts the primary folder first, taken from CLAUDE_CONFIG_DIR or else
 * the home's .claude, then adds sibling folders that hold an account or projects. Most tests build
 * a scratch home, run discover and compare a flattened copy of the result. The last test merges
 * the sessions found in several folders, where the same session can turn up twice.
 */
#include "NimbrelCore/TerminalSessions/CLIConfigDir.hpp"

#include <gtest/gtest.h>

#include "NimbrelCore/CoreTestSupport.hpp"
#include "NimbrelCore/TerminalSessions/TerminalSessionIndex.hpp"

namespace nimbrel::cli_config_dir_test {
namespace {

using namespace core_test;
namespace fs = std::filesystem;

// The home is a subfolder of the scratch folder, which leaves room beside it for link targets and
// for a home that doesn't exist. scratch must stay the first member, because the constructor
// already creates a folder in it.
struct Home {
  ScratchFolder scratch;
  fs::path home() const { return scratch / "home"; }
  Home() { fs::create_directories(home()); }

  fs::path folder(const std::string& name) const {
    fs::create_directories(home() / name);
    return home() / name;
  }
  void signIn(const fs::path& accountFile, const std::string& uuid,
              const std::string& org = "") const {
    // The values are pasted into the JSON without escaping, so pass plain ids. Without org an
    // empty organizationUuid is written, which reads as no organisation: the identity is then
    // "acc-b" and not "acc-b/".
    fs::create_directories(accountFile.parent_path());
    putFile(accountFile, R"({"oauthAccount": {"accountUuid": ")" + uuid +
                             R"(", "organizationUuid": ")" + org + "\"}}");
  }
};

// The parts of a CLIConfigDir worth comparing, with dir relative to the home, so that expected
// values don't depend on where the scratch folder lies. env stays absolute, since a child process
// gets it as it is.
struct Seen {
  std::string dir;
  bool isDefault;
  std::string profileId;
  std::string identity;
  std::optional<std::string> env;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> seen(const std::vector<CLIConfigDir>& dirs, const fs::path& home) {
  std::vector<Seen> out;
  for (const auto& dir : dirs) {
    // lexically_relative works on the text alone, so a symbolic link shows under its own name and
    // not under its target's.
    out.push_back({dir.dir.lexically_relative(home).string(), dir.isDefault, dir.profileId(),
                   dir.identity(), dir.env});
  }
  return out;
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// Seen; otherwise a failure prints raw bytes.
void PrintTo(const Seen& s, std::ostream* os) {
  *os << "{" << s.dir << (s.isDefault ? " default " : " ") << s.profileId << " " << s.identity
      << " env=" << s.env.value_or("-") << "}";
}

TEST(CLIConfigDir, WithoutTheVariableTheHomeClaudeIsPrimaryAndOthersFollowSorted) {
  Home h;
  h.folder(".claude");
  h.signIn(h.home() / ".claude.json", "acc-main", "org-1");
  h.signIn(h.folder(".claude-b") / ".claude.json", "acc-b");
  h.folder(".claude-a/projects");
  h.folder(".claude-empty");  // neither account nor projects
  // This and the next two must be passed over: a plain file, a name with a capital C, and a name
  // without the leading dot.
  putFile(h.home() / ".claude-file", "{}");
  h.folder(".Claude-upper/projects");
  h.folder("claude-x/projects");

  // An empty variable counts as one that isn't set.
  for (const Environment& env : {Environment{}, Environment{{"CLAUDE_CONFIG_DIR", ""}}}) {
    const auto dirs = CLIConfigDir::discover(h.home(), env);
    // The home's .claude has no env, and its account file lies beside it, not inside. The other
    // folders keep the account inside and need env to be reached. Without an account the identity
    // falls back to the profile id, as for .claude-a.
    EXPECT_EQ(
        seen(dirs, h.home()),
        (std::vector<Seen>{
            {".claude", true, "terminal", "acc-main/org-1", std::nullopt},
            {".claude-a", false, "terminal:claude-a", "terminal:claude-a",
             (h.home() / ".claude-a").string()},
            {".claude-b", false, "terminal:claude-b", "acc-b", (h.home() / ".claude-b").string()},
        }));
    EXPECT_EQ(dirs[0].accountFile, h.home() / ".claude.json");
    EXPECT_EQ(dirs[2].accountFile, h.home() / ".claude-b/.claude.json");
    EXPECT_EQ(dirs[2].profile().name, "Terminal (claude-b)");
    EXPECT_EQ(dirs[0].profile().name, "Terminal");
  }
}

TEST(CLIConfigDir, ThePrimaryIsListedEvenWhenItDoesNotExist) {
  Home h;
  const auto dirs = CLIConfigDir::discover(h.home(), {});
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(dirs[0].dir, h.home() / ".claude");
  EXPECT_TRUE(dirs[0].isDefault);
  EXPECT_FALSE(dirs[0].account);
  EXPECT_EQ(dirs[0].identity(), "terminal");

  // Even a home folder that is missing altogether gives the primary and no error.
  const auto lost = CLIConfigDir::discover(h.scratch / "no-home", {});
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_TRUE(lost[0].isDefault);
}

TEST(CLIConfigDir, TheVariableNamesThePrimaryAndTheHomeClaudeJoinsAsAnOrdinaryDirectory) {
  Home h;
  const fs::path work = h.folder(".claude-work");
  h.signIn(work / ".claude.json", "acc-work");
  h.folder(".claude/projects");
  h.signIn(h.home() / ".claude.json", "acc-home");

  // The trailing slash must be gone from the result, or the same folder would get two spellings in
  // env and dataDir.
  const auto dirs = CLIConfigDir::discover(h.home(), {{"CLAUDE_CONFIG_DIR", work.string() + "/"}});
  // Being primary and needing env are separate matters: the named folder is the default yet
  // carries env, while the home's .claude is not the default and still has none.
  EXPECT_EQ(seen(dirs, h.home()),
            (std::vector<Seen>{
                {".claude-work", true, "terminal", "acc-work", work.string()},
                {".claude", false, "terminal:claude", "acc-home", std::nullopt},
            }));
  EXPECT_EQ(dirs[1].accountFile, h.home() / ".claude.json");
  EXPECT_EQ(dirs[1].profile().name, "Terminal (claude)");
  EXPECT_EQ(dirs[0].profile().name, "Terminal");
  EXPECT_EQ(dirs[0].profile().dataDir, Url::file(work, true));
}

TEST(CLIConfigDir, TheHomeClaudeThroughDotsOrALink) {
  Home h;
  h.folder(".claude/projects");
  h.folder("sub");
  h.signIn(h.home() / ".claude.json", "acc-home");
  // Two different accounts, so that the uuid found tells which of the two files was read.
  h.signIn(h.home() / ".claude/.claude.json", "acc-inside");

  // Through "." and "..": still the home folder's ".claude", so no variable for a child and
  // the account beside it.
  const std::string dotted = (h.home() / "sub/.././.claude").string();
  auto dirs = CLIConfigDir::discover(h.home(), {{"CLAUDE_CONFIG_DIR", dotted}});
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_FALSE(dirs[0].env);
  EXPECT_EQ(dirs[0].account->accountUuid, "acc-home");

  // Through a symbolic link: the link's path is what a child gets, the account is read inside,
  // and the home folder's ".claude" is not listed a second time.
  fs::create_directory_symlink(h.home() / ".claude", h.scratch / "link");
  dirs = CLIConfigDir::discover(h.home(), {{"CLAUDE_CONFIG_DIR", (h.scratch / "link").string()}});
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_EQ(dirs[0].env, (h.scratch / "link").string());
  EXPECT_EQ(dirs[0].account->accountUuid, "acc-inside");

  // A ".claude-" link to a folder already listed is skipped; one to a new folder is listed.
  fs::create_directory_symlink(h.home() / ".claude", h.home() / ".claude-again");
  fs::create_directories(h.scratch / "elsewhere/projects");
  fs::create_directory_symlink(h.scratch / "elsewhere", h.home() / ".claude-linked");
  dirs = CLIConfigDir::discover(h.home(), {});
  EXPECT_EQ(seen(dirs, h.home()),
            (std::vector<Seen>{
                {".claude", true, "terminal", "acc-home", std::nullopt},
                {".claude-linked", false, "terminal:claude-linked", "terminal:claude-linked",
                 (h.home() / ".claude-linked").string()},
            }));
}

TEST(CLIConfigDir, ARelativeVariableIsTakenFromTheWorkingFolder) {
  Home h;
  const fs::path cwd = fs::current_path();
  // The working folder belongs to the whole process, so it is put back right after discover,
  // before an assertion can leave the test early.
  fs::current_path(h.home());
  auto dirs = CLIConfigDir::discover(h.home(), {{"CLAUDE_CONFIG_DIR", "rel/.claude-x"}});
  fs::current_path(cwd);
  ASSERT_FALSE(dirs.empty());
  EXPECT_EQ(dirs[0].dir, h.home() / "rel/.claude-x");
  // env must be absolute, because a child started in another folder would resolve a relative path
  // differently.
  EXPECT_EQ(dirs[0].env, (h.home() / "rel/.claude-x").string());
  EXPECT_EQ(dirs[0].shortName(), "claude-x");
}

TEST(CLIConfigDir, DerivedLocations) {
  CLIConfigDir dir("/h/.claude-work", false, "/h", std::nullopt);
  EXPECT_EQ(dir.settings(), "/h/.claude-work/settings.json");
  EXPECT_EQ(dir.projects(), "/h/.claude-work/projects");
  EXPECT_EQ(dir.registry(), "/h/.claude-work/sessions");
  EXPECT_EQ(dir.tasks(), "/h/.claude-work/tasks");
  EXPECT_EQ(dir.accountFile, "/h/.claude-work/.claude.json");
  EXPECT_EQ(dir.env, "/h/.claude-work");
  EXPECT_EQ(CLIConfigDir("/h/plain", false, "/h", std::nullopt).shortName(), "plain");
  // Whether a folder is the home folder's ".claude" does not depend on the default flag.
  CLIConfigDir home("/h/.claude", false, "/h/", std::nullopt);
  // The home is passed as "/h/" here, so the comparison must also ignore a trailing slash.
  EXPECT_FALSE(home.env);
  EXPECT_EQ(home.accountFile, "/h/.claude.json");
  EXPECT_EQ(home.profileId(), "terminal:claude");
}

TEST(CLIConfigDir, ProfileOfATerminalId) {
  Home h;
  h.folder(".claude-work/projects");
  const Environment env;
  auto primary = CLIConfigDir::profile("terminal", h.home(), env);
  ASSERT_TRUE(primary);
  EXPECT_EQ(primary->name, "Terminal");
  EXPECT_EQ(primary->dataDir, Url::file(h.home() / ".claude", true));
  EXPECT_FALSE(primary->launcherApp);

  auto work = CLIConfigDir::profile("terminal:claude-work", h.home(), env);
  ASSERT_TRUE(work);
  EXPECT_EQ(work->name, "Terminal (claude-work)");
  EXPECT_EQ(work->dataDir, Url::file(h.home() / ".claude-work", true));

  // A well-formed id whose folder doesn't exist gives nothing, and neither does "terminalx": the
  // id must be "terminal" itself or have a colon after it.
  EXPECT_FALSE(CLIConfigDir::profile("terminal:claude-gone", h.home(), env));
  EXPECT_FALSE(CLIConfigDir::profile("default", h.home(), env));
  EXPECT_FALSE(CLIConfigDir::profile("terminalx", h.home(), env));
  auto named = CLIConfigDir::profile("terminal", h.home(), {{"CLAUDE_CONFIG_DIR", "/opt/cc"}});
  ASSERT_TRUE(named);
  EXPECT_EQ(named->dataDir, Url::file("/opt/cc", true));
}

TEST(CLIConfigDir, ProcessEnvironmentKeepsOnlyTheConfigVariable) {
  // The key stands for anything private in the environment; the exact comparison below fails if it
  // is passed along.
  EnvScope env({{"CLAUDE_CONFIG_DIR", "/somewhere"}, {"ANTHROPIC_API_KEY", "secret"}});
  EXPECT_EQ(CLIConfigDir::processEnvironment(), (Environment{{"CLAUDE_CONFIG_DIR", "/somewhere"}}));
  env.set("CLAUDE_CONFIG_DIR", std::nullopt);
  // An unset variable leaves no entry at all, rather than one with an empty value.
  EXPECT_TRUE(CLIConfigDir::processEnvironment().empty());
}

TEST(CLIConfigDir, TerminalProfileUsesClaudeCodesFolder) {
  TestHome home;
  home.env().set("CLAUDE_CONFIG_DIR", "/opt/claude-cfg");
  const Profile profile = terminalProfile();
  EXPECT_EQ(profile.id, "terminal");
  EXPECT_EQ(profile.name, "Terminal");
  EXPECT_EQ(profile.dataDir, Url::file("/opt/claude-cfg", true));
  EXPECT_FALSE(profile.launcherApp);
}

// modified decides which copy of a session wins in a merge, activity decides its place in the
// merged list, so the two are set separately.
SessionInfo chat(const std::string& id, const std::string& profileId, double modified,
                 double activity) {
  SessionInfo session;
  session.id = id;
  session.profileId = profileId;
  session.recordModifiedAt = Date{modified};
  session.lastActivityAt = Date{activity};
  return session;
}

RegistryEntry running(int pid, const std::string& sessionId) {
  RegistryEntry entry;
  entry.pid = pid;
  entry.sessionId = sessionId;
  return entry;
}

TEST(CLIConfigDir, MergeKeepsTheLatestCopyAndDropsLiveEntriesOfLostCopies) {
  // s1 goes to claude-w, whose record is newer (200 against 100). For s2 the records tie at 50 and
  // the first part wins, although the other copy has later activity (400 against 300).
  const std::vector<CLIConfigDir::Part> parts = {
      {"terminal",
       {chat("s1", "terminal", 100, 100), chat("s2", "terminal", 50, 300)},
       {running(1, "s1"), running(2, "s2"), running(3, "s-none")}},
      {"terminal:claude-w",
       {chat("s1", "terminal:claude-w", 200, 200), chat("s2", "terminal:claude-w", 50, 400),
        chat("s3", "terminal:claude-w", 10, 250)},
       {running(4, "s1"), running(5, "s2")}},
  };
  const auto merged = CLIConfigDir::merge(parts);
  std::vector<std::pair<std::string, std::string>> sessions;
  for (const auto& s : merged.sessions) sessions.emplace_back(s.id, s.profileId);
  // Sorted by the last activity of the copy that was kept, latest first: s2 at 300, s3 at 250, s1
  // at 200.
  EXPECT_EQ(sessions,
            (std::vector<std::pair<std::string, std::string>>{
                {"s2", "terminal"}, {"s3", "terminal:claude-w"}, {"s1", "terminal:claude-w"}}));
  std::vector<int> live;
  for (const auto& e : merged.live) live.push_back(e.pid);
  // Pids 1 and 5 go because they belong to the copies of s1 and s2 that lost. Pid 3 stays: its
  // session has no record in either part, so it lost to nothing.
  EXPECT_EQ(live, (std::vector<int>{2, 3, 4}));

  EXPECT_TRUE(CLIConfigDir::merge({}).sessions.empty());
}

}  // namespace
}  // namespace nimbrel::cli_config_dir_test
