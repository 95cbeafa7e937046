/*
 * Compares the application's file locations with paths built by hand, inside a temporary home
 * folder and under changed environment variables. The root folders follow the variables at the
 * time of the call, so one process can go through several settings. The data folder's name is
 * settled once per process, so each value of its variable needs a process of its own: a disabled
 * test prints what it sees as key=value lines, and the last test starts it and compares them.
 * Other tests tell the folders that are made when asked for from the paths that are merely named.
 */
#include "NimbrelCore/Base/Paths.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "NimbrelCore/CoreTestSupport.hpp"
#include "NimbrelCore/Base/Config.hpp"
#include "NimbrelCore/Base/TokenStore.hpp"

namespace nimbrel::paths_test {
namespace {

using namespace core_test;
namespace fs = std::filesystem;

// An empty or relative XDG value falls back to the default below the home folder.
// CLAUDE_CONFIG_DIR differs: empty counts as unset, but a relative value is used, resolved against
// the current folder. Setting it also moves the global configuration from beside the Claude folder
// to inside it.
TEST(Paths, RootsFollowTheEnvironment) {
  TestHome test;
  const fs::path home = test.home();
  struct Case {
    std::optional<std::string> xdgData, xdgConfig, claudeDir;
    fs::path dataHome, defaultProfile, claudeHome, globalConfig;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, home / ".local/share", home / ".config/Claude",
       home / ".claude", home / ".claude.json"},
      {"", "", "", home / ".local/share", home / ".config/Claude", home / ".claude",
       home / ".claude.json"},
      {"relative/data", "relative/config", std::nullopt, home / ".local/share",
       home / ".config/Claude", home / ".claude", home / ".claude.json"},
      {"/tmp/xd", "/tmp/xc", "/tmp/cc", "/tmp/xd", "/tmp/xc/Claude", "/tmp/cc",
       "/tmp/cc/.claude.json"},
      {std::nullopt, std::nullopt, "cc-relative", home / ".local/share", home / ".config/Claude",
       fs::current_path() / "cc-relative", fs::current_path() / "cc-relative/.claude.json"},
  };
  for (const auto& c : cases) {
    // Set anew for each case within one process, so a root remembered from the first case would
    // fail at the fourth, where /tmp/xd is expected.
    EnvScope env({{"XDG_DATA_HOME", c.xdgData},
                  {"XDG_CONFIG_HOME", c.xdgConfig},
                  {"CLAUDE_CONFIG_DIR", c.claudeDir}});
    const std::string label = c.claudeDir.value_or("(unset)");
    EXPECT_EQ(Paths::home(), home);
    EXPECT_EQ(Paths::dataHome(), c.dataHome) << label;
    EXPECT_EQ(Paths::defaultProfile(), c.defaultProfile) << label;
    EXPECT_EQ(Paths::profilesRoot(), home / "Claude-Profiles");
    EXPECT_EQ(Paths::claudeHome(), c.claudeHome) << label;
    EXPECT_EQ(Paths::projects(), c.claudeHome / "projects") << label;
    EXPECT_EQ(Paths::sessionRegistry(), c.claudeHome / "sessions") << label;
    EXPECT_EQ(Paths::claudeSettings(), c.claudeHome / "settings.json") << label;
    EXPECT_EQ(Paths::tasks(), c.claudeHome / "tasks") << label;
    EXPECT_EQ(Paths::claudeGlobalConfig(), c.globalConfig) << label;
    EXPECT_EQ(Paths::engineLock(), c.dataHome / "nimbrel/engine.lock") << label;
    EXPECT_EQ(Paths::secrets(), c.dataHome / "nimbrel/secrets") << label;
  }
}

TEST(Paths, SupportFolderIsCreatedPrivatelyButNothingInIt) {
  // The name cannot be changed any more in this process, so a run started with the variable set
  // has nothing to check here.
  if (Paths::dataFolder() != "nimbrel") GTEST_SKIP() << "NIMBREL_DATA_FOLDER is set";
  TestHome test;
  // With a umask of 0 nothing narrows the mode of a new folder, so the 0700 found below must have
  // been asked for by the code that made it.
  files_test::UmaskScope open(0);
  const fs::path support = test.dataHome() / "nimbrel";
  // The data home must be absent at first, or the checks below would not show that asking for the
  // configuration path made it.
  ASSERT_FALSE(fs::exists(test.dataHome()));

  EXPECT_EQ(Paths::config(), support / "config.json");
  EXPECT_TRUE(fs::is_directory(support));
  EXPECT_FALSE(fs::exists(support / "config.json"));
  // The missing parents are made private as well, not just the last folder.
  for (const fs::path& folder : {test.home() / ".local", test.dataHome(), support}) {
    EXPECT_EQ(permissionsOf(folder), 0700u) << folder;
  }

  EXPECT_EQ(Paths::logs(), support / "logs");
  EXPECT_EQ(permissionsOf(support / "logs"), 0700u);
  EXPECT_EQ(Paths::bridgeSocket(), (support / "bridge.sock").string());
  // Unlike the logs folder, these are named without being made, so a caller cannot take their
  // existence for granted.
  for (const fs::path& entry : {Paths::deletedChats(), Paths::commandRuns(), Paths::uploads(),
                                Paths::state(), Paths::hookToken()}) {
    EXPECT_EQ(entry.parent_path(), support);
    EXPECT_FALSE(fs::exists(entry)) << entry;
  }
  EXPECT_FALSE(fs::exists(Paths::engineLock()));
}

TEST(Paths, SupportFolderThatCannotBeMadeIsStillNamed) {
  if (Paths::dataFolder() != "nimbrel") GTEST_SKIP() << "NIMBREL_DATA_FOLDER is set";
  TestHome test;
  // A regular file stands where a parent folder is needed, so the data home below it cannot be
  // created.
  putFile(test.scratch() / "file", "x");
  test.env().set("XDG_DATA_HOME", (test.scratch() / "file/data").string());
  // Two steps up drop the file name and the data folder's name, which leaves the data home that
  // was asked for.
  EXPECT_EQ(Paths::config().parent_path().parent_path(), test.scratch() / "file/data");
}

// Printed by a fresh process of this binary, so the data-folder name is decided there.
TEST(Probe, DISABLED_DataFolder) {
  std::cout << "probe dataFolder=" << Paths::dataFolder() << "\n";
  std::cout << "probe sideBySide=" << Paths::isSideBySide() << "\n";
  std::cout << "probe support=" << Paths::support().string() << "\n";
  std::cout << "probe engineLock=" << Paths::engineLock().string() << "\n";
  std::cout << "probe bridgePort=" << Config().bridgePort << "\n";
  // Written straight into the secrets folder, so that the next line shows whether this process's
  // shared token store is willing to read it.
  ASSERT_TRUE(FileSecretStore(Paths::secrets()).write("nimbrel", "default", "token"));
  std::cout << "probe token=" << TokenStore::shared().get("default").value_or("(none)") << "\n";
  ::setenv("NIMBREL_DATA_FOLDER", "changed-later", 1);
  // The variable has changed by now; the name printed must still be the first one.
  std::cout << "probe later=" << Paths::dataFolder() << "\n";
}

// A variable that is set but empty is not the same as an unset one: the name is then empty, the
// process counts as side by side, and the support folder is the data home itself. The comparison
// with the usual name minds case, so "Nimbrel" is side by side too.
TEST(Paths, DataFolderNameIsDecidedOncePerProcess) {
  struct Case {
    std::optional<std::string> variable;
    std::string name, sideBySide, supportInDataHome, bridgePort, token;
  } cases[] = {
      {std::nullopt, "nimbrel", "0", "nimbrel", "7433", "token"},
      {"nimbrel-dev", "nimbrel-dev", "1", "nimbrel-dev", "7434", "(none)"},
      {"", "", "1", "", "7434", "(none)"},
      {"Nimbrel", "Nimbrel", "1", "Nimbrel", "7434", "(none)"},
  };
  for (const auto& c : cases) {
    TestHome test;
    test.env().set("NIMBREL_DATA_FOLDER", c.variable);
    auto probe = runProbe("DataFolder");
    const std::string label = c.variable.value_or("(unset)");
    ASSERT_FALSE(probe.empty()) << label;
    EXPECT_EQ(probe["dataFolder"], c.name) << label;
    EXPECT_EQ(probe["later"], c.name) << label;
    EXPECT_EQ(probe["sideBySide"], c.sideBySide) << label;
    // Appending an empty name to a path would add a trailing slash, and the support folder is
    // compared as a string.
    const fs::path support =
        c.supportInDataHome.empty() ? test.dataHome() : test.dataHome() / c.supportInDataHome;
    EXPECT_EQ(probe["support"], support.string()) << label;
    EXPECT_TRUE(fs::is_directory(support)) << label;
    // The lock stays under "nimbrel" whatever the data folder is called, so processes with
    // different data folders name the same lock file.
    EXPECT_EQ(probe["engineLock"], (test.dataHome() / "nimbrel/engine.lock").string()) << label;
    EXPECT_EQ(probe["bridgePort"], c.bridgePort) << label;
    EXPECT_EQ(probe["token"], c.token) << label;
  }
}

}  // namespace
}  // namespace nimbrel::paths_test
