// Chat moves driven through the monitor: the owner's poll runs due moves, and restart-and-run
// quits and reopens real desktop-app instances (child processes named Claude).

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <thread>

#include "NimbrelCore/CoreTestSupport.hpp"
#include "NimbrelCore/Desktop/Attribution.hpp"
#include "NimbrelCore/Desktop/ClaudeProcesses.hpp"
#include "NimbrelCore/Engine/Monitor.hpp"
#include "NimbrelCore/Engine/RestartTestSupport.hpp"
#include "Platform/ManualExecutor.hpp"
#include "Platform/NamedChildSupport.hpp"
#include "Platform/WaitSupport.hpp"

namespace nimbrel::monitor_moves_test {
namespace {

namespace fs = std::filesystem;
using child_test::NamedChild;

class MovesHome : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* profile : {"a-work", "b-side"}) {
      fs::create_directories(dataDir(profile) / "claude-code-sessions");
      core_test::putFile(dataDir(profile) / "config.json", "{}");
    }
    const fs::path folder = dataDir("a-work") / "claude-code-sessions/acct/org";
    fs::create_directories(folder);
    core_test::putFile(folder / "local_m1.json", R"({"sessionId":"local_m1","title":"Fix login"})");
    fs::create_directories(dataDir("b-side") / "claude-code-sessions/acct2/org2");
    fifo_ = home_.scratch().path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
  }
  void TearDown() override {
    // Instances reopened by the monitor are this test's children's successors: end them.
    for (const auto& instance : ClaudeProcesses::list()) {
      for (const char* profile : {"a-work", "b-side"}) {
        if (ClaudeProcesses::pid(monitorProfile(profile), {instance}))
          ::kill(instance.pid, SIGKILL);
      }
    }
  }

  fs::path dataDir(const std::string& profile) const {
    return home_.home() / "Claude-Profiles" / profile;
  }
  Profile monitorProfile(const std::string& id) const {
    return Profile{id, id, Url::file(dataDir(id), true), std::nullopt};
  }
  ChatLocation at(const std::string& profile, const std::string& account, const std::string& org) {
    return ChatLocation(profile, account, org, profile, profile + " \u00B7 " + org, 0);
  }
  std::shared_ptr<Monitor> monitor(bool owner) {
    auto clock = std::make_shared<ManualClock>(std::floor(static_cast<double>(::time(nullptr))));
    return Monitor::create({owner, {}, {}, std::make_shared<ManualExecutor>(clock)});
  }
  NamedChild instance(const std::string& profile, bool ignoreTerm) {
    const std::string script =
        std::string(ignoreTerm ? "trap '' TERM; " : "") + "read line <> \"$1\"";
    const fs::path copy = home_.scratch().path() / ("bin-" + profile) / "Claude";
    return NamedChild("/bin/sh", copy,
                      {copy.string(), "-c", script, "--user-data-dir=" + dataDir(profile).string(),
                       fifo_.string()},
                      {});
  }
  Monitor::RestartEnvironment environment() {
    return restart_test::recordingEnvironment(home_.scratch().path(), started_);
  }

  core_test::TestHome home_;
  fs::path fifo_;
  std::vector<std::string> started_;
};

