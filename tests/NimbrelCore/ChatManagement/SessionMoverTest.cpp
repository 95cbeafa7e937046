/*
 * Moves chats between two profiles on a real temporary folder tree and checks both the returned
 * result and the files left on disk. The fixture sets up two profiles with a location in each, a
 * helper lays out one fully populated chat, and run() calls the mover with a fixed date so that
 * backup names are predictable. Refusals and failed moves are checked by comparing snapshots of
 * the tree's regular files. The failure tests first count the file operations of a good run, then
 * rebuild the same tree and make chosen calls fail, so the layout has to be identical each time.
 */
#include "NimbrelCore/ChatManagement/SessionMover.hpp"

#include <gtest/gtest.h>

#include "MoveTestSupport.hpp"
#include "NimbrelCore/CoreTestSupport.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel::session_mover_test {
namespace {

using namespace move_test;
namespace fs = std::filesystem;

// GoogleTest builds a new fixture for each test. Within one test the tree persists between runs,
// so a test that uses scratchChat() twice has to clear data, claude and worklink in between.
class SessionMoverTree : public ::testing::Test {
 protected:
  // Profile, account and org all differ between the two sides, so mixing up any of them shows in a
  // path. Name and org also form the labels that error texts are checked against, such as "Work ·
  // org1".
  void SetUp() override {
    roots_ = MoverRoots{scratch_.path() / "claude/projects", scratch_.path() / "support/moves"};
    work_ = desktopProfile("work", "Work", scratch_.path() / "data/work");
    home_ = desktopProfile("home", "Home", scratch_.path() / "data/home");
    from_ = locationOf(work_, "acct1", "org1");
    to_ = locationOf(home_, "acct2", "org2");
  }
  fs::path folderOf(const Profile& profile, const ChatLocation& location) {
    return SessionMover::locationFolder(profile, location);
  }
  // Spelled out here instead of asked of the mover, so the tests pin this layout: for the source
  // it is data/work/scratch-workspaces/acct1/org1.
  fs::path scratchOf(const Profile& profile, const ChatLocation& location) {
    return profile.dataDir.filePath() / "scratch-workspaces" / location.accountUuid /
           location.orgUuid;
  }
  // A chat working in a scratch workspace, with two transcript folders (the link form's is
  // newer) and archived at the source.
  void scratchChat() {
    const fs::path workspace = scratchOf(work_, from_) / "ws1";
    fs::create_directories(workspace);
    // The link points at the profile's data folder, so linkedCwd_ and workspace are two spellings
    // of one folder. They give different project keys, hence two transcript folders for one chat.
    // This call throws if the link is still there from an earlier round.
    fs::create_directory_symlink(scratch_.path() / "data/work", scratch_.path() / "worklink");
    linkedCwd_ = (scratch_.path() / "worklink/scratch-workspaces/acct1/org1/ws1").string();
    // isArchived is false here while the index written below lists the chat, so the move has to
    // take the archived state from the index too.
    writeFile(
        folderOf(work_, from_) / "local_s1.json",
        R"({"sessionId":"local_s1","cwd":")" + linkedCwd_ + R"(","originCwd":")" +
            workspace.string() +
            R"(","toolSurfaceSnapshot":{"a":1},"alwaysAllowedReasons":[],"title":"T","isArchived":false})");
    writeFile(roots_.projects / SessionMover::projectKey(linkedCwd_) / "new.jsonl", "x");
    writeFile(roots_.projects / SessionMover::projectKey(workspace.string()) / "old.jsonl", "y");
    // A two-hour gap makes the age order certain; the two writes above could otherwise get the
    // same timestamp.
    fs::last_write_time(
        roots_.projects / SessionMover::projectKey(workspace.string()) / "old.jsonl",
        fs::file_time_type::clock::now() - std::chrono::hours(2));
    // The id is listed twice so that removal has to drop both copies, and "extra" is a key that
    // has to survive the rewrite.
    writeFile(folderOf(work_, from_) / "archived-sessions.idx",
              R"({"v":1,"extra":true,"archived":["local_s1","local_o","local_s1"]})");
    writeFile(folderOf(home_, to_) / "archived-sessions.idx", R"({"v":1,"archived":["local_h"]})");
  }
  // 1717243509 is 2024-06-01 12:05:09 UTC, so the backup folder is named 20240601-120509, a dash
  // and the chat id. Repeated runs for one chat compete for that name unless the backups are
  // cleared.
  SessionMover::MoveResult run(const std::string& id, const MoveFileOps& ops) {
    return SessionMover::execute(id, from_, to_, {work_, home_}, roots_, Date{1717243509}, ops);
  }

  core_test::UtcZone utc_;
  ScratchFolder scratch_;
  MoverRoots roots_;
  Profile work_, home_;
  ChatLocation from_, to_;
  std::string linkedCwd_;
};

