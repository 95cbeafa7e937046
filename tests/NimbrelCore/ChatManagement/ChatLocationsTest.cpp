/*
 * Exercises how SessionMover reads the chat folders of desktop profiles and picks the places a
 * chat can move to. The fixture builds profile/claude-code-sessions/account/organisation trees in
 * a scratch folder. The tests write records and archive indexes there and compare what the listing
 * and index functions return. Two tests need no tree: one filters a list of locations made in
 * memory, the other checks the time stamp format.
 */
#include "NimbrelCore/ChatManagement/ChatLocations.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "MoveTestSupport.hpp"
#include "NimbrelCore/CoreTestSupport.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel::chat_locations_test {
namespace {

using namespace move_test;
namespace fs = std::filesystem;

class ChatLocationsTree : public ::testing::Test {
 protected:
  fs::path orgFolder(const std::string& profile, const std::string& account,
                     const std::string& org) {
    return scratch_.path() / profile / "claude-code-sessions" / account / org;
  }
  // The id doubles as the name of the data folder, so orgFolder must be given the same id for a
  // profile to find its files.
  Profile profile(const std::string& id, const std::string& name) {
    return desktopProfile(id, name, scratch_.path() / id);
  }
  ScratchFolder scratch_;
};

TEST_F(ChatLocationsTree, ListsEveryOrganisationFolderInOrderWithLabelsAndCounts) {
  const std::string orgA = "0123456789abcdef";
  // Two of these four files count as chats. The .bak ending rules out the third and the missing
  // local_ prefix the fourth, which gives the chatCount of 2 below.
  writeFile(orgFolder("work", "acct-b", orgA) / "local_1.json", "{}");
  writeFile(orgFolder("work", "acct-b", orgA) / "local_2.json", "{}");
  writeFile(orgFolder("work", "acct-b", orgA) / "local_3.json.bak", "{}");
  writeFile(orgFolder("work", "acct-b", orgA) / "notes.json", "{}");
  // An organisation folder with no chat in it is still a location, with a count of 0.
  writeFile(orgFolder("work", "acct-a", "zz") / "archived-sessions.idx", R"({"archived":[]})");
  // Neither a hidden organisation folder, a plain file beside the organisation folders nor a
  // hidden account folder may show up as a location.
  writeFile(orgFolder("work", "acct-a", ".hidden") / "local_9.json", "{}");
  writeFile(scratch_.path() / "work/claude-code-sessions/acct-a/plain-file", "x");
  writeFile(scratch_.path() / "work/claude-code-sessions/.dot/org/local_1.json", "{}");
  writeFile(orgFolder("default", "acct", "short") / "local_1.json", "{}");
  fs::create_directories(scratch_.path() / "empty");

  Config config;
  config.orgNames[orgA] = "Acme Research";
  const auto found = SessionMover::locations(
      {profile("work", "Work"), profile("empty", "Empty"), profile("default", "Claude")}, config);
  // Profiles keep the order they were passed in, so "work" comes before "default". Within a
  // profile the folders are sorted: acct-a precedes acct-b although it was written later. The
  // empty profile adds nothing.
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].id(), "work/acct-a/zz");
  EXPECT_EQ(found[0].label, "Work \u00B7 zz");
  EXPECT_EQ(found[0].chatCount, 0);
  EXPECT_EQ(found[1].id(), "work/acct-b/" + orgA);
  EXPECT_EQ(found[1].label, "Work \u00B7 Acme Research");
  EXPECT_EQ(found[1].chatCount, 2);
  EXPECT_EQ(found[2].label, "Claude \u00B7 short");
  // With no configured name the label falls back to the first eight characters of the folder name:
  // 0123456789abcdef becomes 01234567.
  config.orgNames.clear();
  EXPECT_EQ(SessionMover::locations({profile("work", "Work")}, config)[1].label,
            "Work \u00B7 01234567");
  EXPECT_TRUE(SessionMover::locations({}, config).empty());
}

TEST_F(ChatLocationsTree, AListThatCannotBeEncodedIsNeverWritten) {
  const fs::path folder = orgFolder("work", "acct", "org");
  fs::create_directories(folder);
  // NaN has no JSON form, so encoding fails. The write must then report false and leave the folder
  // without even a partial file.
  const json::Value odd(json::Node{{"v", std::numeric_limits<double>::quiet_NaN()}});
  EXPECT_FALSE(SessionMover::archivedBytes({"local_a"}, odd));
  EXPECT_FALSE(SessionMover::writeArchived({"local_a"}, folder, odd));
  EXPECT_TRUE(files_test::namesIn(folder).empty());
}

TEST_F(ChatLocationsTree, ALabelCutsAnUnnamedOrganisationAtEightCharacters) {
  // Each "é" here is an "e" and a combining accent: two code points, three bytes.
  const std::string org = "\u00E9t\u00E9e\u0301e\u0301\u00FCn\u00EFq\u00FC\u00EB";
  writeFile(orgFolder("work", "acct", org) / "local_1.json", "{}");
  const auto found = SessionMover::locations({profile("work", "Work")}, Config{});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].label, "Work \u00B7 \u00E9t\u00E9e\u0301e\u0301\u00FCn\u00EF");
}

