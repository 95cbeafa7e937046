/*
 * Deletes a chat made of real files in a scratch folder and checks that its record, transcripts
 * and companion folders move into a dated backup, that the archive index loses its entry and that
 * a tombstone is left. Restoring reads the backup's manifest and reverses this. Tests compare a
 * snapshot of the files outside the backups taken before with one taken after. File operations are
 * passed in as replaceable functions, so a test can make a chosen one fail and check that the
 * earlier steps were undone.
 */
#include <gtest/gtest.h>

#include "NimbrelCore/ChatManagement/ChatEditor.hpp"
#include "NimbrelCore/ChatManagement/ChatLocations.hpp"
#include "NimbrelCore/ChatManagement/MovePlan.hpp"
#include "NimbrelCore/ChatManagement/MoveTestSupport.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel::chat_delete_test {
namespace {

namespace fs = std::filesystem;
using files_test::permissionsOf;
using move_test::contentOf;
using move_test::FailingOps;
using move_test::filesUnder;
using move_test::Unchangeable;
using move_test::writeFile;

// Ties the chat's files together: it is the record's cliSessionId, the transcript's file name and
// the name of the companion folder.
constexpr const char* kSession = "0c6f9a53-1111-4222-8333-444455556666";

class ChatDeleteTest : public ::testing::Test {
 protected:
  // The chat is archived twice over, by the flag in its record and by the index. The index also
  // lists another chat, which must survive the delete.
  void SetUp() override {
    writeFile(recordFile(),
              std::string(R"({"sessionId":"local_c1","title":"Plan","isArchived":true,)") +
                  R"("cliSessionId":")" + kSession + R"("})");
    writeFile(indexFile(), R"({"v":1,"archived":["local_x","local_c1"]})");
    writeFile(transcript(), "{\"sessionId\":\"s\"}\n");
    writeFile(companion() / "subagents/a.jsonl", "sub\n");
  }

  fs::path root() const { return scratch_.path(); }
  fs::path chatFolder() const { return root() / "profile/claude-code-sessions/acct/org"; }
  fs::path recordFile() const { return chatFolder() / "local_c1.json"; }
  fs::path indexFile() const { return chatFolder() / "archived-sessions.idx"; }
  fs::path project() const { return root() / ".claude-work/projects/-w-x"; }
  fs::path transcript() const { return project() / (std::string(kSession) + ".jsonl"); }
  fs::path companion() const { return project() / kSession; }
  fs::path backups() const { return root() / "support/deleted-chats"; }
  // The tombstone swaps the "local_" of the session's name for "deleted_", so local_c1 leaves
  // deleted_c1.
  fs::path tombstone() const { return chatFolder() / "deleted_c1"; }
  // Everything the chat owns outside the backups, with its bytes.
  std::map<std::string, std::string> liveFiles() const {
    // Backups are left out because they outlast a restore; with them the snapshots before and
    // after could not be equal.
    auto files = filesUnder(root(), backups());
    return files;
  }

  Expected<fs::path> remove(const MoveFileOps& ops = MoveFileOps::real()) {
    // The transcript is passed twice on purpose: a repeated path must be moved and recorded once.
    return ChatEditor::deleteChat("local_c1", chatFolder(), {transcript(), transcript()}, backups(),
                                  now_, ops);
  }