TEST_F(MovesHome, TheOwnersPollRunsDueMovesRecordsThemAndListsLocations) {
  auto owner = monitor(true);
  ASSERT_TRUE(owner->sync([](Monitor& m) { return m.engine().owner(); }));
  std::vector<PendingMove> reported;
  owner->sync([&](Monitor& m) {
    m.onEvent = [&](const NimbrelEvent& event) {
      if (auto* moved = std::get_if<NimbrelEvent::Moved>(&event.value)) {
        reported.push_back(moved->move);
      }
    };
  });
  auto queued = owner->requestMove("local_m1", "Fix login", at("a-work", "acct", "org"),
                                   at("b-side", "acct2", "org2"));
  ASSERT_TRUE(queued);
  EXPECT_FALSE(owner->requestMove("local_m1", "again", at("a-work", "acct", "org"),
                                  at("b-side", "acct2", "org2")));

  const Snapshot snapshot = owner->pollOnce();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].status, PendingMove::Status::done);
  ASSERT_EQ(snapshot.moves.size(), 1u);
  EXPECT_EQ(snapshot.moves[0].status, PendingMove::Status::done);
  std::vector<std::string> ids;
  for (const auto& location : snapshot.locations) ids.push_back(location.id());
  EXPECT_EQ(ids, (std::vector<std::string>{"a-work/acct/org", "b-side/acct2/org2"}));
  EXPECT_EQ(snapshot.locations[1].chatCount, 1);
  EXPECT_NE(core_test::contentOf(Attribution::defaultLocation()).find("\"local_m1\":\"b-side\""),
            std::string::npos);

  auto undo = owner->undoMove(queued->id);
  ASSERT_TRUE(undo);
  EXPECT_TRUE(owner->cancelMove(undo->id));
  EXPECT_FALSE(owner->cancelMove(undo->id));
}

TEST_F(MovesHome, AnOpenProfileBlocksItsMovesUntilRestartAndRunClosesAndReopensIt) {
  NamedChild app = instance("a-work", false);
  ASSERT_TRUE(app.started());
  auto viewer = monitor(false);
  auto queued = viewer->requestMove("local_m1", "Fix login", at("a-work", "acct", "org"),
                                    at("b-side", "acct2", "org2"));
  ASSERT_TRUE(queued);
  (void)viewer->pollOnce();
  EXPECT_EQ(viewer->moves().pending().size(), 1u);

  auto none = viewer->restartAndRunMoves({"mv-unknown"}, environment());
  EXPECT_TRUE(none.stuck.empty() && none.finished.empty() && none.waiting.empty());
  EXPECT_TRUE(started_.empty());

  auto result = viewer->restartAndRunMoves({queued->id}, environment());
  EXPECT_TRUE(result.stuck.empty());
  EXPECT_TRUE(result.waiting.empty());
  ASSERT_EQ(result.finished.size(), 1u);
  EXPECT_EQ(result.finished[0].status, PendingMove::Status::done);
  EXPECT_TRUE(fs::exists(dataDir("b-side") / "claude-code-sessions/acct2/org2/local_m1.json"));
  // The quit instance is reopened the way it was started; the destination is started too.
  EXPECT_EQ(started_, (std::vector<std::string>{fifo_.string(),
                                                "--user-data-dir=" + dataDir("b-side").string()}));
  EXPECT_TRUE(wait_test::eventually([&] {
    return ClaudeProcesses::pid(monitorProfile("a-work"), ClaudeProcesses::list()).has_value();
  }));
}

TEST_F(MovesHome, AnInstanceThatIgnoresTheRequestKeepsItsMovesWaiting) {
  NamedChild app = instance("a-work", true);
  ASSERT_TRUE(app.started());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the trap is set
  auto viewer = monitor(false);
  (void)viewer->pollOnce();
  auto queued = viewer->requestMove("local_m1", "Fix login", at("a-work", "acct", "org"),
                                    at("b-side", "acct2", "org2"));
  ASSERT_TRUE(queued);
  auto env = environment();
  env.quitTimeout = 1;
  auto result = viewer->restartAndRunMoves({queued->id}, env);
  ASSERT_EQ(result.stuck.size(), 1u);
  EXPECT_EQ(result.stuck[0].id, "a-work");
  EXPECT_TRUE(result.finished.empty());
  ASSERT_EQ(result.waiting.size(), 1u);
  EXPECT_EQ(waitingMessage(result.waiting[0]),
            "\u201CFix login\u201D is still waiting to move \u2014 it runs once a-work and b-side "
            "are closed");
  EXPECT_TRUE(fs::exists(dataDir("a-work") / "claude-code-sessions/acct/org/local_m1.json"));
}

}  // namespace
}  // namespace nimbrel::monitor_moves_test
