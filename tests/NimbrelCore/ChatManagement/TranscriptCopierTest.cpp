/*
 * Copies a chat transcript into another configuration folder under a new session id and checks the
 * outcome. The line rewriting is tested alone as a function from text to text; the fixture then
 * lays out a transcript with a companion folder and runs the whole copy on a real temporary tree.
 * The tests pin what changes, the id in the transcript's own lines, and what must not: the source,
 * the companion's bytes and an existing target.
 */
#include <gtest/gtest.h>

#include "NimbrelCore/ChatManagement/MoveTestSupport.hpp"
#include "NimbrelCore/ChatManagement/TranscriptCopier.hpp"

namespace nimbrel::transcript_copier_test {
namespace {

namespace fs = std::filesystem;
using move_test::contentOf;
using move_test::writeFile;

// Both ids have the UUID shape that copy() accepts; values such as "../x" are refused.
constexpr const char* kOld = "11111111-2222-4333-8444-555555555555";
constexpr const char* kNew = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

TEST(TranscriptCopierRewrite, ChangesOnlyTopLevelIdsEqualToTheOldOne) {
  const std::string old = kOld;
  const std::string input = "{\"sessionId\":\"" + old +
                            "\",\"cwd\":\"/a/b\"}\n"       // rewritten
                            "\n"                           // blank
                            "{\"sessionId\":\"other\"}\n"  // another id
                            "{\"message\":{\"sessionId\":\"" +
                            old +
                            "\"}}\n"        // nested
                            "not json {\n"  // broken
                            "plain line\n"  // no brace
                            "{ \"sessionId\" : \"" +
                            old + "\" }";  // no final line feed
  // Only a line whose id changes is written out anew, which is why its keys come back sorted, cwd
  // before sessionId, and the spaces in the last line vanish. Other lines keep their exact bytes,
  // and no final line feed is added.
  const std::string output = TranscriptCopier::rewrite(input, kOld, kNew);
  const std::string expected =
      std::string("{\"cwd\":\"/a/b\",\"sessionId\":\"") + kNew +
      "\"}\n\n{\"sessionId\":\"other\"}\n" + "{\"message\":{\"sessionId\":\"" + old +
      "\"}}\nnot json {\nplain line\n" + "{\"sessionId\":\"" + kNew + "\"}";
  EXPECT_EQ(output, expected);
  EXPECT_EQ(TranscriptCopier::rewrite("a\n", kOld, kNew), "a\n");
  EXPECT_EQ(TranscriptCopier::rewrite("", kOld, kNew), "");
}

class TranscriptCopierTest : public ::testing::Test {
 protected:
  // The companion is the folder beside the transcript with the same name minus .jsonl. Its file
  // carries the old id too, so a rewrite that reached into the companion would show.
  void SetUp() override {
    writeFile(source(), std::string("{\"sessionId\":\"") + kOld + "\"}\n");
    writeFile(project() / kOld / "subagents/agent-1.jsonl",
              std::string("{\"sessionId\":\"") + kOld + "\"}\n");
  }
  fs::path project() const { return scratch_.path() / ".claude/projects/-w-app"; }
  fs::path source() const { return project() / (std::string(kOld) + ".jsonl"); }
  fs::path otherDir() const { return scratch_.path() / ".claude-work"; }
  // The folder name -w-app is carried over from the source's parent; only the root and the id
  // differ.
  fs::path target() const {
    return otherDir() / "projects/-w-app" / (std::string(kNew) + ".jsonl");
  }
  move_test::ScratchFolder scratch_;
};

TEST_F(TranscriptCopierTest, CopiesIntoTheSameProjectFolderWithItsCompanion) {
  auto result = TranscriptCopier::copy(source(), kOld, otherDir(), kNew);
  ASSERT_TRUE(std::holds_alternative<TranscriptCopier::Copy>(result));
  EXPECT_EQ(std::get<TranscriptCopier::Copy>(result), (TranscriptCopier::Copy{kNew, target()}));
  EXPECT_EQ(contentOf(target()), std::string("{\"sessionId\":\"") + kNew + "\"}\n");
  // The companion's files are copied as they are.
  EXPECT_EQ(contentOf(otherDir() / "projects/-w-app" / kNew / "subagents/agent-1.jsonl"),
            std::string("{\"sessionId\":\"") + kOld + "\"}\n");
  EXPECT_EQ(contentOf(source()), std::string("{\"sessionId\":\"") + kOld + "\"}\n");
}

TEST_F(TranscriptCopierTest, TheCompanionCopyNeverFollowsALink) {
  writeFile(scratch_.path() / "secret.txt", "home\n");
  const fs::path companion = project() / kOld;
  writeFile(companion / "notes/n.txt", "n\n");
  // This link leads to a folder that holds both the companion and the copy being made, and
  // notes/loop leads to the companion itself, so following either would make the copy run into
  // itself.
  fs::create_directory_symlink(scratch_.path(), companion / "home");
  fs::create_directory_symlink(companion, companion / "notes/loop");
  fs::create_symlink(scratch_.path() / "secret.txt", companion / "secret.txt");
  auto result = TranscriptCopier::copy(source(), kOld, otherDir(), kNew);
  ASSERT_TRUE(std::holds_alternative<TranscriptCopier::Copy>(result));
  const fs::path copied = otherDir() / "projects/-w-app" / kNew;
  EXPECT_EQ(move_test::filesUnder(copied),
            (std::map<std::string, std::string>{
                {"notes/n.txt", "n\n"},
                {"subagents/agent-1.jsonl", std::string("{\"sessionId\":\"") + kOld + "\"}\n"}}));
  // filesUnder doesn't list links to folders, so a copied one would be missed above.
  // symlink_status looks at the link itself, not at its target.
  for (const char* link : {"home", "secret.txt", "notes/loop"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(copied / link))) << link;  // left out
  }
}

TEST_F(TranscriptCopierTest, Refusals) {
  writeFile(target(), "mine");
  struct Case {
    fs::path source;
    std::string oldId, newId, message;
  };
  // The target for kNew exists throughout, so the second and fourth rows also fix the order of
  // checks: a missing source and an invalid id are reported ahead of the taken target.
  const Case cases[] = {
      {source(), kOld, kNew, "A transcript with that id already exists"},
      {project() / "missing.jsonl", kOld, kNew, "The chat's transcript wasn't found on the Mac"},
      {source(), kOld, "../../escape", "A session id isn't a valid id"},
      {source(), "../x", kNew, "A session id isn't a valid id"},
  };
  for (const auto& c : cases) {
    auto result = TranscriptCopier::copy(c.source, c.oldId, otherDir(), c.newId);
    ASSERT_TRUE(std::holds_alternative<RetryError>(result)) << c.message;
    EXPECT_EQ(std::get<RetryError>(result), (RetryError{c.message, true, false}));
  }
  EXPECT_EQ(contentOf(target()), "mine");
  EXPECT_FALSE(fs::exists(scratch_.path() / "escape.jsonl"));
}

}  // namespace
}  // namespace nimbrel::transcript_copier_test