  move_test::ScratchFolder scratch_;
  // A quarter of a second is exact in binary, so the date survives the trip through JSON
  // unchanged, and it shows in the tombstone as the 250 that ends 1700000000250.
  Date now_{1700000000.25};
};

TEST_F(ChatDeleteTest, DeleteKeepsEverythingInADatedBackupAndRestorePutsItBack) {
  const auto before = liveFiles();
  auto backup = remove();
  ASSERT_TRUE(backup) << backup.error().message;
  EXPECT_EQ(backup->filename().string(), SessionMover::stamp(now_) + "-local_c1");
  EXPECT_EQ(permissionsOf(*backup), 0700u);

  // In the backup a transcript lies under its configuration folder and project; the "projects"
  // level between them is dropped.
  const std::string config = std::string("transcripts/.claude-work/-w-x/") + kSession;
  auto saved = filesUnder(*backup);
  EXPECT_EQ(saved["record.json"], before.at("profile/claude-code-sessions/acct/org/local_c1.json"));
  EXPECT_EQ(saved[config + ".jsonl"], "{\"sessionId\":\"s\"}\n");
  EXPECT_EQ(saved[config + "/subagents/a.jsonl"], "sub\n");
  EXPECT_EQ(saved["archived-sessions.idx"], R"({"v":1,"archived":["local_x","local_c1"]})");
  // The live index was written anew with its keys sorted, whereas the copy in the backup above
  // still has the original bytes.
  EXPECT_EQ(contentOf(indexFile()), R"({"archived":["local_x"],"v":1})");
  EXPECT_EQ(contentOf(tombstone()), "1700000000250");
  EXPECT_EQ(permissionsOf(tombstone()), 0600u);
  auto plan = json::decode<MovePlan>(saved["plan.json"]);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->state, MovePlan::State::finished);
  // The manifest is the plan's last step, so when it exists the moves before it have been made.
  EXPECT_EQ(plan->steps.back().path, (*backup / "delete.json").string());
  EXPECT_FALSE(fs::exists(recordFile()));
  EXPECT_FALSE(fs::exists(transcript()));
  EXPECT_FALSE(fs::exists(companion()));

  auto manifest = json::decode<ChatEditor::DeleteManifest>(saved["delete.json"]);
  ASSERT_TRUE(manifest);
  // Maps each former path to its place in the backup. The companion folder is one entry, since it
  // moves as a whole.
  const std::map<std::string, std::string> moved{
      {recordFile().string(), (*backup / "record.json").string()},
      {transcript().string(), (*backup / (config + ".jsonl")).string()},
      {companion().string(), (*backup / config).string()},
  };
  EXPECT_EQ(*manifest, (ChatEditor::DeleteManifest{"local_c1", chatFolder().string(), "Plan", now_,
                                                   true, moved}));
  std::string readme =
      "Nimbrel deleted the Claude chat \u201CPlan\u201D (local_c1) from the "
      "iPhone.\nEverything it removed is in this folder. To put it back, quit "
      "that Claude window, then move each file back:\n";
  // The readme lists the moves in the order of the map's keys, so going through the same map gives
  // the expected text, with a newline between entries but not after the last.
  bool first = true;
  for (const auto& [former, inside] : moved) {
    readme += (first ? "" : "\n") + std::string("  ") + inside + "\n    -> " + former;
    first = false;
  }
  readme += "\nand delete the tombstone " + chatFolder().string() + "/deleted_c1.\n";
  EXPECT_EQ(saved["README.txt"], readme);

  auto restored = ChatEditor::restore(*backup);
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_EQ(*restored, "local_c1");
  auto after = liveFiles();
  // The index is taken out of both snapshots because restoring writes it with sorted keys: the
  // same content, but other bytes. It is compared on its own below.
  after.erase("profile/claude-code-sessions/acct/org/archived-sessions.idx");
  auto expected = before;
  expected.erase("profile/claude-code-sessions/acct/org/archived-sessions.idx");
  EXPECT_EQ(after, expected);
  EXPECT_EQ(contentOf(indexFile()), R"({"archived":["local_x","local_c1"],"v":1})");
  EXPECT_TRUE(fs::exists(*backup / "delete.json"));  // the backup stays
}