TEST_F(SessionMoverTree, MovesAScratchChatWithItsWorkspaceTranscriptsAndArchiveMarks) {
  scratchChat();
  auto result = run("local_s1", MoveFileOps::real());
  // The streamed text is evaluated only when the assertion fails, which is when the result holds a
  // MoveError, so std::get doesn't throw on success.
  ASSERT_TRUE(std::holds_alternative<SessionMover::Outcome>(result))
      << std::get<MoveError>(result).description;
  const auto& outcome = std::get<SessionMover::Outcome>(result);
  // canonical() throws for a path that doesn't exist, so this line also requires the workspace to
  // have arrived.
  const fs::path newWorkspace = fs::canonical(scratchOf(home_, to_) / "ws1");
  EXPECT_EQ(outcome.newCwd, std::optional<std::string>(newWorkspace.string()));
  EXPECT_EQ(outcome.backupDir, roots_.backups / "20240601-120509-local_s1");

  const fs::path destination = folderOf(home_, to_) / "local_s1.json";
  EXPECT_FALSE(fs::exists(folderOf(work_, from_) / "local_s1.json"));
  EXPECT_EQ(files_test::permissionsOf(destination) & 0777, 0600u);
  auto record = json::parse(contentOf(destination)).value();
  // The record named the workspace once through the link and once directly; both have to come out
  // as the same resolved path.
  EXPECT_EQ(record["cwd"], newWorkspace.string());
  EXPECT_EQ(record["originCwd"], newWorkspace.string());
  EXPECT_FALSE(record.contains("toolSurfaceSnapshot") || record.contains("alwaysAllowedReasons"));
  EXPECT_EQ(record["title"], "T");

  // The link form's folder was the newer one, so its transcript is filed under the new workspace's
  // key. The older folder is kept in the backup under its own key, not merged or deleted.
  EXPECT_TRUE(
      fs::exists(roots_.projects / SessionMover::projectKey(newWorkspace.string()) / "new.jsonl"));
  const std::string staleKey = SessionMover::projectKey(
      fs::canonical(scratch_.path() / "data/work").string() + "/scratch-workspaces/acct1/org1/ws1");
  EXPECT_TRUE(fs::exists(outcome.backupDir / "stale-transcripts" / staleKey / "old.jsonl"));

  EXPECT_EQ(contentOf(folderOf(work_, from_) / "archived-sessions.idx"),
            R"({"archived":["local_o"],"extra":true,"v":1})");
  EXPECT_EQ(contentOf(folderOf(home_, to_) / "archived-sessions.idx"),
            R"({"archived":["local_h","local_s1"],"v":1})");
  for (const char* name :
       {"record.json", "source-archived-sessions.idx", "dest-archived-sessions.idx", "move.json"}) {
    EXPECT_TRUE(fs::exists(outcome.backupDir / name)) << name;
  }
  auto manifest = json::parse(contentOf(outcome.backupDir / "move.json")).value();
  EXPECT_EQ(manifest["from"], "work/acct1/org1");
  EXPECT_EQ(manifest["at"], 1717243509);
}

