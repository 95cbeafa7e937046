/*
 * Checks file lookups both on their own and under a memo, a scoped object that makes lookups on
 * its own thread repeat their first answer for a path. The tests change files on disk after a
 * first lookup and then compare the remembered answer with a fresh one.
 */
#include "NimbrelCore/Engine/FileStat.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include "NimbrelCore/CoreTestSupport.hpp"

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
    // The file grows from 4 to 8 bytes while the memo lives, so a size of 4 from here on can only
    // be remembered.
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

TEST(FileStat, AFileInAnOpenFolderIsSeenAsItsPathIsAndRememberedUnderIt) {
  core_test::ScratchFolder dir;
  const std::string file = (dir.path() / "t.jsonl").string();
  write(file, "one\n");
  const int folder = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  // The third argument is the full path, under which the answer counts as the same as that of a
  // plain lookup.
  EXPECT_EQ(FileStat::getIn(folder, "t.jsonl", file), FileStat::get(file));
  EXPECT_EQ(FileStat::getIn(-1, "t.jsonl", file), FileStat::get(file)) << "no folder: the path";
  EXPECT_FALSE(FileStat::getIn(folder, "gone.jsonl", (dir.path() / "gone.jsonl").string()));
  {
    FileStat::Memo memo;
    ASSERT_EQ(FileStat::getIn(folder, "t.jsonl", file)->size, 4u);
    // The lookup through the folder filled the memo, so the plain lookup below still gives 4, not
    // 8.
    write(file, "one\ntwo\n");
    EXPECT_EQ(FileStat::get(file)->size, 4u) << "the memo keeps the answer under the path";
  }
  ::close(folder);
}

}  // namespace
}  // namespace nimbrel::file_stat_test