// The strays are a file with another name, another session's transcript, a path that climbs out
// with "..", a relative path, and one with the right name whose project folder is not below
// "projects".
TEST_F(ChatDeleteTest, OnlyTheChatsOwnTranscriptsMayBeGiven) {
  const std::string name = std::string(kSession) + ".jsonl";
  writeFile(root() / "notes.txt", "mine\n");
  writeFile(project() / "11111111-2222-4333-8444-555566667777.jsonl", "another chat\n");
  writeFile(root() / "secret" / name, "secret\n");
  writeFile(root() / ".claude-work/elsewhere/-w-x" / name, "not a project\n");
  for (const fs::path& stray :
       {root() / "notes.txt", project() / "11111111-2222-4333-8444-555566667777.jsonl",
        project() / "../../../secret" / name, fs::path("projects/-w-x") / name,
        root() / ".claude-work/elsewhere/-w-x" / name}) {
    SCOPED_TRACE(stray.string());
    const auto before = liveFiles();
    // A valid transcript comes first, so the unchanged files below show that the whole list is
    // checked before anything is moved.
    auto result =
        ChatEditor::deleteChat("local_c1", chatFolder(), {transcript(), stray}, backups(), now_);
    ASSERT_FALSE(result);
    EXPECT_EQ(
        result.error().message,
        "the delete names a file that isn't one of the chat's transcripts: " + stray.string());
    EXPECT_EQ(liveFiles(), before);
    EXPECT_FALSE(fs::exists(backups()));
  }
}

// The clock value is the same both times and a restore leaves its backup in place, so the second
// delete finds the name taken and adds "-2".
TEST_F(ChatDeleteTest, ASecondDeleteInTheSameSecondGetsItsOwnFolder) {
  auto first = remove();
  ASSERT_TRUE(first);
  ASSERT_TRUE(ChatEditor::restore(*first));
  auto second = remove();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->filename().string(), first->filename().string() + "-2");
}

TEST_F(ChatDeleteTest, AMissingTranscriptIsSkippedAndAnUnlistedArchivedChatIsRelisted) {
  // Without an index, the flag in the record is all that says the chat is archived.
  fs::remove(indexFile());
  writeFile(recordFile(), std::string(R"({"sessionId":"local_c1","isArchived":true,)") +
                              R"("cliSessionId":")" + kSession + R"("})");
  fs::remove(transcript());
  auto backup = remove();
  ASSERT_TRUE(backup);
  auto manifest = json::decode<ChatEditor::DeleteManifest>(contentOf(*backup / "delete.json"));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->moved.size(), 1u);  // the record alone
  EXPECT_TRUE(manifest->wasArchived);
  EXPECT_EQ(manifest->title, "");
  EXPECT_EQ(
      contentOf(*backup / "README.txt").rfind("Nimbrel deleted the Claude chat \u201C\u201D", 0),
      0u);
  EXPECT_FALSE(fs::exists(*backup / "archived-sessions.idx"));
  EXPECT_TRUE(fs::exists(companion()));  // its transcript was not there: not the chat's to move

  ASSERT_TRUE(ChatEditor::restore(*backup));
  // The restore creates the index from the manifest's wasArchived, as there was no saved copy to
  // go by.
  EXPECT_EQ(contentOf(indexFile()), R"({"archived":["local_c1"],"v":1})");
}

TEST_F(ChatDeleteTest, ATranscriptThatCannotMoveTakesEverythingBack) {
  const auto before = liveFiles();
  MoveFileOps ops = MoveFileOps::real();
  const fs::path blocked = transcript();
  // Takes a copy of the real function, because the member it came from is being replaced. The
  // failure depends on the source path, so moves out of the backup during the rollback still work.
  ops.moveNew = [real = MoveFileOps::real().moveNew, blocked](const fs::path& from,
                                                              const fs::path& to) -> Status {
    if (from == blocked) return Error{"could not move " + from.string() + ": Permission denied"};
    return real(from, to);
  };
  auto result = remove(ops);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "could not move " + blocked.string() + ": Permission denied");
  EXPECT_EQ(liveFiles(), before);
  EXPECT_FALSE(fs::exists(tombstone()));
  // The folder that holds the backups may stay behind, but it has to be empty.
  EXPECT_TRUE(!fs::exists(backups()) || fs::is_empty(backups()));
}

