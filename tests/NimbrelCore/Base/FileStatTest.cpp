#include "NimbrelCore/Base/FileStat.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "NimbrelCore/CoreTestSupport.hpp"
#include "Platform/TextTable.hpp"

namespace nimbrel::file_stat_test {
namespace {

void write(const std::string& file, const std::string& text) {
  core_test::putFile(file, text);
}

TEST(FileStat, AMemoAnswersEachPathOnceUntilItEnds) {
  core_test::ScratchFolder dir;
  const std::string file = (dir.path() / "t.jsonl").string();
  const std::string missing = (dir.path() / "later.jsonl").string();
  write(file, "one\n");
  {
    FileStat::Memo memo;
    ASSERT_EQ(FileStat::get(file)->size, 4u);
    EXPECT_FALSE(FileStat::get(missing));
    write(file, "one\ntwo\n");
    write(missing, "x");
    EXPECT_EQ(FileStat::get(file)->size, 4u);
    EXPECT_FALSE(FileStat::get(missing)) << "a missing file stays missing for the memo";
    std::thread other([&] { EXPECT_EQ(FileStat::get(file)->size, 8u) << "other threads look"; });
    other.join();
    {
      FileStat::Memo inner;
      EXPECT_EQ(FileStat::get(file)->size, 8u) << "an inner memo looks afresh";
    }
    EXPECT_EQ(FileStat::get(file)->size, 4u) << "the outer memo is back";
  }
  EXPECT_EQ(FileStat::get(file)->size, 8u);
  EXPECT_TRUE(FileStat::get(missing));
}

TEST(FileStat, AFileInAnOpenFolderIsSeenAsItsPathIsAndRememberedOnlyWhenToldTo) {
  core_test::ScratchFolder dir;
  const std::string file = (dir.path() / "t.jsonl").string();
  write(file, "one\n");
  const int folder = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  EXPECT_EQ(FileStat::getIn(folder, "t.jsonl", file), FileStat::get(file));
  EXPECT_EQ(FileStat::getIn(-1, "t.jsonl", file), FileStat::get(file)) << "no folder: the path";
  EXPECT_FALSE(FileStat::getIn(folder, "gone.jsonl", (dir.path() / "gone.jsonl").string()));
  {
    FileStat::Memo memo;
    const auto first = FileStat::getIn(folder, "t.jsonl", file);
    ASSERT_EQ(first->size, 4u);
    write(file, "one\ntwo\n");
    EXPECT_EQ(FileStat::getIn(folder, "t.jsonl", file)->size, 8u) << "examined on every call";
    EXPECT_EQ(FileStat::get(file)->size, 8u) << "the memo was not told";
    EXPECT_EQ(FileStat::remember(file, first)->size, 8u) << "the memo's answer wins";
  }
  ::close(folder);
}

// A poll's memo holds an answer for every transcript: thousands of paths, some of which share
// all but their last characters, each answered as first remembered, whatever came after, and
// as well under a path it copied as under one it only views (a listing's, kept in place).
TEST(FileStat, AMemoOfManyPathsAnswersEachAsFirstRemembered) {
  const auto pathOf = [](int i) {
    return "/home/u/.claude/projects/-home-u-project/" + std::to_string(i) + ".jsonl";
  };
  const auto answerOf = [](int i) {
    return i % 7 == 0 ? std::nullopt
                      : std::optional<FileStat>(
                            FileStat{static_cast<std::uint64_t>(i), Date{1.0 * i}, false});
  };
  constexpr int kPaths = 5000;
  std::vector<std::string> kept;
  for (int i = 0; i < kPaths; i += 2) kept.push_back(pathOf(i));
  FileStat::Memo memo;
  FileStat::expect(100);  // fewer than will come: the memo grows as it goes
  for (int i = 0; i < kPaths; ++i) {
    const auto answer = i % 2 == 0 ? FileStat::rememberKept(kept[i / 2], answerOf(i))
                                   : FileStat::remember(pathOf(i), answerOf(i));
    EXPECT_EQ(answer, answerOf(i));
  }
  for (int i = 0; i < kPaths; ++i) {
    EXPECT_EQ(FileStat::remember(pathOf(i), answerOf(i + 1)), answerOf(i))
        << "the first answer wins";
    EXPECT_EQ(FileStat::get(pathOf(i)), answerOf(i)) << i;
  }
  EXPECT_FALSE(FileStat::get(pathOf(kPaths))) << "a path not remembered is looked at: not there";
  {
    FileStat::Memo inner;
    EXPECT_FALSE(FileStat::get(pathOf(1))) << "an inner memo starts empty";
  }
  EXPECT_EQ(FileStat::get(pathOf(1)), answerOf(1));
}

// Answers remembered many at once, under paths hashed elsewhere, are kept as if remembered one
// by one: an answer the memo held already wins and is given back in place of the one found.
// Without a memo the answers found stay as they are.
TEST(FileStat, ManyAnswersRememberedAtOnceAreKeptAsOneByOne) {
  std::vector<std::string> paths;
  std::vector<std::size_t> hashes;
  for (int i = 0; i < 3000; ++i) {
    paths.push_back("/home/u/.claude/projects/-home-u-p" + std::to_string(i % 9) + "/" +
                    std::to_string(i) + ".jsonl");
    hashes.push_back(FileStat::Memo::hashOf(paths.back()));
  }
  const auto answerOf = [](std::size_t i) {
    return i % 7 == 0 ? std::nullopt
                      : std::optional<FileStat>(
                            FileStat{static_cast<std::uint64_t>(i), Date{1.0 * i}, false});
  };
  const auto pathOf = [&](std::size_t at) -> std::string_view { return paths[at]; };
  std::vector<std::optional<FileStat>> answers;
  for (std::size_t i = 0; i < paths.size(); ++i) answers.push_back(answerOf(i));
  // The scanner finds a transcript in its cache and in the memo under one hash.
  EXPECT_EQ(hashes.front(), TextTable<int>::hashOf(paths.front()));
  const auto found = answers;
  FileStat::rememberAllKept(answers, hashes, pathOf);
  EXPECT_EQ(answers, found) << "no memo";
  FileStat::Memo memo;
  for (std::size_t i = 0; i < paths.size(); i += 5)
    (void)FileStat::remember(paths[i], answerOf(i + 1));
  FileStat::rememberAllKept(answers, hashes, pathOf);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const auto expected = i % 5 == 0 ? answerOf(i + 1) : answerOf(i);
    EXPECT_EQ(answers[i], expected) << i;
    EXPECT_EQ(FileStat::get(paths[i]), expected) << i;
  }
}

// Other threads read what a memo holds while its thread waits for them, and keep nothing.
TEST(FileStat, AMemoTellsWhatItHoldsToOtherThreadsWithoutKeepingMore) {
  core_test::ScratchFolder dir;
  const std::string file = (dir.path() / "t.jsonl").string();
  const std::string missing = (dir.path() / "gone.jsonl").string();
  const std::string unasked = (dir.path() / "u.jsonl").string();
  write(file, "one\n");
  write(unasked, "u");
  EXPECT_EQ(FileStat::memo(), nullptr);
  FileStat::Memo memo;
  ASSERT_EQ(FileStat::memo(), &memo);
  (void)FileStat::get(file);
  (void)FileStat::get(missing);
  write(file, "one\ntwo\n");
  std::thread other([&] {
    const std::size_t hashes[] = {FileStat::Memo::hashOf(file), FileStat::Memo::hashOf(missing),
                                  FileStat::Memo::hashOf(unasked)};
    memo.fetchAhead(hashes);
    const auto kept = memo.known(file, hashes[0]);
    ASSERT_TRUE(kept && *kept);
    EXPECT_EQ((*kept)->size, 4u) << "the answer kept, not the file now";
    const auto gone = memo.known(missing, hashes[1]);
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone) << "kept as missing";
    EXPECT_FALSE(memo.known(unasked, hashes[2])) << "never asked";
    EXPECT_EQ(FileStat::memo(), nullptr) << "the memo is its own thread's";
  });
  other.join();
  EXPECT_FALSE(memo.known(unasked, FileStat::Memo::hashOf(unasked))) << "nothing was kept";
}

}  // namespace
}  // namespace nimbrel::file_stat_test