TEST_F(SessionMoverTree, AChatOutsideScratchKeepsItsFoldersAndGainsADestinationIndex) {
  // The reverse of the scratch chat: the record says archived and neither side has an index. The
  // mark has to go into a new destination index, and the source must not gain one.
  writeFile(
      folderOf(work_, from_) / "local_p.json",
      R"({"sessionId":"local_p","cwd":"/srv/project","originCwd":"/srv/other","isArchived":true})");
  auto result = run("local_p", MoveFileOps::real());
  ASSERT_TRUE(std::holds_alternative<SessionMover::Outcome>(result));
  EXPECT_FALSE(std::get<SessionMover::Outcome>(result).newCwd);
  auto record = json::parse(contentOf(folderOf(home_, to_) / "local_p.json")).value();
  EXPECT_EQ(record["cwd"], "/srv/project");
  EXPECT_EQ(record["originCwd"], "/srv/other");
  EXPECT_EQ(contentOf(folderOf(home_, to_) / "archived-sessions.idx"),
            R"({"archived":["local_p"],"v":1})");
  EXPECT_FALSE(fs::exists(folderOf(work_, from_) / "archived-sessions.idx"));
}

TEST_F(SessionMoverTree, AnOriginNamedThroughALinkToTheWorkspaceFollowsIt) {
  const fs::path workspace = scratchOf(work_, from_) / "ws1";
  fs::create_directories(workspace);
  // As text, this path is not under scratch-workspaces, so comparing strings would miss that it is
  // the same folder. The link has to be resolved before the workspace leaves its old place, since
  // it dangles afterwards.
  fs::create_directory_symlink(workspace, scratch_.path() / "wslink");
  writeFile(folderOf(work_, from_) / "local_l.json",
            R"({"sessionId":"local_l","cwd":")" + workspace.string() + R"(","originCwd":")" +
                (scratch_.path() / "wslink").string() + R"("})");
  auto result = run("local_l", MoveFileOps::real());
  ASSERT_TRUE(std::holds_alternative<SessionMover::Outcome>(result));
  const std::string moved = fs::canonical(scratchOf(home_, to_) / "ws1").string();
  auto record = json::parse(contentOf(folderOf(home_, to_) / "local_l.json")).value();
  EXPECT_EQ(record["cwd"], moved);
  EXPECT_EQ(record["originCwd"], moved);
}

TEST_F(SessionMoverTree, RefusesBeforeTouchingAnything) {
  writeFile(folderOf(work_, from_) / "local_p.json", R"({"sessionId":"local_p"})");
  writeFile(folderOf(work_, from_) / "local_bad.json", "[1]");
  writeFile(folderOf(home_, to_) / "local_both.json", "{}");
  writeFile(folderOf(work_, from_) / "local_both.json", "{}");
  struct Case {
    std::string id;
    ChatLocation from, to;
    std::string description;
    bool conflict;
  };
  // Account and org become folder names: ".." would climb a level, "a/b" would add one and an
  // empty value would drop one.
  ChatLocation dotted = to_;
  dotted.orgUuid = "..";
  ChatLocation slashed = from_;
  slashed.accountUuid = "a/b";
  ChatLocation empty = to_;
  empty.accountUuid = "";
  ChatLocation unknown = to_;
  unknown.profileId = "gone";
  // The conflict flag is set where the destination already holds the record, which includes moving
  // a chat onto its own location. The other refusals leave it false.
  const std::vector<Case> cases = {
      {"local_", from_, to_, "invalid chat id", false},
      {"local_a/b", from_, to_, "invalid chat id", false},
      {"local_a.b", from_, to_, "invalid chat id", false},
      {"chat_1", from_, to_, "invalid chat id", false},
      {"local_p", from_, dotted, "invalid location \"..\"", false},
      {"local_p", slashed, to_, "invalid location \"a/b\"", false},
      {"local_p", from_, empty, "invalid location \"\"", false},
      {"local_p", from_, unknown, "window not found", false},
      {"local_q", from_, to_, "chat not found in Work \u00B7 org1", false},
      {"local_both", from_, to_, "already in Home \u00B7 org2", true},
      {"local_p", from_, from_, "already in Work \u00B7 org1", true},
      {"local_bad", from_, to_, "chat record unreadable", false},
  };
  // Taken after the setup files and before the first refusal, so one comparison at the end covers
  // the whole table.
  const auto before = filesUnder(scratch_.path());
  for (const auto& c : cases) {
    auto result = SessionMover::execute(c.id, c.from, c.to, {work_, home_}, roots_, Date{1},
                                        MoveFileOps::real());
    ASSERT_TRUE(std::holds_alternative<MoveError>(result)) << c.id;
    const auto& error = std::get<MoveError>(result);
    EXPECT_EQ(error.description, c.description);
    EXPECT_EQ(error.conflict, c.conflict) << c.description;
    EXPECT_FALSE(error.backupDir);
  }
  // An index that is valid JSON but has no archived list counts as unreadable, not as empty, and
  // stops the move. It isn't in the snapshot, so it has to be removed before comparing.
  writeFile(folderOf(home_, to_) / "archived-sessions.idx", "{}");
  auto unreadable = run("local_p", MoveFileOps::real());
  EXPECT_EQ(std::get<MoveError>(unreadable).description,
            "archived list in Home \u00B7 org2 is unreadable");
  fs::remove(folderOf(home_, to_) / "archived-sessions.idx");
  EXPECT_EQ(filesUnder(scratch_.path()), before);
  // The snapshot holds regular files only, so an empty backups folder would go unnoticed without
  // this check.
  EXPECT_FALSE(fs::exists(roots_.backups));
}