TEST_F(ChatDeleteTest, AFailedRollbackKeepsTheBackupAndSaysWhere) {
  MoveFileOps ops = MoveFileOps::real();
  // The readme is where this delete breaks off, at a point where the record is already in the
  // backup.
  ops.write = [real = MoveFileOps::real().write](const fs::path& file, std::string_view bytes,
                                                 mode_t mode) -> Status {
    if (file.filename() == "README.txt") return Error{"disk full."};
    return real(file, bytes, mode);
  };
  ops.moveNew = [real = MoveFileOps::real().moveNew](const fs::path& from,
                                                     const fs::path& to) -> Status {
    // Hits just the way back: on the way into the backup the source is local_c1.json, and it is
    // called record.json only once it is there.
    if (from.filename() == "record.json") return Error{"record stuck"};
    return real(from, to);
  };
  auto result = remove(ops);
  ASSERT_FALSE(result);
  fs::path backup = backups() / (SessionMover::stamp(now_) + "-local_c1");
  // Both errors are reported, the cause first. The full stop of "disk full." is dropped so that
  // the sentence can go on.
  EXPECT_EQ(result.error().message,
            "disk full, and putting it back was incomplete (record stuck). What was moved is in " +
                backup.string());
  EXPECT_TRUE(fs::exists(backup / "record.json"));
  EXPECT_TRUE(fs::exists(transcript()));  // the other steps were undone
  EXPECT_FALSE(fs::exists(tombstone()));
  // The original bytes are there, key order included, so the index was not rewritten by the
  // rollback.
  EXPECT_EQ(contentOf(indexFile()), R"({"v":1,"archived":["local_x","local_c1"]})");
}

TEST_F(ChatDeleteTest, RestoreRefusals) {
  auto backup = remove();
  ASSERT_TRUE(backup);
  // Different content at the old place is enough for a refusal; a restore does not overwrite it.
  writeFile(recordFile(), "{}");
  auto taken = ChatEditor::restore(*backup);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message, recordFile().string() + " exists again");
  // The occupied path is found before the first move, so the backup is still complete after the
  // refusal.
  EXPECT_TRUE(fs::exists(*backup / (std::string("transcripts/.claude-work/-w-x/") + kSession +
                                    ".jsonl")));  // nothing moved

  auto missing = ChatEditor::restore(root() / "elsewhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "no delete.json in " + (root() / "elsewhere").string());
}

TEST_F(ChatDeleteTest, ItemsPutBackByHandAreSkipped) {
  auto backup = remove();
  ASSERT_TRUE(backup);
  // Imitates a user following the readme: the item is gone from the backup and present at its old
  // place, which counts as done and does not stop the rest.
  fs::rename(*backup / "record.json", recordFile());
  auto restored = ChatEditor::restore(*backup);
  ASSERT_TRUE(restored) << restored.error().message;
  EXPECT_TRUE(fs::exists(transcript()));
  EXPECT_FALSE(fs::exists(tombstone()));
}

