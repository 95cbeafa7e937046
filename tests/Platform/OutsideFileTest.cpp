/*
 * Reads files from a scratch folder through OutsideFile, readOutsideFile and readWholeFile, and
 * checks both the bytes and the way a refusal is reported. The first test runs one table of cases
 * through both free functions, which report failure through errno and through an error message.
 * The other two use an opened OutsideFile to tell reads at a given offset from reads that move the
 * position.
 */
#include "Platform/OutsideFile.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "FilesTestSupport.hpp"

namespace nimbrel::outside_file_test {
namespace {

using files_test::putFile;
using files_test::ScratchFolder;

TEST(OutsideFile, OnlyARegularFileWithinTheLimitIsReadWhole) {
  ScratchFolder folder;
  putFile(folder / "record.json", "{\"a\":1}");
  // Neither of these has an end to read to: a plain open of a FIFO for reading blocks until a
  // writer comes, and /dev/zero yields bytes without end.
  ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", (folder / "zero").c_str()), 0);
  ASSERT_EQ(::symlink((folder / "fifo").c_str(), (folder / "to-fifo").c_str()), 0);

  struct Case {
    std::string name;
    std::uint64_t limit;
    std::optional<std::string> bytes;
    int error;
  };
  // record.json holds 7 bytes, so a limit of 7 still fits, while 6 gives EFBIG rather than the
  // first 6 bytes. Links are judged by what they lead to.
  const Case cases[] = {
      {"record.json", 1024, "{\"a\":1}", 0},   {"record.json", 7, "{\"a\":1}", 0},
      {"record.json", 6, std::nullopt, EFBIG}, {"fifo", 1024, std::nullopt, EINVAL},
      {"to-fifo", 1024, std::nullopt, EINVAL}, {"zero", 1024, std::nullopt, EINVAL},
      {"missing", 1024, std::nullopt, ENOENT}, {".", 1024, std::nullopt, EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " within " + std::to_string(c.limit));
    // Cleared so that a value left by the previous case cannot pass for this one's.
    errno = 0;
    const auto bytes = readOutsideFile(folder / c.name, c.limit);
    EXPECT_EQ(bytes, c.bytes);
    if (!c.bytes) {
      EXPECT_EQ(errno, c.error);
    }
    const auto whole = readWholeFile(folder / c.name, c.limit);
    EXPECT_EQ(whole.ok(), c.bytes.has_value());
    if (!whole) {
      EXPECT_NE(whole.error().message.find((folder / c.name).string()), std::string::npos);
    }
  }
}

TEST(OutsideFile, ReadingAtAPositionLeavesTheFilePositionAlone) {
  ScratchFolder folder;
  putFile(folder / "lines", "first\nsecond\n");
  auto file = OutsideFile::open(folder / "lines");
  ASSERT_TRUE(file);
  char into[6] = {};
  // "first" and its newline take 6 bytes, so offset 6 starts the second line; the file has 13, so
  // offset 13 is its end and gives 0.
  ASSERT_EQ(file->readAt(into, sizeof into, 6), 6);
  EXPECT_EQ(std::string(into, 6), "second");
  EXPECT_EQ(file->readAt(into, sizeof into, 13), 0);
  EXPECT_EQ(file->read(5), "first");
}

// Reads go on from where the last one stopped, across the pieces a read is made of.
TEST(OutsideFile, ReadsTakeUpToTheLimitFromThePosition) {
  ScratchFolder folder;
  std::string text;
  // Comes to exactly 40000 bytes: 20 + 270 + 3600 for the numbers below 1000, then 7222 numbers of
  // five bytes with their comma. The last two starting reads below thus leave one byte and none.
  for (int i = 0; text.size() < 40000; ++i) text += std::to_string(i) + ",";
  putFile(folder / "numbers", text);
  for (const std::uint64_t first : {0ull, 1ull, 16384ull, 20000ull, 39999ull, 40000ull}) {
    SCOPED_TRACE(first);
    auto file = OutsideFile::open(folder / "numbers");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->read(first), text.substr(0, first));
    EXPECT_EQ(file->read(1 << 20), text.substr(std::min<std::size_t>(first, text.size())));
    EXPECT_EQ(file->read(10), "");
  }
}

}  // namespace
}  // namespace nimbrel::outside_file_test
