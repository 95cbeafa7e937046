#include <unistd.h>

#include <gtest/gtest.h>

#include "NimbrelCore/TerminalSessions/CommandRunsTestSupport.hpp"
#include "Platform/Processes.hpp"

namespace nimbrel::command_run_state_test {
namespace {

using namespace command_runs_test;
namespace CR = CommandRuns;

constexpr double kStart = 1'700'000'000;

class CommandRunStateTest : public ::testing::Test {
 protected:
  ScratchFolder folder;
  std::filesystem::path dir = folder.path();
  std::optional<CR::State> at(double seconds, const CR::Liveness& alive = alwaysAlive,
                              const std::string& id = "cmd-1") {
    return CR::state(id, dir, Date{kStart + seconds}, alive);
  }
};

TEST_F(CommandRunStateTest, OpeningWindowCountsAsRunningForThirtySeconds) {
  putRun(dir, "cmd-1", "ls", kStart);
  EXPECT_TRUE(at(29)->isRunning);
  auto ended = at(30);
  EXPECT_FALSE(ended->isRunning);
  EXPECT_EQ(ended->endedAt, Date{kStart});
  EXPECT_EQ(ended->exitStatus, std::nullopt);
}

TEST_F(CommandRunStateTest, WrapperFilesAreReadPieceByPiece) {
  putRun(dir, "cmd-1", "ls", kStart);
  putFile(dir / "cmd-1.tty", "ttys003 4242\n");
  putFile(dir / "cmd-1.shell", "/dev/pts/9 77\n");
  auto state = at(100);
  EXPECT_EQ(state->tty, std::nullopt);
  EXPECT_EQ(state->pid, 4242);
  EXPECT_EQ(state->shellTTY, "/dev/pts/9");
  EXPECT_EQ(state->shellPid, 77);
  EXPECT_TRUE(state->isRunning);

  putFile(dir / "cmd-1.tty", "/dev/pts/3 abc\n");
  state = at(100);
  EXPECT_EQ(state->tty, "/dev/pts/3");
  EXPECT_EQ(state->pid, std::nullopt);
  EXPECT_FALSE(state->isRunning);  // no usable process id, past the opening window
  putFile(dir / "cmd-1.tty", "");
  EXPECT_EQ(at(10)->tty, std::nullopt);
  EXPECT_TRUE(at(10)->isRunning);
}

TEST_F(CommandRunStateTest, ExitFileEndsTheRunWhateverItHolds) {
  putRun(dir, "cmd-1", "ls", kStart);
  putFile(dir / "cmd-1.tty", "/dev/pts/3 4242\n");
  const std::vector<std::pair<std::string, int>> cases = {
      {"0\n", 0}, {"+3", 3}, {"-1", -1}, {"", -1}, {"word", -1}, {" 129 \n", 129}};
  for (const auto& [text, status] : cases) {
    putFile(dir / "cmd-1.exit", text);
    setMtime(dir / "cmd-1.exit", kStart + 50);
    auto state = at(60, alwaysAlive);
    EXPECT_FALSE(state->isRunning) << text;
    EXPECT_EQ(state->exitStatus, status) << text;
    EXPECT_EQ(state->endedAt, Date{kStart + 50}) << text;
  }
}

TEST_F(CommandRunStateTest, GoneWrapperEndsAtItsLastOutput) {
  putRun(dir, "cmd-1", "ls", kStart);
  putFile(dir / "cmd-1.tty", "/dev/pts/3 4242\n");
  auto state = at(100, neverAlive);
  EXPECT_FALSE(state->isRunning);
  EXPECT_EQ(state->endedAt, Date{kStart});
  EXPECT_EQ(state->lastActivityAt(), Date{kStart});

  putFile(dir / "cmd-1.log", "hi\n");
  setMtime(dir / "cmd-1.log", kStart + 7);
  state = at(100, neverAlive);
  EXPECT_EQ(state->outputAt, Date{kStart + 7});
  EXPECT_EQ(state->endedAt, Date{kStart + 7});
}

TEST_F(CommandRunStateTest, UnusableIdsAndRecordsHaveNoState) {
  putRun(dir, "cmd-1", "ls", kStart);
  putFile(dir / "run-1.json",
          *json::encode(CR::Run{"run-1", "ls", "", Date{kStart}, true}, json::Style::wire()));
  EXPECT_EQ(at(1, alwaysAlive, "run-1"), std::nullopt);
  EXPECT_EQ(at(1, alwaysAlive, "cmd-1/../cmd-1"), std::nullopt);
  putFile(dir / "cmd-2.json", R"({"id":"cmd-2","cwd":"","startedAt":1})");  // no command
  EXPECT_EQ(at(1, alwaysAlive, "cmd-2"), std::nullopt);
  putFile(dir / "cmd-3.json", "{not json");
  EXPECT_EQ(at(1, alwaysAlive, "cmd-3"), std::nullopt);
}

TEST(CommandRunLiveness, APidCountsOnlyForAProcessStartedByTheTimeItsFileWasWritten) {
  const auto self = static_cast<std::int32_t>(::getpid());
  const double started = readProcess(::getpid())->startedAt;
  EXPECT_TRUE(CommandRuns::isAlive(self, Date{started + 5}));
  EXPECT_TRUE(CommandRuns::isAlive(self, Date{started - 0.5}));
  // The file was written long before this process started: the id was given out again.
  EXPECT_FALSE(CommandRuns::isAlive(self, Date{started - 60}));
  EXPECT_FALSE(CommandRuns::isAlive(0, std::nullopt));
  EXPECT_FALSE(CommandRuns::isAlive(-1, std::nullopt));
}

TEST_F(CommandRunStateTest, AllListsRunningRunsAndRecentlyEndedOnesNewestFirst) {
  putRun(dir, "cmd-old-running", "a", kStart - 10 * 86400);
  putFile(dir / "cmd-old-running.tty", "/dev/pts/1 11\n");
  putRun(dir, "cmd-just-in", "b", kStart - 86399);
  putFile(dir / "cmd-just-in.exit", "0\n");
  setMtime(dir / "cmd-just-in.exit", kStart - 86399);
  putRun(dir, "cmd-just-out", "c", kStart - 86400);
  putFile(dir / "cmd-just-out.exit", "0\n");
  setMtime(dir / "cmd-just-out.exit", kStart - 86400);
  putRun(dir, "cmd-new", "d", kStart - 5);
  putFile(dir / "other.json", "{}");
  putFile(dir / "cmd-broken.json", "{");

  auto alive = [](std::int32_t pid, std::optional<Date>) { return pid == 11; };
  std::vector<std::string> ids;
  for (const auto& state : CR::all(dir, Date{kStart}, CR::window, alive)) {
    ids.push_back(state.run.id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"cmd-new", "cmd-just-in", "cmd-old-running"}));
  EXPECT_TRUE(CR::all(dir / "missing", Date{kStart}).empty());
}

TEST_F(CommandRunStateTest, AllKeepsListingOrderForEqualActivity) {
  for (const char* id : {"cmd-a", "cmd-b", "cmd-c", "cmd-d"}) putRun(dir, id, "x", kStart);
  std::vector<std::string> listed;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    listed.push_back(entry.path().stem().string());
  }
  std::vector<std::string> ids;
  for (const auto& state : CR::all(dir, Date{kStart + 1}, CR::window, alwaysAlive)) {
    ids.push_back(state.run.id);
  }
  EXPECT_EQ(ids, listed);
}

TEST_F(CommandRunStateTest, PruneDeletesOnlyRunFilesOlderThanSevenDays) {
  putFile(dir / "cmd-1.json", "{}");
  setMtime(dir / "cmd-1.json", kStart - CR::keep);
  putFile(dir / "cmd-1.log", "x");
  setMtime(dir / "cmd-1.log", kStart - CR::keep - 1);
  putFile(dir / "notes.txt", "x");
  setMtime(dir / "notes.txt", kStart - 10 * CR::keep);
  CR::prune(dir, Date{kStart});
  EXPECT_TRUE(std::filesystem::exists(dir / "cmd-1.json"));
  EXPECT_FALSE(std::filesystem::exists(dir / "cmd-1.log"));
  EXPECT_TRUE(std::filesystem::exists(dir / "notes.txt"));
}

}  // namespace
}  // namespace nimbrel::command_run_state_test