TEST_F(ChatDeleteTest, ConfigurationFoldersOfOneNameKeepABackupPathEach) {
  // ~/.claude-work and ~/work/.claude-work: the same folder name, project and file name.
  const fs::path other = root() / "work/.claude-work/projects/-w-x";
  const fs::path otherTranscript = other / (std::string(kSession) + ".jsonl");
  writeFile(otherTranscript, "other\n");
  writeFile(other / kSession / "b.txt", "other companion\n");
  const auto before = liveFiles();
  auto backup = ChatEditor::deleteChat("local_c1", chatFolder(), {transcript(), otherTranscript},
                                       backups(), now_);
  ASSERT_TRUE(backup) << backup.error().message;
  auto manifest = json::decode<ChatEditor::DeleteManifest>(contentOf(*backup / "delete.json"));
  ASSERT_TRUE(manifest);
  const std::string name = std::string(kSession) + ".jsonl";
  EXPECT_EQ(manifest->moved.at(transcript().string()),
            (*backup / "transcripts/.claude-work/-w-x" / name).string());
  // The number goes on the configuration folder's name, so the project and file names below it
  // stay as they were.
  EXPECT_EQ(manifest->moved.at(otherTranscript.string()),
            (*backup / "transcripts/.claude-work-2/-w-x" / name).string());
  EXPECT_EQ(manifest->moved.at((other / kSession).string()),
            (*backup / "transcripts/.claude-work-2/-w-x" / kSession).string());
  // The record, two transcripts and two companion folders.
  EXPECT_EQ(manifest->moved.size(), 5u);
  EXPECT_EQ(contentOf(*backup / "transcripts/.claude-work-2/-w-x" / name), "other\n");

  ASSERT_TRUE(ChatEditor::restore(*backup));
  auto after = liveFiles();
  auto expected = before;
  for (auto* files : {&after, &expected}) {
    files->erase("profile/claude-code-sessions/acct/org/archived-sessions.idx");
  }
  EXPECT_EQ(after, expected);
}

// First counts the file operations of a delete that succeeds, then repeats the delete once for
// each of them, with that one failing.
TEST_F(ChatDeleteTest, AFailureAtAnyCallLeavesEveryFileAsItWasAndAnOlderTombstoneStays) {
  auto fresh = [&] {
    // Backups of earlier rounds have to go as well, or the check for an empty backups folder would
    // find them.
    for (const auto& entry : fs::directory_iterator(root())) fs::remove_all(entry.path());
    SetUp();
    // Part of the snapshot, so a rollback must bring back this older tombstone and not simply
    // remove the new one.
    writeFile(tombstone(), "1600000000000");  // an older delete's
  };
  fresh();
  FailingOps counting;
  ASSERT_TRUE(remove(counting.ops));
  const int calls = counting.calls;
  // Guards against a count so low that the loop would hardly test anything.
  ASSERT_GT(calls, 8);
  for (int k = 1; k <= calls; ++k) {
    SCOPED_TRACE("failing call " + std::to_string(k));
    fresh();
    const auto before = liveFiles();
    // A new counter for each round, so that k refers to the calls of this delete alone.
    FailingOps failing;
    failing.failAt = k;
    auto result = remove(failing.ops);
    // With 12 calls, for example, failures at 11 and 12 still let the delete succeed, and its
    // backup must be fit for a restore.
    if (k > calls - 2) {
      // The plan's last mark (a write and a rename): the delete itself is whole already.
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_TRUE(ChatEditor::restore(*result));
      continue;
    }
    ASSERT_FALSE(result);
    // The bare message, with nothing added about putting files back, shows that the rollback
    // reported no trouble of its own.
    EXPECT_EQ(result.error().message, "injected failure " + std::to_string(k));
    EXPECT_EQ(liveFiles(), before);
    EXPECT_TRUE(!fs::exists(backups()) || fs::is_empty(backups()));
  }
}

TEST_F(ChatDeleteTest, AnIndexThatCannotBeReplacedFailsTheDeleteWithNothingLeftChanged) {
  const auto before = liveFiles();
  Unchangeable locked(indexFile());
  // Where the file cannot be locked the delete would go through, so there is nothing to test.
  if (!locked.ok()) GTEST_SKIP() << "no way to make a file unchangeable here";
  auto result = remove();
  ASSERT_FALSE(result);
  // The list was never changed, so nothing failed to be put back.
  EXPECT_EQ(result.error().message.find("incomplete"), std::string::npos) << result.error().message;
  EXPECT_EQ(liveFiles(), before);
  EXPECT_FALSE(fs::exists(tombstone()));
}

}  // namespace
}  // namespace nimbrel::chat_delete_test
