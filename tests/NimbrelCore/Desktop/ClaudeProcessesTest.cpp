/*
 * Checks how running desktop app processes are recognised and matched to profiles. The first test
 * feeds argument lists to the recogniser, the second feeds hand-made instances to the matcher, and
 * the last starts real child processes and passes what the listing finds on to the matcher. An
 * instance pairs a pid with an optional data folder, and an absent folder stands for the default
 * profile throughout.
 */
#include "NimbrelCore/Desktop/ClaudeProcesses.hpp"

#include <gtest/gtest.h>

#include "NimbrelCore/CoreTestSupport.hpp"
#include "NimbrelProtocol/Models/MacScope.hpp"
#include "Platform/NamedChildSupport.hpp"

namespace nimbrel::claude_processes_test {
namespace {

using namespace core_test;
using child_test::NamedChild;
using ClaudeProcesses::Instance;
namespace fs = std::filesystem;

// The id doubles as the display name, so failures name the profile by its id.
Profile profileAt(const std::string& id, const fs::path& data) {
  return Profile{id, id, Url::file(data, true), std::nullopt};
}

TEST(ClaudeProcesses, RecognisesTheAppsMainProcess) {
  // The first data folder argument wins when there are two, and an empty one is kept as an empty
  // string, distinct from none at all. A --type argument in either position marks a helper process
  // and rules it out. The name must be exactly "Claude", with or without a folder before it: lower
  // case or a suffix doesn't match.
  struct Case {
    std::vector<std::string> arguments;
    std::optional<Instance> expected;  // pid 9
  } cases[] = {
      {{"/opt/Claude/Claude"}, Instance{9, std::nullopt}},
      {{"Claude", "--user-data-dir=/p/work", "--user-data-dir=/p/other"}, Instance{9, "/p/work"}},
      {{"/opt/Claude/Claude", "--user-data-dir="}, Instance{9, ""}},
      {{"/opt/Claude/Claude", "--type=renderer", "--user-data-dir=/p/work"}, std::nullopt},
      {{"/opt/Claude/Claude", "--user-data-dir=/p", "--type=gpu-process"}, std::nullopt},
      {{"--type=zygote"}, std::nullopt},
      {{"/usr/local/bin/claude", "--user-data-dir=/p"}, std::nullopt},
      {{"/opt/Claude/Claude-helper"}, std::nullopt},
      {{"/opt/Claude/claude-desktop"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The last case has no arguments, so the message must not index into them.
    EXPECT_EQ(ClaudeProcesses::instance(9, c.arguments), c.expected)
        << (c.arguments.empty() ? "" : c.arguments[0]);
  }
}

TEST(ClaudeProcesses, ChoosesTheInstanceOfAProfile) {
  ScratchFolder scratch;
  const fs::path real = scratch / "profiles/work";
  fs::create_directories(real);
  fs::create_directory_symlink(real, scratch / "link");
  // Instances 3 and 5 both lead to the real work folder, one by an untidy spelling and one through
  // the link, while 2 and 4 both run without a data folder.
  const std::vector<Instance> instances = {
      {1, (scratch / "profiles/other").string()},
      {2, std::nullopt},
      {3, (scratch / "profiles/./work/").string()},
      {4, std::nullopt},
      {5, (scratch / "link").string()},
  };
  // The default profile is matched by the missing data folder, not by its own path "x". Both 2 and
  // 4 qualify, and the earlier one is taken.
  EXPECT_EQ(ClaudeProcesses::pid(profileAt("default", scratch / "x"), instances), 2);
  EXPECT_EQ(
      ClaudeProcesses::pid(profileAt(MacScope::scope("default", "mac"), scratch / "x"), instances),
      2);
  EXPECT_EQ(ClaudeProcesses::pid(profileAt("work", real), instances), 3);
  // Instance 5 has the very spelling of this profile, yet 3 comes first in the list and is the
  // same folder once links are resolved. With the order swapped below, 5 is the answer: position
  // decides, not spelling.
  EXPECT_EQ(ClaudeProcesses::pid(profileAt("linked", scratch / "link"), instances), 3);
  EXPECT_EQ(
      ClaudeProcesses::pid(profileAt("linked", scratch / "link"), {instances[4], instances[2]}), 5);
  EXPECT_FALSE(ClaudeProcesses::pid(profileAt("none", scratch / "none"), instances));
  // An instance with a data folder never stands in for the default profile.
  EXPECT_FALSE(ClaudeProcesses::pid(profileAt("default", scratch / "x"), {instances[0]}));
  EXPECT_FALSE(ClaudeProcesses::pid(profileAt("terminal", scratch / "x"), instances));
  // The folder is the one instance 3 runs on, so it is the terminal id alone that prevents a
  // match.
  EXPECT_FALSE(ClaudeProcesses::pid(profileAt("terminal:work", real), instances));
}

TEST(ClaudeProcesses, ListsRunningInstances) {
  ScratchFolder scratch;
  const fs::path app = scratch / "opt/Claude/Claude";
  const fs::path real = scratch / "profiles/work";
  fs::create_directories(real);
  fs::create_directory_symlink(real, scratch / "link");

  NamedChild main = NamedChild::waitingShell(app, {"--user-data-dir=" + real.string()});
  NamedChild plain = NamedChild::sleeping(scratch / "plain/Claude");
  NamedChild helper = NamedChild::waitingShell(
      scratch / "helper/Claude", {"--type=renderer", "--user-data-dir=" + real.string()});
  NamedChild cli = NamedChild::sleeping(scratch / "bin/claude");
  for (auto* child : {&main, &plain, &helper, &cli}) ASSERT_TRUE(child->started());

  std::vector<Instance> ours;
  // The machine may be running other instances, so only the children started here are kept.
  for (const auto& instance : ClaudeProcesses::list()) {
    for (auto* child : {&main, &plain, &helper, &cli}) {
      if (instance.pid == child->pid()) ours.push_back(instance);
    }
  }
  // Both lists are sorted by pid, so the comparison doesn't depend on the order of the listing or
  // on how pids were handed out.
  std::sort(ours.begin(), ours.end(), [](auto& a, auto& b) { return a.pid < b.pid; });
  std::vector<Instance> expected = {{main.pid(), real.string()}, {plain.pid(), std::nullopt}};
  std::sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return a.pid < b.pid; });
  EXPECT_EQ(ours, expected);

  EXPECT_EQ(ClaudeProcesses::pid(profileAt("linked", scratch / "link"), ours), main.pid());
  EXPECT_EQ(ClaudeProcesses::pid(profileAt("default", scratch / "x"), ours), plain.pid());
}

}  // namespace
}  // namespace nimbrel::claude_processes_test
