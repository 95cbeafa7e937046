/*
 * Checks the operations that change a single chat directly on disk: finding its record, renaming
 * it, archiving it, and adding a new title to its transcript. Records and the archived list are
 * small JSON files in a two-level folder, and the cases compare them before and after each call.
 * Failures matter as much as successes here: a call that reports an error must leave both files
 * with their old bytes. To prove that, the archive case makes each file operation fail in turn.
 */
#include <gtest/gtest.h>

#include "NimbrelCore/ChatManagement/ChatEditor.hpp"
#include "NimbrelCore/ChatManagement/MoveTestSupport.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel::chat_editor_test {
namespace {

namespace fs = std::filesystem;
using move_test::contentOf;
using move_test::desktopProfile;
using move_test::writeFile;

class ChatEditorTest : public ::testing::Test {
 protected:
  fs::path chatFolder() const { return scratch_.path() / "p/claude-code-sessions/acct/org"; }
  fs::path recordFile() const { return chatFolder() / "local_c1.json"; }
  fs::path indexFile() const { return chatFolder() / "archived-sessions.idx"; }
  // Parses the file anew on each call and dereferences the result unchecked, so it fits only where
  // the record is known to hold JSON.
  json::Node recordNow() const { return *json::parse(contentOf(recordFile())); }