TEST_F(SessionMoverTree, AFailureAtAnyStepLeavesEveryFileAsItWas) {
  scratchChat();
  // Calls are numbered from 1 and failAt stays 0, so nothing fails and this run just counts.
  FailingOps counting;
  ASSERT_TRUE(std::holds_alternative<SessionMover::Outcome>(run("local_s1", counting.ops)));
  const int steps = counting.calls;
  fs::remove_all(scratch_.path() / "data");
  fs::remove_all(scratch_.path() / "claude");
  fs::remove(scratch_.path() / "worklink");

  int rolledBack = 0;
  const int marking = 2;  // the last calls mark the plan finished: the move stands without them
  for (int k = 1; k <= steps; ++k) {
    SCOPED_TRACE("failing call " + std::to_string(k));
    scratchChat();
    // Backups are skipped in both snapshots because a rolled-back move can leave its backup
    // behind.
    const auto before = filesUnder(scratch_.path(), roots_.backups);
    FailingOps failing;
    failing.failAt = k;
    auto result = run("local_s1", failing.ops);
    // If a run makes 20 calls, k = 19 and 20 land here and still succeed, while k = 1 to 18 must
    // restore the tree.
    if (k > steps - marking) {
      EXPECT_TRUE(std::holds_alternative<SessionMover::Outcome>(result));
      fs::remove_all(scratch_.path() / "data");
      fs::remove_all(scratch_.path() / "claude");
      fs::remove_all(roots_.backups);
      fs::remove(scratch_.path() / "worklink");
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<MoveError>(result));
    const auto& error = std::get<MoveError>(result);
    EXPECT_EQ(filesUnder(scratch_.path(), roots_.backups), before);
    EXPECT_NE(error.description.find("injected failure"), std::string::npos);
    if (error.backupDir) {
      ++rolledBack;
      EXPECT_TRUE(fs::exists(fs::path(*error.backupDir) / "record.json"));
    }
    fs::remove_all(scratch_.path() / "data");
    fs::remove_all(scratch_.path() / "claude");
    fs::remove_all(roots_.backups);
    fs::remove(scratch_.path() / "worklink");
  }
  // Makes sure the loop didn't pass merely because the failures came too early to have a backup.
  EXPECT_GT(rolledBack, 5);
}

