/*
 * Checks how process start times are grouped by parent, first on a made-up list and then on two
 * real children of the test process.
 */
#include "NimbrelCore/Base/ProcessTree.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>

#include "NimbrelCore/CoreTestSupport.hpp"
#include "Platform/NamedChildSupport.hpp"

namespace nimbrel::process_tree_test {
namespace {

using namespace core_test;
using child_test::NamedChild;
using ProcessTree::Proc;

// Starts come in the order of the list, not of time: for parent 10 that is 300, then 200. Parent
// 99 has no children and gets no entry, and parent 30 was not asked for.
TEST(ProcessTree, ChildStartsKeepListOrderPerParent) {
  const std::vector<Proc> procs = {
      {10, 1, Date{100}},  {11, 10, Date{300}}, {12, 20, Date{50}},
      {13, 10, Date{200}}, {14, 30, Date{70}},  {15, 20, Date{60}},
  };
  EXPECT_EQ(ProcessTree::childStarts({10, 20, 99}, procs),
            (std::map<std::int32_t, std::vector<Date>>{{10, {Date{300}, Date{200}}},
                                                       {20, {Date{50}, Date{60}}}}));
  EXPECT_TRUE(ProcessTree::childStarts({}, procs).empty());
  EXPECT_TRUE(ProcessTree::childStarts({10}, {}).empty());
}

TEST(ProcessTree, KnowsTheStartOfOurChildren) {
  ScratchFolder scratch;
  const double before = static_cast<double>(std::time(nullptr));
  NamedChild first = NamedChild::sleeping(scratch / "a/claude");
  NamedChild second = NamedChild::sleeping(scratch / "b/sleeper");
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(second.started());
  const double after = static_cast<double>(std::time(nullptr));

  const auto procs = ProcessTree::all();
  const auto starts = ProcessTree::childStarts({::getpid()}, procs);
  // Makes sure that the entry exists before at() is used on it below.
  ASSERT_EQ(starts.count(::getpid()), 1u);
  std::vector<Date> ours;
  for (const auto& proc : procs) {
    if (proc.pid == first.pid() || proc.pid == second.pid()) {
      EXPECT_EQ(proc.ppid, ::getpid());
      // Boot time has whole seconds only.
      EXPECT_GE(proc.startedAt.seconds, before - 2);
      EXPECT_LE(proc.startedAt.seconds, after + 2);
      ours.push_back(proc.startedAt);
    }
  }
  // Without this count the checks in the loop would pass even if neither child had been listed.
  EXPECT_EQ(ours.size(), 2u);
  for (const auto& start : ours) {
    const auto& children = starts.at(::getpid());
    // Looked up rather than compared as a whole list, because the test process may have other
    // children.
    EXPECT_NE(std::find(children.begin(), children.end(), start), children.end());
  }
}

}  // namespace
}  // namespace nimbrel::process_tree_test