  move_test::ScratchFolder scratch_;
};

TEST_F(ChatEditorTest, BadIdsAreRefusedWithoutTouchingTheDisk) {
  // The profile's folder does not exist: a listing would find nothing either, but the id rule
  // answers first.
  const std::vector<Profile> profiles{desktopProfile("a", "A", scratch_.path() / "none")};
  // An id needs the local_ prefix and at least one character after it, with no dot, slash or
  // space. The id becomes part of a file name, so a slash would otherwise reach into another
  // folder.
  for (const char* id : {"local_", "local_a.b", "local_a/b", "other_x", "local_a b"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(ChatEditor::locate(id, profiles));
    EXPECT_EQ(ChatEditor::rename(id, chatFolder(), "New").error().message, "invalid chat id");
    EXPECT_EQ(ChatEditor::setArchived(true, id, chatFolder()).error().message, "invalid chat id");
  }
  EXPECT_FALSE(fs::exists(scratch_.path() / "none"));
}

TEST_F(ChatEditorTest, ValidFolderAcceptsOnlyTwoPlainNames) {
  // Dots within a name are fine, as in a.b/c-d, but a part that is only . or .. is refused, as are
  // empty parts and any depth other than two.
  const std::pair<const char*, bool> cases[] = {
      {"acct/org", true}, {"acct", false},    {"a/b/c", false}, {"/org", false},   {"acct/", false},
      {"./org", false},   {"acct/..", false}, {"", false},      {"a.b/c-d", true},
  };
  for (const auto& [text, valid] : cases) {
    EXPECT_EQ(ChatEditor::validFolder(text), valid) << text;
  }
}

TEST_F(ChatEditorTest, LocateVisitsFoldersInNameOrderSkippingDotsAndTerminals) {
  const fs::path first = scratch_.path() / "first";
  const fs::path second = scratch_.path() / "second";
  // A match below a folder whose name starts with a dot doesn't count, so the first profile yields
  // nothing and the search moves on to the second.
  writeFile(first / "claude-code-sessions/.hidden/org/local_c1.json", "{}");
  writeFile(second / "claude-code-sessions/b-acct/org/local_c1.json", "{}");
  writeFile(second / "claude-code-sessions/a-acct/z-org/local_c1.json", "{}");
  // Sorts before z-org but holds another chat, so a folder without the record must not end the
  // search.
  writeFile(second / "claude-code-sessions/a-acct/y-org/other.json", "{}");
  writeFile(scratch_.path() / "term/claude-code-sessions/a/a/local_c1.json", "{}");
  const std::vector<Profile> profiles{
      desktopProfile("terminal", "T", scratch_.path() / "term"),
      desktopProfile("one", "One", first),
      desktopProfile("two", "Two", second),
  };
  auto found = ChatEditor::locate("local_c1", profiles);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->profile.id, "two");
  // Both a-acct and b-acct hold the chat. Going by name makes a-acct win however the file system
  // lists them.
  EXPECT_EQ(found->folder, "a-acct/z-org");
  EXPECT_FALSE(ChatEditor::locate("local_c2", profiles));
}

TEST_F(ChatEditorTest, RenameKeepsOtherKeysAndWritesCompactPrivateJson) {
  writeFile(recordFile(),
            "{\n  \"sessionId\": \"local_c1\",\n  \"title\": \"Old\",\n  \"cwd\": \"/w/x\",\n"
            "  \"extra\": {\"n\": [1, 2]}\n}\n");
  ::chmod(recordFile().c_str(), 0644);
  // Outer spaces are trimmed and the line break becomes one space, while the slash stays, giving
  // Road/map next.
  ASSERT_TRUE(ChatEditor::rename("local_c1", chatFolder(), "  Road/map\nnext "));
  const std::string text = contentOf(recordFile());
  // None of the stored values contains a line break, a colon with a space or a comma with a space,
  // so finding one would mean that the old indented layout survived.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find(": "), std::string::npos);
  EXPECT_EQ(text.find(", "), std::string::npos);
  EXPECT_NE(text.find("\"Road/map next\""), std::string::npos);
  auto object = recordNow();
  EXPECT_EQ(object["titleSource"], "user");
  EXPECT_EQ(object["cwd"], "/w/x");
  EXPECT_EQ(object["extra"]["n"][1], 2);
  // The mode was widened to 0644 beforehand, so the rewrite has to tighten it, not carry it over.
  EXPECT_EQ(files_test::permissionsOf(recordFile()), 0600u);
}

TEST_F(ChatEditorTest, RenameFailures) {
  // There is no record yet, so this message also shows that the name is checked before the file is
  // looked for. A name of blanks and line breaks is empty once trimmed.
  EXPECT_EQ(ChatEditor::rename("local_c1", chatFolder(), " \n ").error().message,
            "the new name is empty");
  EXPECT_EQ(ChatEditor::rename("local_c1", chatFolder(), "New").error().message,
            "the chat's record isn't on the Mac any more");
  // Valid JSON, but a list instead of an object. It is reported and kept, never replaced with a
  // new record.
  writeFile(recordFile(), "[1]");
  EXPECT_EQ(ChatEditor::rename("local_c1", chatFolder(), "New").error().message,
            "the chat's record is unreadable");
  EXPECT_EQ(contentOf(recordFile()), "[1]");
}

TEST_F(ChatEditorTest, ArchivingKeepsTheIndexInStep) {
  writeFile(recordFile(), R"({"sessionId":"local_c1"})");
  ASSERT_TRUE(ChatEditor::setArchived(false, "local_c1", chatFolder()));
  EXPECT_FALSE(fs::exists(indexFile()));  // unarchiving creates nothing
  // The key was absent from the record and is now written as false, so an unarchive always leaves
  // an explicit value.
  EXPECT_EQ(recordNow()["isArchived"], false);

  ASSERT_TRUE(ChatEditor::setArchived(true, "local_c1", chatFolder()));
  // With no list on disk, archiving creates one that holds just this chat.
  EXPECT_EQ(*json::parse(contentOf(indexFile())),
            json::Node::parse(R"({"v":1,"archived":["local_c1"]})"));
  EXPECT_EQ(recordNow()["isArchived"], true);

  // The chat is listed twice, beside a key and a version number that the editor doesn't set
  // itself. Archiving must not touch these bytes, and unarchiving must remove both entries while
  // it keeps everything else.
  writeFile(indexFile(),
            R"({"v":3,"keep":"me","archived":["local_a","local_c1","local_b","local_c1"]})");
  ASSERT_TRUE(ChatEditor::setArchived(true, "local_c1", chatFolder()));  // listed: index untouched
  EXPECT_NE(contentOf(indexFile()).find("local_b\",\"local_c1\""), std::string::npos);
  ASSERT_TRUE(ChatEditor::setArchived(false, "local_c1", chatFolder()));
  EXPECT_EQ(*json::parse(contentOf(indexFile())),
            json::Node::parse(R"({"v":3,"keep":"me","archived":["local_a","local_b"]})"));
}

TEST_F(ChatEditorTest, AnUnreadableIndexFailsBeforeAnythingChanges) {
  const std::string record = R"({"sessionId":"local_c1","isArchived":false})";
  writeFile(recordFile(), record);
  // Four ways to be unusable: no list, a list with a number in it, a string in place of the list,
  // and text that isn't JSON. Treating any of them as empty would lose the chats it was meant to
  // name.
  for (const char* index : {"{}", R"({"archived":[1]})", R"({"archived":"x"})", "nonsense"}) {
    SCOPED_TRACE(index);
    writeFile(indexFile(), index);
    auto result = ChatEditor::setArchived(true, "local_c1", chatFolder());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "archived list in this folder is unreadable");
    // The flag is still false, so the list is read and checked before the record is written.
    EXPECT_EQ(contentOf(recordFile()), record);
    EXPECT_EQ(contentOf(indexFile()), index);
  }
}

