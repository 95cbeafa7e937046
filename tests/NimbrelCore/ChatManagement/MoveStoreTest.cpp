/*
 * Exercises the queue of chat moves that MoveStore keeps in moves.json: adding, cancelling,
 * running, undoing and trimming them. The fixtures set up two profiles, "work" and "home", in a
 * scratch folder, so a run really moves record files between organisation folders. The later
 * fixtures leave a plan behind or kill a run midway, and check that the next run either rolls the
 * move back or completes it. store() opens the same file anew on each call, so a test can read
 * back what another store, or another process, saved.
 */
#include "NimbrelCore/ChatManagement/MoveStore.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>

#include <gtest/gtest.h>

#include "MoveTestSupport.hpp"
#include "NimbrelCore/ChatManagement/MovePlan.hpp"
#include "NimbrelCore/ChatManagement/SessionMover.hpp"
#include "NimbrelCore/CoreTestSupport.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel::move_store_test {
namespace {

using namespace move_test;
namespace fs = std::filesystem;
using Status = PendingMove::Status;

class MoveStoreFile : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = desktopProfile("work", "Work", scratch_.path() / "data/work");
    home_ = desktopProfile("home", "Home", scratch_.path() / "data/home");
    from_ = locationOf(work_, "acct1", "org1");
    to_ = locationOf(home_, "acct2", "org2");
  }
  MoveStore store() {
    return MoveStore(scratch_.path() / "support/moves.json",
                     MoverRoots{scratch_.path() / "projects", scratch_.path() / "support/moves"});
  }
  void chatAtSource(const std::string& id) {
    // The session id is the only field in this record, and that is enough for a plain move.
    writeFile(SessionMover::locationFolder(work_, from_) / (id + ".json"),
              R"({"sessionId":")" + id + R"("})");
  }
  // Builds a move by hand, without add, so a test can choose its id and status. The status may
  // also be pending, whatever the method's name says.
  PendingMove finished(int n, Status status) {
    PendingMove move;
    move.id = "mv-" + std::to_string(n);
    move.sessionId = "local_" + std::to_string(n);
    move.from = from_;
    move.to = to_;
    move.status = status;
    return move;
  }

  ScratchFolder scratch_;
  Profile work_, home_;
  ChatLocation from_, to_;
};

TEST_F(MoveStoreFile, QueuesOneMovePerChatAndCancelsOnlyPendingOnes) {
  fs::create_directories(scratch_.path() / "support");
  auto moves = store();
  auto first = moves.add("local_a", "A", from_, to_, std::nullopt, Date{1700000000});
  ASSERT_TRUE(first);
  // The id is "mv-", the time in whole seconds, a dash and four more characters, 18 in all here.
  EXPECT_EQ(first->id.rfind("mv-1700000000-", 0), 0u);
  EXPECT_EQ(first->id.size(), std::string("mv-1700000000-").size() + 4);
  // A chat with a waiting move can't be queued again, even under another title. Once that move is
  // cancelled, the last line of the test can add the chat again.
  EXPECT_FALSE(moves.add("local_a", "A again", from_, to_, std::nullopt, Date{2}));
  EXPECT_EQ(moves.all().size(), 1u);
  EXPECT_FALSE(moves.cancel("mv-unknown"));
  EXPECT_TRUE(moves.cancel(first->id));
  EXPECT_FALSE(moves.cancel(first->id));
  EXPECT_TRUE(moves.all().empty());
  EXPECT_TRUE(moves.add("local_a", "A", from_, to_, std::nullopt, Date{3}));
}

