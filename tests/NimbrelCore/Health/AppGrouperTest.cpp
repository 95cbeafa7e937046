/*
 * Feeds hand-made process lists to the grouper and checks which processes merge into one
 * application, how the groups are named and ordered, and which of them are returned. Helpers build
 * the samples, supply lookups that know no running application, and find a group by its id. An id
 * is a bundle path, "claude:" plus an instance's pid, or "pid:" plus a process's own pid. The last
 * test covers the kill rules, with plain values and then against a fake /proc tree.
 */
#include <gtest/gtest.h>

#include "NimbrelCore/Health/AppGrouper.hpp"
#include "NimbrelCore/Health/HealthTestSupport.hpp"
#include "NimbrelCore/Health/KillGuard.hpp"

namespace nimbrel::app_grouper_test {
namespace {

// The name is what follows the last slash, or "p" plus the pid when the path is empty. A
// responsible pid of 0 stands for the process itself, so by default no other process answers for
// it.
ScannedProcess proc(int pid, int ppid, std::string path, std::int64_t footprint = 1000,
                    double cpu = 0, int responsible = 0) {
  std::string name = path.empty() ? "p" + std::to_string(pid) : path.substr(path.rfind('/') + 1);
  return {ProcSample{pid, ppid, name, path, footprint, 0, responsible ? responsible : pid}, cpu};
}

// Both application lookups come back empty, which forces the grouper onto its fallbacks for main
// pid and name. `claude` maps an instance's main pid to its label.
AppGrouper::Lookups plain(std::map<std::int32_t, std::string> claude = {}) {
  AppGrouper::Lookups l;
  l.appPid = [](const std::string&) { return std::nullopt; };
  l.appName = [](const std::string&) { return std::nullopt; };
  l.claudeNames = std::move(claude);
  l.guardFn = [](const ProcSample& s) { return s.pid >= 2; };
  return l;
}

// The pointer leads into `apps`, so it is good just as long as that vector lives unchanged.
const AppUsage* byId(const std::vector<AppUsage>& apps, const std::string& id) {
  for (const auto& a : apps) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

TEST(AppGrouper, FindsBundles) {
  // The outermost bundle wins, so a helper app nested in Frameworks counts towards the app around
  // it.
  EXPECT_EQ(AppGrouper::bundle("/Applications/Foo.app/Contents/Frameworks/Foo Helper.app/"
                               "Contents/MacOS/Foo Helper"),
            "/Applications/Foo.app");
  EXPECT_EQ(AppGrouper::bundle("/Applications/Foo.app"), "/Applications/Foo.app");
  // The suffix is matched with its case, so ".APP" is no bundle.
  EXPECT_EQ(AppGrouper::bundle("/usr/bin/Foo.APP/x"), std::nullopt);
  EXPECT_EQ(AppGrouper::bundle("/usr/local/bin/node"), std::nullopt);
}

TEST(AppGrouper, GroupsByClaudeInstanceBundleAndResponsibleProcess) {
  // Nine samples make four groups. 100 and 101 share a bundle; 102 has none but joins them through
  // its responsible pid 100. 103 names 999, which isn't among the samples, and stays alone. 501 to
  // 503 reach instance 500 through their parents.
  std::vector<ScannedProcess> samples{
      proc(100, 1, "/Applications/Foo.app/Contents/MacOS/Foo", 5000),
      proc(101, 100, "/Applications/Foo.app/Contents/Frameworks/Foo Helper.app/Contents/MacOS/H"),
      proc(102, 1, "/usr/local/bin/node", 1000, 0, 100),
      proc(103, 1, "/usr/local/bin/node", 1000, 0, 999),
      proc(500, 1, "/opt/Claude/claude", 9000),
      proc(501, 500, "/opt/Claude/claude"),
      proc(502, 501, "/opt/Claude/claude"),
      proc(503, 502, "/opt/Claude/claude", 2000, 3),
      proc(600, 1, "/home/u/.local/lib/claude-code/Code.app/x"),
  };
  auto lookups = plain({{500, "Work"}});
  lookups.appName = [](const std::string& path) -> std::optional<std::string> {
    if (path == "/Applications/Foo.app") return "Foo Deluxe";
    return std::nullopt;
  };
  auto apps = AppGrouper::group(samples, lookups, 12);
  ASSERT_EQ(apps.size(), 4u);

  const AppUsage* claude = byId(apps, "claude:500");
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->name, "Claude \u00b7 Work");
  EXPECT_EQ(claude->mainPid, 500);
  EXPECT_EQ(claude->processes, 4);
  EXPECT_EQ(claude->rss, 13000);
  EXPECT_EQ(claude->cpu, 3);
  EXPECT_TRUE(claude->canQuit);
  EXPECT_TRUE(claude->canKill);

  const AppUsage* foo = byId(apps, "/Applications/Foo.app");
  ASSERT_TRUE(foo);
  EXPECT_EQ(foo->name, "Foo Deluxe");
  EXPECT_EQ(foo->pids, (std::vector<std::int32_t>{100, 101, 102}));
  EXPECT_EQ(foo->mainPid, 100) << "smallest pid without a running application";

  const AppUsage* lone = byId(apps, "pid:103");
  ASSERT_TRUE(lone);
  EXPECT_EQ(lone->name, "node");
  EXPECT_FALSE(lone->canQuit);
  ASSERT_TRUE(byId(apps, "/home/u/.local/lib/claude-code/Code.app"));
  EXPECT_EQ(byId(apps, "/home/u/.local/lib/claude-code/Code.app")->name, "Claude Code");
  EXPECT_EQ(apps.front().id, "claude:500") << "largest first";
}

TEST(AppGrouper, WalksAtMost31Ancestors) {
  // With 31 descendants the last one, 1031, is 31 steps below the instance and still joins it,
  // which makes 32 processes. With 32, pid 1032 is one step too far and gets a group of its own,
  // so the instance's count stays at 32.
  for (int depth : {31, 32}) {
    std::vector<ScannedProcess> samples{proc(1000, 1, "/opt/Claude/claude")};
    for (int i = 1; i <= depth; ++i) samples.push_back(proc(1000 + i, 1000 + i - 1, ""));
    auto apps = AppGrouper::group(samples, plain({{1000, "Home"}}), 100);
    const AppUsage* claude = byId(apps, "claude:1000");
    ASSERT_TRUE(claude);
    EXPECT_EQ(claude->processes, 32) << depth;
    EXPECT_EQ(byId(apps, "pid:" + std::to_string(1000 + depth)) != nullptr, depth == 32);
  }
  // The walk ends at an ancestor that was not sampled.
  auto apps =
      AppGrouper::group({proc(1000, 1, ""), proc(1002, 1001, "")}, plain({{1000, "Home"}}), 12);
  EXPECT_TRUE(byId(apps, "pid:1002"));
  EXPECT_EQ(AppGrouper::group({proc(7, 1, "")}, plain({{8, "x"}}), 12).front().name, "p7");
}

TEST(AppGrouper, CountsEveryProcessButListsTwentyPids) {
  std::vector<ScannedProcess> samples;
  for (int i = 0; i < 25; ++i) {
    samples.push_back(proc(200 + i, 1, "/opt/Big.app/bin/x", 100 + i));
  }
  auto apps = AppGrouper::group(samples, plain(), 12);
  ASSERT_EQ(apps.size(), 1u);
  EXPECT_EQ(apps[0].processes, 25);
  // Footprints run from 100 to 124: 25 times 100, plus 0 + 1 + ... + 24 = 300. The pids are listed
  // by falling footprint, so 224 leads and the twentieth is 205.
  EXPECT_EQ(apps[0].rss, 25 * 100 + 300);
  ASSERT_EQ(apps[0].pids.size(), 20u);
  EXPECT_EQ(apps[0].pids.front(), 224);
  EXPECT_EQ(apps[0].pids.back(), 205);
  EXPECT_EQ(apps[0].name, "Big");
}

TEST(AppGrouper, ChoosesTheLargestAndTheBusiest) {
  std::vector<ScannedProcess> samples;
  for (int i = 0; i < 25; ++i) samples.push_back(proc(300 + i, 1, "", 1'000'000 + i * 1000));
  for (int i = 0; i < 5; ++i) samples.push_back(proc(400 + i, 1, "", 10 + i, 1.0 + i));
  samples.push_back(proc(500, 1, "", 5, 0.9));
  samples[24].cpu = 50;  // the largest is also busy: listed once
  auto apps = AppGrouper::group(samples, plain(), 12);
  // The twelve largest are 313 to 324 and the busy ones are 324 and 400 to 404. With 324 in both
  // that is 12 + 6 - 1 = 17. pid 400, at exactly 1.0 %, is just busy enough.
  ASSERT_EQ(apps.size(), 17u);
  for (std::size_t i = 1; i < apps.size(); ++i) {
    EXPECT_GE(apps[i - 1].rss, apps[i].rss);
  }
  EXPECT_EQ(apps.front().id, "pid:324");
  EXPECT_FALSE(byId(apps, "pid:500")) << "0.9 % is not busy";
  EXPECT_TRUE(byId(apps, "pid:400"));
}

TEST(KillGuard, AllowsOnlyOwnUnprotectedProcesses) {
  // The refusals go rule by rule: pid 1, the caller's own pid 99, a process of user 6 when the
  // caller is user 5, then three protected names. Names are compared with their case, so "TMUX"
  // passes.
  EXPECT_FALSE(KillGuard::allows(1, "x", 5, 5, 99));
  EXPECT_FALSE(KillGuard::allows(99, "x", 5, 5, 99));
  EXPECT_FALSE(KillGuard::allows(40, "x", 6, 5, 99));
  EXPECT_FALSE(KillGuard::allows(40, "Finder", 5, 5, 99));
  EXPECT_FALSE(KillGuard::allows(40, "gnome-shell", 5, 5, 99));
  EXPECT_FALSE(KillGuard::allows(40, "tmux", 5, 5, 99));
  EXPECT_TRUE(KillGuard::allows(2, "TMUX", 5, 5, 99));

  health_test::FakeProc fake;
  fake.put({.pid = 40, .comm = "worker", .exe = "/usr/bin/worker"});
  fake.put({.pid = 41, .comm = "sshd"});
  fake.put({.pid = 42, .comm = "other", .uid = ::getuid() + 1});
  ProcFS procfs(fake.root());
  auto live = [&](int pid) {
    // The message is the bare process name when the kill is allowed and a sentence for the user
    // when it isn't.
    auto v = KillGuard::allowsLive(procfs, pid, ::getuid(), 99);
    return std::make_pair(v.ok, v.message);
  };
  EXPECT_EQ(live(40), std::make_pair(true, std::string("worker")));
  EXPECT_EQ(live(41), std::make_pair(false, std::string("Nimbrel won't kill sshd (pid 41)")));
  EXPECT_EQ(live(42), std::make_pair(false, std::string("Nimbrel won't kill other (pid 42)")));
  EXPECT_EQ(live(43), std::make_pair(false, std::string("That process isn't running any more")));
}

}  // namespace
}  // namespace nimbrel::app_grouper_test
