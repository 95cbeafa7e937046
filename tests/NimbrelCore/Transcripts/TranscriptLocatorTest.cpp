/*
 * Builds small folder trees on disk and checks what FileStat reports for single paths and which
 * transcripts TranscriptLocator finds under a list of roots. Most tests make files with the
 * helpers, call locate, and compare the resulting map by session id, with paths cut down to the
 * part below the root. A locator keeps listings between calls, so several tests call the same one
 * repeatedly and change the tree in between. The last test covers one session found under two
 * roots, where modification times decide which root's files are kept.
 */
#include "NimbrelCore/Transcripts/TranscriptLocator.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <set>

#include "NimbrelCore/CoreTestSupport.hpp"
#include "NimbrelCore/Base/FileStat.hpp"

namespace nimbrel::transcript_locator_test {
namespace {

using namespace core_test;
namespace fs = std::filesystem;

// Each id is 36 characters long, and the folder names one character shorter or longer made further
// down depend on that length.
const std::string A = "aaaaaaaa-1111-2222-3333-444444444444";
const std::string B = "bbbbbbbb-1111-2222-3333-444444444444";
const std::string C = "cccccccc-1111-2222-3333-444444444444";

void make(const fs::path& file, const std::string& content = "{}\n") {
  fs::create_directories(file.parent_path());
  putFile(file, content);
}

// Sets the modification time to 1 January 2024 plus `seconds`.
void setTime(const fs::path& file, int seconds) {
  // The first entry is the access time, which UTIME_OMIT leaves as it is; only the second, the
  // modification time, is set.
  const timespec times[2] = {{0, UTIME_OMIT}, {1704067200 + seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// The paths are cut as text without looking at the disk, and the map's order is kept, so callers
// can check which file comes first.
std::vector<std::string> relative(const TranscriptMap::Files& files, const fs::path& root) {
  std::vector<std::string> names;
  for (const auto file : files) names.push_back(fs::path(file).lexically_relative(root).string());
  return names;
}

TEST(FileStat, SizeTimeAndKind) {
  ScratchFolder scratch;
  make(scratch / "file", "12345");
  setTime(scratch / "file", 7);
  auto file = FileStat::get((scratch / "file").string());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size, 5u);
  EXPECT_FALSE(file->isDir);
  EXPECT_DOUBLE_EQ(file->mtime.seconds, 1704067207.0);
  auto folder = FileStat::get(scratch.path().string());
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->isDir);
  // A link whose target does not exist gives no result, just like a path that is missing.
  fs::create_symlink(scratch / "nowhere", scratch / "dangling");
  EXPECT_FALSE(FileStat::get((scratch / "dangling").string()));
  EXPECT_FALSE(FileStat::get((scratch / "missing").string()));

  // A path given as a piece of longer text, short or longer than a stack copy takes.
  const fs::path deep = scratch / std::string(200, 'd') / std::string(200, 'e') / "file";
  make(deep, "123");
  for (const std::string& path : {(scratch / "file").string(), deep.string()}) {
    // The text goes on past the end of the path, so a lookup that read up to the terminating null
    // instead of the view's length would ask for a path below a regular file and find nothing.
    const std::string longer = path + "/not/part/of/it";
    const auto found = FileStat::get(std::string_view(longer).substr(0, path.size()));
    ASSERT_TRUE(found) << path.size();
    // The two files differ in size, 3 and 5 bytes, so a result for the wrong path would show.
    EXPECT_EQ(found->size, path == deep.string() ? 3u : 5u);
  }
}

TEST(TranscriptLocator, FindsMainAndSubagentTranscriptsOnly) {
  ScratchFolder scratch;
  const fs::path root = scratch / "projects";
  make(root / "p1" / (A + ".jsonl"));
  make(root / "p1" / A / "subagents/agent-1.jsonl");
  make(root / "p1" / A / "subagents/agent-1.meta.json");
  // A file in the subagents folder counts by its ending alone: this one has no "agent-" prefix and
  // is still expected, while the .meta.json beside it is not.
  make(root / "p1" / A / "subagents/helper.jsonl");
  make(root / "p1" / A / "notes.jsonl");
  // Folder names of 35 and 37 characters are not taken as session ids, so the transcripts below
  // them must not appear.
  make(root / "p1" / A.substr(1) / "subagents/short.jsonl");
  make(root / "p1" / (A + "x") / "subagents/long.jsonl");
  const std::string odd = A.substr(0, 30);  // "<odd>.jsonl" is 36 long but names a transcript
  // This makes a folder called "<odd>.jsonl", 30 + 6 = 36 characters, the length of an id. It is
  // expected as the one file of the id odd, and the file inside its subagents folder is not
  // expected at all.
  make(root / "p1" / (odd + ".jsonl") / "subagents/odd.jsonl");
  // With nothing before the ending, the id is the empty string.
  make(root / "p1/.jsonl");
  make(root / "p1/old.jsonl.bak");
  make(root / "p2" / B / "subagents/agent-2.jsonl");
  make(root / "p2/deeper/nested.jsonl");
  // A transcript directly in the root, outside a project folder, is not expected.
  make(root / "stray.jsonl");
  fs::create_directories(root / "empty");

  TranscriptLocator locator;
  auto found = locator.locate({root});
  std::set<std::string> ids;
  for (std::size_t index = 0; index < found.size(); ++index) ids.emplace(found.entry(index).id);
  EXPECT_EQ(ids, (std::set<std::string>{"", A, B, odd}));

  auto forA = relative(found.filesOf(A), root);
  // The main transcript must come first; the subagent files after it are compared as a set because
  // their order is left open.
  ASSERT_EQ(forA.size(), 3u);
  EXPECT_EQ(forA[0], "p1/" + A + ".jsonl");
  EXPECT_EQ(std::set<std::string>(forA.begin() + 1, forA.end()),
            (std::set<std::string>{"p1/" + A + "/subagents/agent-1.jsonl",
                                   "p1/" + A + "/subagents/helper.jsonl"}));
  EXPECT_EQ(relative(found.filesOf(B), root),
            std::vector<std::string>{"p2/" + B + "/subagents/agent-2.jsonl"});
  EXPECT_EQ(relative(found.filesOf(""), root), std::vector<std::string>{"p1/.jsonl"});
  EXPECT_EQ(relative(found.filesOf(odd), root), std::vector<std::string>{"p1/" + odd + ".jsonl"});
}

TEST(TranscriptLocator, UnchangedTreeIsNotListedAgain) {
  ScratchFolder scratch;
  const fs::path root = scratch / "projects";
  make(root / "p1" / (A + ".jsonl"));
  fs::create_directories(root / "p1" / C);

  TranscriptLocator locator;
  const auto first = locator.locate({root});
  // The count is taken after the first walk, so if it is the same later, no listing was renewed in
  // between.
  const auto changes = locator.listings().changes();
  make(root / "p1" / (A + ".jsonl"), "{}\n{}\n");  // rewritten in place: no folder changes
  EXPECT_EQ(locator.locate({root}), first);
  EXPECT_EQ(locator.listings().changes(), changes);

  // The folder for C was there but empty during the first walk; the new subagents folder inside it
  // must be noticed even though p1 itself gains no entry.
  make(root / "p1" / C / "subagents/agent-9.jsonl");
  auto found = locator.locate({root});
  EXPECT_GT(locator.listings().changes(), changes);
  EXPECT_EQ(relative(found.filesOf(C), root),
            std::vector<std::string>{"p1/" + C + "/subagents/agent-9.jsonl"});

  // C has no files left and must vanish from the map, making it equal to the first one again.
  fs::remove_all(root / "p1" / C / "subagents");
  EXPECT_EQ(locator.locate({root}), first);
}

TEST(TranscriptLocator, RootsThatAreMissingGoneOrDropped) {
  ScratchFolder scratch;
  const fs::path one = scratch / "one", two = scratch / "two";
  make(one / "p" / (A + ".jsonl"));
  make(two / "p" / (B + ".jsonl"));

  TranscriptLocator locator;
  EXPECT_TRUE(locator.locate({}).empty());
  EXPECT_TRUE(locator.locate({scratch / "missing"}).empty());
  EXPECT_EQ(locator.locate({one, two}).size(), 2u);
  // The missing root asked for earlier is no longer counted: only the roots of the latest call are
  // kept.
  EXPECT_EQ(locator.rootsKept(), 2u);

  // The root is still asked for but gone from disk, so what was kept for it must not be served.
  fs::remove_all(one);
  auto found = locator.locate({one, two});
  EXPECT_EQ(found.size(), 1u);
  EXPECT_TRUE(found.contains(B));

  EXPECT_EQ(locator.locate({two}).size(), 1u);
  EXPECT_EQ(locator.rootsKept(), 1u);
  EXPECT_TRUE(locator.locate({}).empty());
  EXPECT_EQ(locator.rootsKept(), 0u);
}

TEST(TranscriptLocator, SameSessionUnderTwoRootsKeepsTheNewerMainTranscript) {
  struct Case {
    std::optional<int> firstTime, secondTime;  // nothing: that root has no main transcript
    // The number of the root, counted from 1, whose files must remain. Times 10 and 20 give 2,
    // while equal times, or no main transcript in either root, give 1.
    int winner;
  } cases[] = {
      {10, 20, 2},          {20, 10, 1},          {10, 10, 1},
      {std::nullopt, 5, 2}, {5, std::nullopt, 1}, {std::nullopt, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    ScratchFolder scratch;
    std::vector<fs::path> roots{scratch / "one", scratch / "two"};
    for (int i = 0; i < 2; ++i) {
      const auto time = i == 0 ? c.firstTime : c.secondTime;
      // Both roots get a subagent file, so any file left over from the losing root would show in
      // the check below.
      make(roots[i] / "p" / A / "subagents/agent.jsonl");
      if (time) {
        make(roots[i] / "p" / (A + ".jsonl"));
        setTime(roots[i] / "p" / (A + ".jsonl"), *time);
      }
    }
    TranscriptLocator locator;
    auto found = locator.locate(roots);
    ASSERT_EQ(found.size(), 1u);
    const fs::path winner = roots[c.winner - 1];
    for (const auto& file : found.filesOf(A)) {
      // Searching backwards from position 0 can match only at the start, so this tests that the
      // path begins with the winning root.
      EXPECT_EQ(file.rfind(winner.string(), 0), 0u) << file << " for case " << c.winner;
    }
  }

  TranscriptMap::Builder builder;
  // Nothing exists at this path, and merging with an empty map must still give an equal map.
  builder.add("x", {"/nowhere/x.jsonl"}, true);
  const TranscriptMap empty, later = builder.finish();
  EXPECT_EQ(TranscriptLocator::merge({empty, later}), later);
}

}  // namespace
}  // namespace nimbrel::transcript_locator_test
