#include "Platform/SetAside.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "FilesTestSupport.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/Clock.hpp"

namespace nimbrel::set_aside_test {
namespace {

using files_test::contentOf;
using files_test::namesIn;
using files_test::putFile;
using files_test::ScratchFolder;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(SetAsideTest, UnreadableFileMovesToItsNameWithTheWholeSecondsAndANewFileTakesItsPlace) {
  ScratchFolder folder;
  auto file = folder / "moves.json";
  putFile(file, "{not json");

  auto aside = setAside(file, {}, 1700000000.9);
  ASSERT_TRUE(aside.ok()) << aside.error().message;
  EXPECT_EQ(*aside, folder / "moves.json.corrupt-1700000000");
  ASSERT_TRUE(writeFileAtomically(file, "{\"moves\":[]}").ok());

  EXPECT_EQ(contentOf(*aside), "{not json");
  EXPECT_EQ(contentOf(file), "{\"moves\":[]}");
}

TEST(SetAsideTest, TakenNamesAreNeverOverwrittenAndTheNextFreeNumberIsUsed) {
  ScratchFolder folder;
  auto file = folder / "chat-edits.json";
  putFile(folder / "chat-edits.json.corrupt-42", "first damaged copy");
  putFile(folder / "chat-edits.json.corrupt-42-2", "second damaged copy");
  putFile(file, "third damaged copy");

  auto aside = setAside(file, {}, 42.0);
  ASSERT_TRUE(aside.ok()) << aside.error().message;
  EXPECT_EQ(*aside, folder / "chat-edits.json.corrupt-42-3");

  EXPECT_EQ(contentOf(folder / "chat-edits.json.corrupt-42"), "first damaged copy");
  EXPECT_EQ(contentOf(folder / "chat-edits.json.corrupt-42-2"), "second damaged copy");
  EXPECT_EQ(contentOf(*aside), "third damaged copy");
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(SetAsideTest, AGivenSuffixIsUsedAsIs) {
  ScratchFolder folder;
  auto file = folder / "config.json";
  putFile(file, "damaged");
  putFile(folder / "config.json.bad", "older");

  auto aside = setAside(file, ".bad");
  ASSERT_TRUE(aside.ok());
  EXPECT_EQ(*aside, folder / "config.json.bad-2");
  EXPECT_EQ(contentOf(folder / "config.json.bad"), "older");
}

TEST(SetAsideTest, DefaultTimeIsTheCurrentTime) {
  ScratchFolder folder;
  auto file = folder / "state.json";
  putFile(file, "damaged");
  // The clock setAside reads: the coarse one behind time() can lag it across a second's turn.
  auto wholeSecondsNow = [] { return static_cast<long long>(systemClock()->now()); };
  const long long before = wholeSecondsNow();

  auto aside = setAside(file);

  ASSERT_TRUE(aside.ok());
  std::string name = aside->filename().string();
  ASSERT_EQ(name.rfind("state.json.corrupt-", 0), 0u) << name;
  long long seconds = std::stoll(name.substr(std::string("state.json.corrupt-").size()));
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, wholeSecondsNow());
}

TEST(SetAsideTest, FailuresNameTheFileAndChangeNothing) {
  ScratchFolder folder;
  putFile(folder / "present", "kept");
  struct Case {
    std::filesystem::path file;
    double now;
  };
  const Case cases[] = {
      {folder / "missing", 1.0},
      {folder / "present", std::numeric_limits<double>::quiet_NaN()},
      {folder / "present", HUGE_VAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string() + " " + std::to_string(c.now));
    auto aside = setAside(c.file, {}, c.now);
    ASSERT_FALSE(aside.ok());
    EXPECT_THAT(aside.error().message, HasSubstr(c.file.string()));
  }
  EXPECT_THAT(namesIn(folder.path()), ElementsAre("present"));
}

}  // namespace
}  // namespace nimbrel::set_aside_test
