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
  ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("/dev/zero", (folder / "zero").c_str()), 0);
  ASSERT_EQ(::symlink((folder / "fifo").c_str(), (folder / "to-fifo").c_str()), 0);

  struct Case {
    std::string name;
    std::uint64_t limit;
    std::optional<std::string> bytes;
    int error;
  };
  const Case cases[] = {
      {"record.json", 1024, "{\"a\":1}", 0},   {"record.json", 7, "{\"a\":1}", 0},
      {"record.json", 6, std::nullopt, EFBIG}, {"fifo", 1024, std::nullopt, EINVAL},
      {"to-fifo", 1024, std::nullopt, EINVAL}, {"zero", 1024, std::nullopt, EINVAL},
      {"missing", 1024, std::nullopt, ENOENT}, {".", 1024, std::nullopt, EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " within " + std::to_string(c.limit));
    errno = 0;
    const auto bytes = readOutsideFile(folder / c.name, c.limit);
    EXPECT_EQ(bytes, c.bytes);
    if (!c.bytes) {
      EXPECT_EQ(errno, c.error);
    }
    errno = 0;
    const auto mapped = mapOwnFile(folder / c.name, c.limit);
    EXPECT_EQ(mapped.has_value(), c.bytes.has_value());
    if (mapped && c.bytes) {
      EXPECT_EQ(mapped->text(), *c.bytes);
    } else if (!mapped) {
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
  ASSERT_EQ(file->readAt(into, sizeof into, 6), 6);
  EXPECT_EQ(std::string(into, 6), "second");
  EXPECT_EQ(file->readAt(into, sizeof into, 13), 0);
  EXPECT_EQ(file->read(5), "first");
}

// Parsers read past the text in blocks: the room after it must be there, and zero, however
// the text ends against a page.
TEST(OutsideFile, AMappedFileHasZeroRoomAfterItsText) {
  ScratchFolder folder;
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  for (const std::size_t size :
       {std::size_t{1}, page - kReadAheadRoom, page - 10, page, page + 1, 3 * page}) {
    SCOPED_TRACE(size);
    std::string text(size, 'x');
    text.front() = '{';
    text.back() = '}';
    putFile(folder / "cache.json", text);
    const auto mapped = mapOwnFile(folder / "cache.json", kOwnFileLimit);
    ASSERT_TRUE(mapped);
    ASSERT_EQ(mapped->text(), text);
    ASSERT_GE(mapped->capacity(), size + kReadAheadRoom);
    const char* room = mapped->text().data() + size;
    EXPECT_EQ(std::string(room, kReadAheadRoom), std::string(kReadAheadRoom, '\0'));
  }

  putFile(folder / "empty", "");
  const auto empty = mapOwnFile(folder / "empty", kOwnFileLimit);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->text().empty());
  EXPECT_EQ(empty->capacity(), 0u);
}

// Our caches are replaced by renaming a new file over them: a text mapped before stays as it
// was read.
TEST(OutsideFile, AMappedTextOutlivesTheFileBeingReplaced) {
  ScratchFolder folder;
  putFile(folder / "cache.json", "{\"old\":1}");
  auto mapped = mapOwnFile(folder / "cache.json", kOwnFileLimit);
  ASSERT_TRUE(mapped);
  putFile(folder / "cache.json.new", "{\"new\":2}");
  ASSERT_EQ(::rename((folder / "cache.json.new").c_str(), (folder / "cache.json").c_str()), 0);
  const MappedText moved = std::move(*mapped);
  EXPECT_EQ(moved.text(), "{\"old\":1}");
  EXPECT_TRUE(mapped->text().empty());
}

}  // namespace
}  // namespace nimbrel::outside_file_test