TEST(ChatDestinations, NeverOfferTheChatsOwnPlaceOrTheDefaultProfile) {
  auto at = [](std::string profile, std::string account, std::string org) {
    return ChatLocation(profile, account, org, profile, profile, 0);
  };
  const std::vector<ChatLocation> all = {at("default", "a", "o"), at("work", "a", "o"),
                                         at("work", "a", "p"), at("home", "b", "o")};
  auto ids = [](const std::vector<ChatLocation>& list) {
    std::vector<std::string> out;
    for (const auto& location : list) out.push_back(location.id());
    return out;
  };
  // A chat in the default profile is offered the three other places. One in work/a/o loses its own
  // place as well as default/a/o, but may still go to another organisation of its own profile.
  EXPECT_EQ(ids(SessionMover::destinations(all[0], all)),
            (std::vector<std::string>{"work/a/o", "work/a/p", "home/b/o"}));
  EXPECT_EQ(ids(SessionMover::destinations(all[1], all)),
            (std::vector<std::string>{"work/a/p", "home/b/o"}));
}

TEST_F(ChatLocationsTree, ListsChatsNewestFirstWithFallbacksAndBothArchiveMarks) {
  const fs::path folder = orgFolder("work", "acct", "org");
  // An empty title falls back to the last part of cwd, "proj". Times are in milliseconds, so 1000
  // is read as 1.0 second.
  writeFile(folder / "local_a.json",
            R"({"sessionId":"local_a","title":"","cwd":"/Users/a/proj","lastActivityAt":1000})");
  // A time that isn't a number counts as the distant past, which puts this chat last.
  writeFile(folder / "local_b.json",
            R"({"sessionId":"local_b","title":"B","cwd":"/x","lastActivityAt":"yesterday"})");
  writeFile(
      folder / "local_c.json",
      R"({"sessionId":"local_c","title":"C","cliSessionId":"cli-c","lastActivityAt":5000,"isArchived":false})");
  // Either archive mark is enough. This chat has it in its record, while local_c says false there
  // but is listed in the folder's index.
  writeFile(folder / "local_d.json",
            R"({"sessionId":"local_d","title":"D","lastActivityAt":3000,"isArchived":true})");
  // A record without a sessionId and a file that isn't JSON are skipped without spoiling the rest:
  // six files give four chats.
  writeFile(folder / "local_e.json", R"({"title":"no id"})");
  writeFile(folder / "local_f.json", "not json");
  writeFile(folder / "archived-sessions.idx", R"({"v":1,"archived":["local_c"]})");

  const Profile work = profile("work", "Work");
  const auto chats = SessionMover::listChats(locationOf(work, "acct", "org"), work);
  ASSERT_EQ(chats.size(), 4u);
  EXPECT_EQ(chats[0].id, "local_c");
  EXPECT_EQ(chats[0].cliSessionId, std::optional<std::string>("cli-c"));
  EXPECT_TRUE(chats[0].isArchived);
  EXPECT_EQ(chats[1].id, "local_d");
  EXPECT_TRUE(chats[1].isArchived);
  EXPECT_EQ(chats[2].title, "proj");
  EXPECT_DOUBLE_EQ(chats[2].lastActivityAt.seconds, 1.0);
  EXPECT_FALSE(chats[2].isArchived);
  EXPECT_EQ(chats[3].id, "local_b");
  EXPECT_EQ(chats[3].lastActivityAt, Date::distantPast());
}

TEST_F(ChatLocationsTree, StrictIndexReaderAndWriterKeepOtherKeys) {
  const fs::path folder = orgFolder("work", "acct", "org");
  fs::create_directories(folder);
  // A missing index gives neither an object nor an error, so a folder without one is told apart
  // from a folder whose index can't be read.
  auto index = SessionMover::loadIndex(folder, "Work · org");
  EXPECT_FALSE(index.object || index.error);

  // An index is usable when it is an object whose "archived" is a list of strings. The list may be
  // empty but not absent, as {"v":1} shows.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"{}", false},
      {"[]", false},
      {"garbage", false},
      {R"({"v":1})", false},
      {R"({"archived":[1]})", false},
      {R"({"archived":[]})", true},
      {R"({"keep":"me","archived":["local_x"]})", true},
  };
  for (const auto& [content, usable] : cases) {
    putFile(folder / "archived-sessions.idx", content);
    auto loaded = SessionMover::loadIndex(folder, "Work · org");
    EXPECT_EQ(loaded.object.has_value(), usable) << content;
    if (!usable) {
      ASSERT_TRUE(loaded.error) << content;
      EXPECT_EQ(loaded.error->description, "archived list in Work · org is unreadable");
    }
  }
  // The last case of the table is still on disk, so this object holds "keep" and local_x. Writing
  // replaces the list instead of adding to it, and carries "keep" over.
  auto kept = SessionMover::loadIndex(folder, "x");
  ASSERT_TRUE(SessionMover::writeArchived({"local_y"}, folder, kept.object));
  EXPECT_EQ(contentOf(folder / "archived-sessions.idx"), R"({"archived":["local_y"],"keep":"me"})");
  // Without an object the index starts afresh: "keep" is gone although the file on disk had it,
  // and "v":1 is put in.
  ASSERT_TRUE(SessionMover::writeArchived({"local_z"}, folder, std::nullopt));
  EXPECT_EQ(contentOf(folder / "archived-sessions.idx"), R"({"archived":["local_z"],"v":1})");
  EXPECT_EQ(SessionMover::readArchived(folder), std::vector<std::string>{"local_z"});
}

TEST(ChatLocationsStamp, UsesLocalTimeWithTwoDigitFields) {
  // Stamps are in local time, so the strings below hold only with the zone set to UTC.
  core_test::UtcZone utc;
  EXPECT_EQ(SessionMover::stamp(Date{1704067201}), "20240101-000001");
  // The fraction is dropped, not rounded: 09.9 seconds is written as 09.
  EXPECT_EQ(SessionMover::stamp(Date{1717243509.9}), "20240601-120509");
}

}  // namespace
}  // namespace nimbrel::chat_locations_test