TEST_F(SessionMoverTree, AnArchivedListThatCannotBeReplacedFailsTheMoveWithNothingChanged) {
  scratchChat();
  const auto before = filesUnder(scratch_.path(), roots_.backups);
  // The lock is lifted when the test body returns, before the fixture's members are destroyed. The
  // file stays readable meanwhile, which the second snapshot needs.
  Unchangeable locked(folderOf(home_, to_) / "archived-sessions.idx");
  if (!locked.ok()) GTEST_SKIP() << "no way to make a file unchangeable here";
  auto result = run("local_s1", MoveFileOps::real());
  ASSERT_TRUE(std::holds_alternative<MoveError>(result));
  const auto& error = std::get<MoveError>(result);
  // The list was never changed, so there was nothing there to put back.
  EXPECT_EQ(error.description.find("incomplete"), std::string::npos) << error.description;
  EXPECT_EQ(filesUnder(scratch_.path(), roots_.backups), before);
}

TEST_F(SessionMoverTree, AFailingUndoIsReportedWithTheBackup) {
  scratchChat();
  FailingOps counting;
  ASSERT_TRUE(std::holds_alternative<SessionMover::Outcome>(run("local_s1", counting.ops)));
  const int steps = counting.calls;
  fs::remove_all(scratch_.path() / "data");
  fs::remove_all(scratch_.path() / "claude");
  fs::remove_all(roots_.backups);
  fs::remove(scratch_.path() / "worklink");

  scratchChat();
  FailingOps failing;
  // With 20 calls these are 18 and 19. In a good run call 19 would start the marking, but once 18
  // has failed the next call belongs to the undo.
  failing.failAt = steps - 2;      // removing the source record, before marking the plan
  failing.alsoFailAt = steps - 1;  // the first undo action
  auto result = run("local_s1", failing.ops);
  const auto& error = std::get<MoveError>(result);
  const std::string prefix = "move failed (injected failure " + std::to_string(steps - 2) +
                             ") and rollback was incomplete: injected failure " +
                             std::to_string(steps - 1);
  EXPECT_EQ(error.description.rfind(prefix, 0), 0u) << error.description;
  EXPECT_NE(error.description.find(" \u2014 backup at " + *error.backupDir), std::string::npos);
}

TEST_F(SessionMoverTree, ARetryInTheSameSecondGetsANumberedBackup) {
  writeFile(folderOf(work_, from_) / "local_p.json", R"({"sessionId":"local_p"})");
  writeFile(folderOf(home_, to_) / "local_p.json.tmp", "");
  // The name the fixed date produces is already taken, so the mover has to choose another one;
  // numbering starts at 2. The .tmp file already beside the target must not block the move either.
  fs::create_directories(roots_.backups / "20240601-120509-local_p");
  auto result = run("local_p", MoveFileOps::real());
  ASSERT_TRUE(std::holds_alternative<SessionMover::Outcome>(result));
  EXPECT_EQ(std::get<SessionMover::Outcome>(result).backupDir,
            roots_.backups / "20240601-120509-local_p-2");
}

TEST(SessionMoverNames, ProjectKeyAndExclusiveWrite) {
  EXPECT_EQ(SessionMover::projectKey("/Users/me/my_app.beta"), "-Users-me-my-app-beta");
  // The accented letter and the space give one dash each. The plain e with a combining accent
  // counts as one character and gives one dash; going by code point would yield "-a-caf--e-".
  EXPECT_EQ(SessionMover::projectKey("/a/caf\u00E9 e\u0301"), "-a-caf---");
  ScratchFolder scratch;
  const fs::path target = scratch.path() / "local_x.json";
  // The function returns an error or nothing, so a false value means the file was written.
  EXPECT_FALSE(SessionMover::writeExclusive("new", target, MoveFileOps::real()));
  auto again = SessionMover::writeExclusive("other", target, MoveFileOps::real());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->description, "already exists: local_x.json");
  EXPECT_TRUE(again->conflict);
  EXPECT_EQ(contentOf(target), "new");
  // No temporary file may stay behind, neither from the write nor from the refusal.
  EXPECT_EQ(files_test::namesIn(scratch.path()), std::vector<std::string>{"local_x.json"});
}

}  // namespace
}  // namespace nimbrel::session_mover_test