TEST_F(MoveStoreFile, RunsDueMovesSkippingOpenProfilesAndLiveChatsAndUndoesDoneOnes) {
  fs::create_directories(scratch_.path() / "support");
  auto moves = store();
  chatAtSource("local_a");
  chatAtSource("local_b");
  auto a = moves.add("local_a", "A", from_, to_, std::nullopt, Date{1});
  auto b = moves.add("local_b", "B", from_, to_, std::nullopt, Date{1});
  // local_c gets no record on disk, so its move is due but has to fail.
  auto c = moves.add("local_c", "C", from_, to_, std::nullopt, Date{1});
  ASSERT_TRUE(a && b && c);

  // An empty set of ids selects no move, while std::nullopt puts no limit on the selection. Mixing
  // up the two would run everything or nothing.
  EXPECT_TRUE(moves.runDue({work_, home_}, {}, {}, std::set<std::string>{}, Date{5}).empty());
  // One open profile is enough to hold a move back, here the destination.
  EXPECT_TRUE(moves.runDue({work_, home_}, {"home"}, {}, std::nullopt, Date{5}).empty());
  // local_b is named as a live chat, so it is passed over and stays pending while the other two
  // run.
  auto ran = moves.runDue({work_, home_}, {}, {"local_b"}, std::nullopt, Date{5});
  ASSERT_EQ(ran.size(), 2u);
  EXPECT_EQ(ran[0].status, Status::done);
  EXPECT_TRUE(ran[0].backupDir);
  EXPECT_EQ(ran[0].finishedAt, std::optional<Date>(Date{5}));
  EXPECT_EQ(ran[1].status, Status::failed);
  EXPECT_EQ(ran[1].note, std::optional<std::string>("chat not found in Work \u00B7 org1"));
  EXPECT_EQ(moves.pending().size(), 1u);

  // Undo is for done moves: b is still pending and c has failed, so both are refused.
  EXPECT_FALSE(moves.undo(b->id, Date{6}));
  EXPECT_FALSE(moves.undo(c->id, Date{6}));
  // Undo moves no file itself. It queues a move in the other direction, linked by undoOf, and the
  // next run carries it out.
  auto reverse = moves.undo(a->id, Date{6});
  ASSERT_TRUE(reverse);
  EXPECT_EQ(reverse->from, to_);
  EXPECT_EQ(reverse->undoOf, a->id);
  // Selecting the reverse move by its id leaves local_b waiting for the conflict check below.
  auto back = moves.runDue({work_, home_}, {}, {}, std::set<std::string>{reverse->id}, Date{7});
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].status, Status::done);
  auto all = moves.all();
  // Finishing the reverse move marks the first one undone, but its finishedAt stays at 5, the time
  // it ran, and doesn't become 7.
  EXPECT_EQ(all[0].status, Status::undone);
  EXPECT_EQ(all[0].finishedAt, std::optional<Date>(Date{5}));
  EXPECT_TRUE(fs::exists(SessionMover::locationFolder(work_, from_) / "local_a.json"));

  // A record with the same name at the destination makes the move a conflict, so the chat already
  // there is not overwritten.
  writeFile(SessionMover::locationFolder(home_, to_) / "local_b.json", "{}");
  auto conflict = moves.runDue({work_, home_}, {}, {}, std::nullopt, Date{9});
  ASSERT_EQ(conflict.size(), 1u);
  EXPECT_EQ(conflict[0].status, Status::conflict);
  EXPECT_EQ(conflict[0].note, std::optional<std::string>("already in Home \u00B7 org2"));
}

TEST_F(MoveStoreFile, KeepsTwoHundredFinishedMovesByPositionAndEveryPendingOne) {
  fs::create_directories(scratch_.path() / "support");
  auto moves = store();
  (void)moves.update([&](std::vector<PendingMove>& list) {
    list.push_back(finished(0, Status::pending));
    list.back().id = "mv-1";  // shares its id with the oldest finished move
    for (int n = 1; n <= 201; ++n) list.push_back(finished(n, Status::done));
  });
  auto all = moves.all();
  // The list held one pending and 201 finished moves. The oldest finished one is dropped, which
  // leaves 200 and the pending one. Both had the id "mv-1", so trimming by id would have lost the
  // pending move too.
  ASSERT_EQ(all.size(), 201u);
  EXPECT_EQ(all[0].status, Status::pending);
  EXPECT_EQ(all[0].id, "mv-1");
  EXPECT_EQ(all[1].id, "mv-2");
  EXPECT_EQ(all.back().id, "mv-201");
}

TEST_F(MoveStoreFile, SetsAnUndecodableFileAsideWithoutLosingAnEarlierOne) {
  const fs::path file = scratch_.path() / "support/moves.json";
  writeFile(file, "not json");
  auto moves = store();
  EXPECT_TRUE(moves.add("local_a", "A", from_, to_, std::nullopt, Date{1}));
  // This is valid JSON, but the move in it lacks its other fields, so the file can't be decoded
  // either.
  writeFile(file, R"({"moves":[{"id":"x"}]})");
  EXPECT_TRUE(moves.all().empty());
  EXPECT_TRUE(moves.add("local_b", "B", from_, to_, std::nullopt, Date{1}));
  // Only local_b is left, because the test overwrote the file that held local_a.
  EXPECT_EQ(moves.all().size(), 1u);
  std::vector<std::string> aside;
  for (const auto& name : files_test::namesIn(file.parent_path())) {
    if (name.find(".corrupt-") != std::string::npos) {
      aside.push_back(contentOf(file.parent_path() / name));
    }
  }
  // Both damaged files must survive under names of their own. The names don't tell which came
  // first, so the contents are sorted: "n" comes before "{".
  std::sort(aside.begin(), aside.end());
  EXPECT_EQ(aside, (std::vector<std::string>{"not json", R"({"moves":[{"id":"x"}]})"}));
}

