/*
 * Starts real children from programs in a scratch folder and checks what ownProcesses and
 * processArguments report about them. The first gives a table of processes, in which find looks up
 * one pid; the second reads a single process by pid and takes the names of the environment
 * variables to return. Each test creates its ScratchFolder before its NamedChild, so the child is
 * destroyed first, while the folder still exists.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "Platform/FilesTestSupport.hpp"
#include "Platform/NamedChildSupport.hpp"
#include "Platform/Processes.hpp"

namespace nimbrel::process_listing_test {
namespace {

using child_test::NamedChild;
using files_test::ScratchFolder;

// The result points into the table, so it may be used only while that table lives. A pid without
// an entry gives null.
const ProcessListing* find(const std::vector<ProcessListing>& table, pid_t pid) {
  auto found = std::find_if(table.begin(), table.end(),
                            [pid](const ProcessListing& p) { return p.record.pid == pid; });
  return found == table.end() ? nullptr : &*found;
}

TEST(ProcessListing, ListsOwnChildrenWithNameParentAndStartTime) {
  ScratchFolder scratch;
  // Taken on both sides of the launch, so the child's start must lie between the two times.
  const double before = static_cast<double>(std::time(nullptr));
  NamedChild child = NamedChild::sleeping(scratch / "bin/claude (test) x");
  ASSERT_TRUE(child.started());
  const double after = static_cast<double>(std::time(nullptr));

  const auto table = ownProcesses();
  ASSERT_TRUE(std::is_sorted(table.begin(), table.end(), [](const auto& a, const auto& b) {
    return a.record.pid < b.record.pid;
  }));
  const ProcessListing* self = find(table, ::getpid());
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->record.ppid, ::getppid());

  const ProcessListing* listed = find(table, child.pid());
  ASSERT_NE(listed, nullptr);
  // The kernel keeps 15 bytes of the name, parentheses and spaces included.
  EXPECT_EQ(listed->name, "claude (test) x");
  EXPECT_EQ(listed->record.ppid, ::getpid());
  // Boot time has whole seconds only.
  EXPECT_GE(listed->record.startedAt, before - 2);
  // The two spare seconds absorb rounding: with before at 1000 and after at 1001, a start from 998
  // to 1003 passes.
  EXPECT_LE(listed->record.startedAt, after + 2);
}

TEST(ProcessListing, ZombiesAreNotListed) {
  ScratchFolder scratch;
  NamedChild child("/bin/true", scratch / "claude", {(scratch / "claude").string()}, {});
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.waitUntilZombie());
  // The table is a temporary that ends with this statement, so the pointer is only compared with
  // null and never kept.
  EXPECT_EQ(find(ownProcesses(), child.pid()), nullptr);
  auto arguments = processArguments(child.pid());
  // Both a missing result and an empty argument list are accepted for an exited process.
  EXPECT_TRUE(!arguments || arguments->arguments.empty());
}

TEST(ProcessListing, ArgumentsAndOnlyTheWantedVariables) {
  ScratchFolder scratch;
  const auto copy = scratch / "bin/claude";
  NamedChild child =
      NamedChild::waitingShell(copy, {"name", "", "with space", "--user-data-dir=/x/y"},
                               {"TOKEN=secret-value", "WANTED=first", "EMPTY=", "NOEQUALS",
                                "WANTED=second", "WANTED_TOO=other"});
  ASSERT_TRUE(child.started());

  auto plain = processArguments(child.pid());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->arguments, (std::vector<std::string>{copy.string(), "-c", "read line", "name",
                                                        "", "with space", "--user-data-dir=/x/y"}));
  // Without wanted names the arguments still come back, but no variable does.
  EXPECT_TRUE(plain->environment.empty());

  auto withEnvironment = processArguments(child.pid(), {"WANTED", "EMPTY", "ABSENT"});
  ASSERT_TRUE(withEnvironment);
  EXPECT_EQ(withEnvironment->arguments, plain->arguments);
  // WANTED is set twice and the later value wins. EMPTY keeps its empty value, ABSENT gets no
  // entry, and WANTED_TOO must not match by its prefix.
  EXPECT_EQ(withEnvironment->environment,
            (std::map<std::string, std::string>{{"EMPTY", ""}, {"WANTED", "second"}}));
}

TEST(ProcessListing, GoneProcessesGiveNothing) {
  ScratchFolder scratch;
  pid_t gone = 0;
  {
    NamedChild child = NamedChild::sleeping(scratch / "claude");
    ASSERT_TRUE(child.started());
    // Copied out because the child object, and the process with it, ends at the closing brace.
    gone = child.pid();
  }
  EXPECT_EQ(find(ownProcesses(), gone), nullptr);
  EXPECT_FALSE(processArguments(gone, {"PATH"}));
  EXPECT_FALSE(processArguments(0));
  EXPECT_FALSE(processArguments(-1));
}

}  // namespace
}  // namespace nimbrel::process_listing_test