TEST_F(ChatEditorTest, AFailedArchiveOrUnarchiveLeavesTheRecordAndListAsTheyWere) {
  struct Case {
    bool archive;
    std::string record, index;
  };
  const Case cases[] = {
      {true, R"({"sessionId":"local_c1","isArchived":false,"k":[1,2]})", R"({"archived":[]})"},
      {false, R"({"sessionId":"local_c1","isArchived":true})", R"({"archived":["local_c1"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record);
    writeFile(recordFile(), c.record);
    writeFile(indexFile(), c.index);
    // A first pass with nothing set to fail counts the file operations, and that count bounds the
    // loop below. If the code gains a step, the loop covers it without a change here.
    move_test::FailingOps counting;
    ASSERT_TRUE(ChatEditor::setArchived(c.archive, "local_c1", chatFolder(), counting.ops));
    for (int k = 1; k <= counting.calls; ++k) {
      SCOPED_TRACE("failing call " + std::to_string(k));
      // Both files are reset each time, so a round can't pass or fail because of what the one
      // before it left.
      writeFile(recordFile(), c.record);
      writeFile(indexFile(), c.index);
      move_test::FailingOps failing;
      failing.failAt = k;
      // Every single operation has to matter: an error that was swallowed would return success
      // here and be caught.
      EXPECT_FALSE(ChatEditor::setArchived(c.archive, "local_c1", chatFolder(), failing.ops));
      EXPECT_EQ(contentOf(recordFile()), c.record);
      EXPECT_EQ(contentOf(indexFile()), c.index);
    }
    // A list no one may replace: the record gets its old bytes back.
    writeFile(recordFile(), c.record);
    writeFile(indexFile(), c.index);
    move_test::Unchangeable locked(indexFile());
    // Where the file can't be locked, this part is skipped, since the call would then simply
    // succeed.
    if (!locked.ok()) continue;
    EXPECT_FALSE(ChatEditor::setArchived(c.archive, "local_c1", chatFolder()));
    EXPECT_EQ(contentOf(recordFile()), c.record);
  }
}

class TranscriptRetitleTest : public ::testing::Test {
 protected:
  fs::path transcript() const { return scratch_.path() / "s1.jsonl"; }
  move_test::ScratchFolder scratch_;
};

TEST_F(TranscriptRetitleTest, AppendsBothTitleRecordsOnALineOfTheirOwn) {
  const std::string records = R"({"customTitle":"A/b é","sessionId":"s1","type":"custom-title"})"
                              "\n"
                              R"({"agentName":"A/b é","sessionId":"s1","type":"agent-name"})"
                              "\n";
  const std::pair<std::string, std::string> cases[] = {
      {"", records},
      {"{\"a\":1}\n", "{\"a\":1}\n" + records},
      {"{\"a\":1}", "{\"a\":1}\n" + records},
  };
  for (const auto& [before, after] : cases) {
    writeFile(transcript(), before);
    ASSERT_TRUE(ChatEditor::renameTranscript(transcript(), "s1", " A/b é\n"));
    EXPECT_EQ(contentOf(transcript()), after);
  }
  // Renaming to the same title appends the pair again. Earlier lines are never edited or compared,
  // so the transcript only grows.
  ASSERT_TRUE(ChatEditor::renameTranscript(transcript(), "s1", "A/b é"));
  EXPECT_EQ(contentOf(transcript()), "{\"a\":1}\n" + records + records);
}

TEST_F(TranscriptRetitleTest, Failures) {
  EXPECT_EQ(ChatEditor::renameTranscript(transcript(), "s1", "  ").error().message,
            "the new name is empty");
  // A refused name must not create the file, and the next call shows that a valid name doesn't
  // either: a missing transcript is an error, not a reason to start one.
  EXPECT_FALSE(fs::exists(transcript()));
  EXPECT_EQ(ChatEditor::renameTranscript(transcript(), "s1", "New").error().message,
            "the chat's transcript isn't on the Mac any more");
}

}  // namespace
}  // namespace nimbrel::chat_editor_test