TEST_F(MoveStoreFile, ProcessesQueueingAtOnceLoseNoMove) {
  fs::create_directories(scratch_.path() / "support");
  constexpr int kPerProcess = 15;
  std::vector<pid_t> children;
  for (int child = 0; child < 3; ++child) {
    // Separate processes share no memory, so a lock inside one process could not keep these
    // writers apart. Without a lock between processes, two of them could read the same list and
    // the later write would lose the other's move.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto moves = store();
      // The number of failed adds becomes the exit status; it is at most 15, so it fits. The child
      // leaves through _exit, which skips destructors and exit handlers, so it neither cleans up
      // the shared scratch folder nor runs on into other tests.
      int failures = 0;
      for (int n = 0; n < kPerProcess; ++n) {
        // The child number makes the chat ids differ between processes, so the rule of one move
        // per chat refuses none of them.
        const std::string id = "local_" + std::to_string(child) + "-" + std::to_string(n);
        if (!moves.add(id, "T", from_, to_, std::nullopt, Date{1})) ++failures;
      }
      ::_exit(failures);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(store().all().size(), 3u * kPerProcess);
}

// A plan left by an earlier run of the queued move of local_p, in its backup folder.
class MoveStorePlan : public MoveStoreFile {
 protected:
  // Sets the stage as an interrupted run would leave it: the move waiting in moves.json, and in
  // its backup folder a copy of the record and the plan. The plan must carry the id that add just
  // gave, so the move is queued first.
  PendingMove queueWithPlan(MovePlan::State state, std::vector<MoveStep> steps) {
    // Clearing the folder lets a test call this repeatedly without meeting an older move or plan.
    // The chat records under data are left alone.
    fs::remove_all(scratch_.path() / "support");
    fs::create_directories(scratch_.path() / "support");
    auto move = store().add("local_p", "P", from_, to_, std::nullopt, Date{1});
    EXPECT_TRUE(move);
    MovePlan plan{move->id, "local_p", state, std::nullopt, std::move(steps)};
    writeFile(backup() / "record.json", R"({"sessionId":"local_p"})");
    writeFile(backup() / "plan.json", *json::encode(plan, json::Style::enginePretty()));
    return *move;
  }
  PendingMove runOnce() {
    auto ran = store().runDue({work_, home_}, {}, {}, std::nullopt, Date{1700000000});
    EXPECT_EQ(ran.size(), 1u);
    // An empty result has already failed the check above; the default move avoids reading past the
    // end of the list.
    return ran.empty() ? PendingMove{} : ran[0];
  }
  // The name is 1700000000, the time runOnce passes, as a UTC stamp, followed by the chat id.
  fs::path backup() const { return scratch_.path() / "support/moves/20231114-221320-local_p"; }
  fs::path source() const { return SessionMover::locationFolder(work_, from_) / "local_p.json"; }
  fs::path destination() const { return SessionMover::locationFolder(home_, to_) / "local_p.json"; }
  // The two steps of a plain move.
  std::vector<MoveStep> ownSteps() const {
    // The record is written at the destination before it is removed at the source, so a stop
    // between the steps leaves two copies and not none. The removal names the copy in the backup
    // folder, from which the record can be put back.
    return {{MoveStep::Kind::writeRecord, destination().string(), std::nullopt, std::nullopt},
            {MoveStep::Kind::removeRecord, source().string(), std::nullopt,
             (backup() / "record.json").string()}};
  }
};

TEST_F(MoveStorePlan, APlanNamingAPlaceOutsideTheMoveIsSetAsideAndNotFollowed) {
  const fs::path outside = scratch_.path() / "home/precious";
  const fs::path elsewhere = scratch_.path() / "home/elsewhere";
  const std::string evil = (scratch_.path() / "support/moves/evil").string();
  // The steps put the outside path in different fields, the last one in the backup field of a
  // removal that is otherwise right. The fourth starts in the destination folder and climbs five
  // levels with "../", from org2 up to the scratch folder, so comparing the start of the path as
  // text would let it through.
  const std::vector<MoveStep> strays{
      // Each one's undo would move, remove or overwrite the file outside.
      {MoveStep::Kind::moveFolder, outside.string(), elsewhere.string(), std::nullopt},
      {MoveStep::Kind::writeRecord, outside.string(), std::nullopt, std::nullopt},
      {MoveStep::Kind::writeIndex, outside.string(), std::nullopt, evil},
      {MoveStep::Kind::writeRecord,
       (SessionMover::locationFolder(home_, to_) / "../../../../../home/precious").string(),
       std::nullopt, std::nullopt},
      {MoveStep::Kind::removeRecord, source().string(), std::nullopt, outside.string()},
  };
  for (const auto& stray : strays) {
    SCOPED_TRACE(stray.path);
    chatAtSource("local_p");
    writeFile(outside, "keep");
    writeFile(evil, "overwritten");
    auto steps = ownSteps();
    // The rest of the plan is correct, so this shows that one stray step is enough to reject the
    // whole plan.
    steps.insert(steps.begin(), stray);
    (void)queueWithPlan(MovePlan::State::running, steps);

    const auto settled = runOnce();
    EXPECT_EQ(settled.status, Status::failed);
    EXPECT_EQ(settled.note.value_or("").rfind("its plan names a place outside the move (", 0), 0u)
        << settled.note.value_or("");
    EXPECT_EQ(contentOf(outside), "keep");
    EXPECT_FALSE(fs::exists(elsewhere));
    // Rejecting the plan fails the move but must not cost the chat, whose record stays at the
    // source.
    EXPECT_TRUE(fs::exists(source()));
    EXPECT_FALSE(fs::exists(backup() / "plan.json"));
    EXPECT_EQ(files_test::namesIn(backup()).size(), 2u);  // the record and the plan set aside
  }
}

TEST_F(MoveStorePlan, AFinishedPlanIsBelievedOnlyWhenTheDiskAgrees) {
  // The plan says finished, yet the record is still at the source and nothing is at the
  // destination. Believing it would mark the move done for a chat that has not moved.
  chatAtSource("local_p");
  (void)queueWithPlan(MovePlan::State::finished, ownSteps());
  auto settled = runOnce();
  EXPECT_EQ(settled.status, Status::failed);
  EXPECT_EQ(settled.note, "interrupted, and rolled back from its backup");
  EXPECT_TRUE(fs::exists(source()));
  EXPECT_FALSE(fs::exists(destination()));

  // Where the disk agrees, it is done.
  writeFile(destination(), contentOf(source()));
  // Now the disk looks as it does after both steps. The next call to queueWithPlan clears just the
  // support folder, so the record at the destination stays in place.
  fs::remove(source());
  (void)queueWithPlan(MovePlan::State::finished, ownSteps());
  settled = runOnce();
  EXPECT_EQ(settled.status, Status::done);
  EXPECT_FALSE(settled.note);
}

// Moves killed midway: two chats queued, one working in a scratch workspace with its transcript
// folder and archived at the source, one plain.
class MoveStoreKilled : public MoveStoreFile {
 protected:
  // Uses the same moves.json and roots as store(), but with the file operations passed in, so a
  // test can have a run die at a chosen call.
  MoveStore storeWith(const MoveFileOps& ops) {
    return MoveStore(scratch_.path() / "support/moves.json", roots(), ops);
  }
  MoverRoots roots() const {
    return MoverRoots{scratch_.path() / "projects", scratch_.path() / "support/moves"};
  }
  fs::path workspace(const Profile& profile, const ChatLocation& at) const {
    return profile.dataDir.filePath() / "scratch-workspaces" / at.accountUuid / at.orgUuid / "ws";
  }
  void queueTwo() {
    // This runs again before each kill, so whatever the previous round left has to go first.
    for (const char* folder : {"data", "projects", "support"}) {
      fs::remove_all(scratch_.path() / folder);
    }
    fs::create_directories(scratch_.path() / "support");
    const fs::path ws = workspace(work_, from_);
    // The record's cwd names this workspace, and the transcript folder is named after the same
    // path through projectKey. Moving the chat therefore means moving the workspace, rewriting cwd
    // and renaming the transcript folder together. If one of them were left behind, the chat would
    // lose its files or its history.
    writeFile(ws / "main.c", "int main;");
    writeFile(SessionMover::locationFolder(work_, from_) / "local_s.json",
              R"({"sessionId":"local_s","cwd":")" + ws.string() + R"("})");
    writeFile(SessionMover::locationFolder(work_, from_) / "archived-sessions.idx",
              R"({"archived":["local_s"]})");
    writeFile(roots().projects / SessionMover::projectKey(ws.string()) / "t.jsonl", "t");
    chatAtSource("local_p");
    auto moves = store();
    ASSERT_TRUE(moves.add("local_s", "S", from_, to_, std::nullopt, Date{1}));
    ASSERT_TRUE(moves.add("local_p", "P", from_, to_, std::nullopt, Date{1}));
  }
  std::vector<PendingMove> runAll(const MoveFileOps& ops) {
    return storeWith(ops).runDue({work_, home_}, {}, {}, std::nullopt, Date{1700000000});
  }
  // What must hold after the next run: each chat once, its record's folder there, and
  // moves.json telling where it is.
  void expectSettled() {
    (void)runAll(MoveFileOps::real());
    for (const auto& move : store().all()) {
      SCOPED_TRACE(move.sessionId);
      const bool atSource =
          fs::exists(SessionMover::locationFolder(work_, from_) / (move.sessionId + ".json"));
      const bool atDest =
          fs::exists(SessionMover::locationFolder(home_, to_) / (move.sessionId + ".json"));
      // The two flags must differ: equal values would mean that the chat is in both places or in
      // neither.
      EXPECT_NE(atSource, atDest);
      ASSERT_TRUE(move.status == Status::done || move.status == Status::failed)
          << json::rawValue(move.status);
      // The status has to match the disk, done at the destination and failed at the source. A
      // wrong status would tell the user that the chat is where it isn't.
      EXPECT_EQ(atDest, move.status == Status::done) << move.note.value_or("");
      if (move.status == Status::failed) {
        EXPECT_EQ(move.note,
                  std::optional<std::string>("interrupted, and rolled back from its backup"));
      }
      // The checks below concern the workspace, transcripts and archive mark, which the plain chat
      // local_p doesn't have.
      if (move.sessionId != "local_s") continue;
      const fs::path folder = atDest ? SessionMover::locationFolder(home_, to_)
                                     : SessionMover::locationFolder(work_, from_);
      auto record = json::parse(contentOf(folder / "local_s.json"));
      ASSERT_TRUE(record);
      // The path is read from the record and not worked out from the location, so a record that
      // still points to the old workspace is caught.
      const fs::path cwd((*record)["cwd"].get<std::string>());
      EXPECT_TRUE(fs::exists(cwd / "main.c"));
      EXPECT_NE(fs::exists(workspace(work_, from_)), fs::exists(workspace(home_, to_)));
      EXPECT_TRUE(
          fs::exists(roots().projects / SessionMover::projectKey(cwd.string()) / "t.jsonl"));
      // The archive mark has to be in the index of the folder where the chat ended up.
      EXPECT_EQ(SessionMover::readArchived(folder), std::vector<std::string>{"local_s"});
    }
  }
};

TEST_F(MoveStoreKilled, AMoveKilledAtAnyStepIsRolledBackOrCompletedByTheNextRun) {
  queueTwo();
  // One undisturbed run first shows that the setup really gives two due moves; otherwise the kills
  // below would prove nothing.
  ASSERT_EQ(runAll(MoveFileOps::real()).size(), 2u);
  int rolledBack = 0;
  // By hand, NIMBREL_MOVE_KILL_ROUNDS=100 adds kills at random moments.
  killAtEveryCall([&] { queueTwo(); }, [&](const MoveFileOps& ops) { (void)runAll(ops); },
                  [&] {
                    // expectSettled first runs the queue again with real file operations, so the
                    // statuses counted after it are the settled ones.
                    expectSettled();
                    for (const auto& move : store().all())
                      rolledBack += move.status == Status::failed;
                  },
                  "NIMBREL_MOVE_KILL_ROUNDS");
  // Guards the test itself: if the kills hardly ever led to a rollback, the checks would pass
  // without having tried that path.
  EXPECT_GT(rolledBack, 3);
}

TEST(MoveWaitingMessage, NamesOneOrBothProfiles) {
  const std::string waiting = "\u201CFix login\u201D is still waiting to move \u2014 it runs once ";
  const struct {
    const char* toId;
    const char* toName;
    std::string expected;
  } cases[] = {
      {"p2", "Personal", waiting + "Work and Personal are closed"},
      {"p2", "Work", waiting + "Work and Work are closed"},  // two profiles sharing a name
      {"p1", "Work", waiting + "Work is closed"},            // another account of one profile
  };
  // The move starts at p1, named "Work", in each case. The sentence compares profile ids and not
  // names, so p2 also named "Work" still gives two names, while p1 to p1 gives one.
  for (const auto& c : cases) {
    PendingMove move;
    move.title = "Fix login";
    move.from.profileId = "p1";
    move.from.profileName = "Work";
    move.to.profileId = c.toId;
    move.to.profileName = c.toName;
    EXPECT_EQ(waitingMessage(move), c.expected);
  }
}

}  // namespace
}  // namespace nimbrel::move_store_test
