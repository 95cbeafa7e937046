#include <gtest/gtest.h>

#include "NimbrelBridge/Delivery/DeliveryStoreTestSupport.hpp"
#include "NimbrelBridge/Delivery/DraftBook.hpp"
#include "Platform/Unicode.hpp"

namespace nimbrel::draft_book_test {
namespace {

using bridge::DraftBook;
using namespace delivery_store_test;
using Source = ChatDraft::Source;

class DraftBookTest : public ::testing::Test {
 protected:
  prompt_test::ShortFolder folder;
  std::filesystem::path file = folder.path() / "support/drafts.json";
  Date t{10000};
};

TEST_F(DraftBookTest, PhoneRules) {
  DraftBook book(file, t);
  EXPECT_TRUE(book.setPhone("c", "hello", t));
  EXPECT_EQ(book.draft("c"), (ChatDraft{"hello", Source::phone, t}));
  const auto written = fileText(file);
  EXPECT_FALSE(book.setPhone("c", "hello", t + 5));  // same text: nothing, not even the time
  EXPECT_EQ(book.draft("c")->at, t);
  EXPECT_TRUE(book.setPhone("c", " \n\t", t + 6));  // blank removes a phone draft
  EXPECT_EQ(book.draft("c"), std::nullopt);
  EXPECT_FALSE(book.setPhone("c", "", t + 7));

  EXPECT_TRUE(book.observeDesktop("d", "desk", t));
  EXPECT_FALSE(book.setPhone("d", "  ", t + 1));  // a blank phone leaves a desktop draft
  EXPECT_EQ(book.draft("d")->source, Source::desktop);
  EXPECT_FALSE(book.setPhone("d", "desk", t + 2));  // same text keeps the desktop draft
  EXPECT_EQ(book.draft("d")->source, Source::desktop);
  EXPECT_TRUE(book.setPhone("d", "mine", t + 3));
  EXPECT_EQ(book.draft("d"), (ChatDraft{"mine", Source::phone, t + 3}));
  (void)written;
}

TEST_F(DraftBookTest, DesktopRules) {
  DraftBook book(file, t);
  ASSERT_TRUE(book.setPhone("c", "from phone", t));
  // First look at a chat with a phone draft: desktop text already there does not win.
  EXPECT_FALSE(book.observeDesktop("c", "old desktop text", t + 1));
  EXPECT_EQ(book.draft("c")->source, Source::phone);
  // The box changed since: now it does.
  EXPECT_TRUE(book.observeDesktop("c", "new desktop text", t + 2));
  EXPECT_EQ(book.draft("c"), (ChatDraft{"new desktop text", Source::desktop, t + 2}));
  // The same box as last time changes nothing, even after the phone wrote.
  ASSERT_TRUE(book.setPhone("c", "phone again", t + 3));
  EXPECT_FALSE(book.observeDesktop("c", "new desktop text", t + 4));
  EXPECT_EQ(book.draft("c")->text, "phone again");
  // An emptied box does not remove a phone draft...
  EXPECT_FALSE(book.observeDesktop("c", "", t + 5));
  EXPECT_EQ(book.draft("c")->source, Source::phone);
  // ...but removes a desktop draft.
  EXPECT_TRUE(book.observeDesktop("c", "typed", t + 6));
  EXPECT_TRUE(book.observeDesktop("c", " ", t + 7));
  EXPECT_EQ(book.draft("c"), std::nullopt);
  // Text equal to the current draft changes nothing.
  ASSERT_TRUE(book.setPhone("e", "same", t));
  EXPECT_FALSE(book.observeDesktop("e", "x", t));
  EXPECT_FALSE(book.observeDesktop("e", "same", t + 1));
  EXPECT_EQ(book.draft("e")->source, Source::phone);
}

TEST_F(DraftBookTest, ForgettingTheDesktopMakesTheNextLookAFirstOne) {
  DraftBook book(file, t);
  EXPECT_TRUE(book.observeDesktop("a", "x", t));
  EXPECT_TRUE(book.observeDesktop("b", "y", t));
  ASSERT_TRUE(book.setPhone("a", "phone a", t + 1));
  ASSERT_TRUE(book.setPhone("b", "phone b", t + 1));
  book.forgetDesktop({"b"});
  EXPECT_FALSE(book.observeDesktop("a", "z", t + 2));  // first look again: the phone keeps it
  EXPECT_TRUE(book.observeDesktop("b", "z", t + 2));   // remembered: a change
  book.forgetDesktop({});
  EXPECT_FALSE(book.observeDesktop("a", "z", t + 3));
  EXPECT_TRUE(book.observeDesktop("b", "w", t + 3));  // no phone draft to protect
}

TEST_F(DraftBookTest, TextsAreCutToTwentyThousandCharacters) {
  DraftBook book(std::nullopt, t);
  std::string longText;
  for (int i = 0; i < 25000; ++i) longText += "\xC3\xA9";  // é, two bytes
  ASSERT_TRUE(book.setPhone("c", longText, t));
  EXPECT_EQ(unicode::characterCount(book.draft("c")->text), 20000u);
  EXPECT_EQ(book.draft("c")->text.size(), 40000u);
  std::string flags;
  for (int i = 0; i < 20001; ++i) flags += "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";  // one flag each
  ASSERT_TRUE(book.observeDesktop("d", flags, t));
  EXPECT_EQ(book.draft("d")->text.size(), 20000u * 8);
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

TEST_F(DraftBookTest, ClearAndTheFile) {
  DraftBook book(file, t);
  EXPECT_FALSE(book.clear("c"));
  EXPECT_FALSE(std::filesystem::exists(file));  // nothing changed: nothing written
  ASSERT_TRUE(book.setPhone("b/2", "x", t));
  ASSERT_TRUE(book.observeDesktop("a", "y", t + 1));
  EXPECT_EQ(
      fileText(file),
      R"({"a":{"at":10001,"source":"desktop","text":"y"},"b\/2":{"at":10000,"source":"phone","text":"x"}})");
  EXPECT_EQ(permissions(file), 0600u);
  EXPECT_TRUE(book.clear("a"));
  EXPECT_EQ(DraftBook(file, t).all(), book.all());
}

TEST_F(DraftBookTest, OldDraftsAreDroppedAtLoadOnly) {
  {
    DraftBook book(file, t);
    ASSERT_TRUE(book.setPhone("old", "x", t - DraftBook::maxAge));
    ASSERT_TRUE(book.setPhone("kept", "y", t - DraftBook::maxAge + 1));
    ASSERT_TRUE(book.setPhone("future", "z", t + 100));
  }
  const std::string before = fileText(file);
  DraftBook book(file, t);
  const auto all = book.all();
  EXPECT_EQ(all.size(), 2u);
  EXPECT_TRUE(all.contains("kept"));
  EXPECT_TRUE(all.contains("future"));
  EXPECT_EQ(fileText(file), before);  // the pruned map is written at the next change
}

TEST_F(DraftBookTest, AnUnreadableFileIsSetAsideBeforeTheFirstWrite) {
  std::filesystem::create_directories(file.parent_path());
  writeText(file, R"(["not a map"])");
  DraftBook book(file, t);
  EXPECT_TRUE(book.all().empty());
  EXPECT_FALSE(book.clear("x"));
  EXPECT_EQ(fileText(file), R"(["not a map"])");
  ASSERT_TRUE(book.setPhone("c", "x", t));
  const auto aside = otherNames(file.parent_path(), "drafts.json");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(aside[0].starts_with("drafts.json.corrupt-"));
  EXPECT_EQ(fileText(file.parent_path() / aside[0]), R"(["not a map"])");
  EXPECT_EQ(DraftBook(file, t).all().size(), 1u);
}

}  // namespace
}  // namespace nimbrel::draft_book_test
