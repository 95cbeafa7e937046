/*
 * Checks how subagent transcripts are found, described and paged from the folder beside a chat's
 * main transcript. The tests build such folders with fixed modification times, because the order
 * of the list and the time of the last write both come from those and not from the order of
 * creation. Listing, lookup and last write must agree on which names count as a subagent. Labels
 * and pages are tested on their own, from tables of inputs and expected results.
 */
#include "NimbrelCore/Transcripts/Subagents.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "Platform/FilesTestSupport.hpp"

namespace nimbrel::subagents_test {
namespace {

namespace fs = std::filesystem;
using files_test::putFile;
using files_test::ScratchFolder;

// Cuts the time to whole seconds and sets the access time to the same value. The assertion leaves
// only this helper, so a test goes on after a failure here.
void setMtime(const fs::path& file, double seconds) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// A chat's main transcript and its subagents folder.
struct Chat {
  // Declared first because both paths below are built from it. The folder's parent has the
  // transcript's name without its extension.
  ScratchFolder scratch;
  fs::path transcript = scratch / "proj/11111111-2222-3333-4444-555555555555.jsonl";
  fs::path folder = scratch / "proj/11111111-2222-3333-4444-555555555555/subagents";

  Chat() { fs::create_directories(folder); }
  fs::path agent(const std::string& id, double mtime, const std::string& meta = "") {
    const fs::path file = folder / ("agent-" + id + ".jsonl");
    putFile(file, "");
    // Set after the file is written, as writing would move the time to now.
    setMtime(file, mtime);
    if (!meta.empty()) putFile(folder / ("agent-" + id + ".meta.json"), meta);
    return file;
  }
};

TEST(Subagents, FolderBesideTheTranscript) {
  EXPECT_EQ(Subagents::dir("/p/proj/abc.jsonl"), fs::path("/p/proj/abc/subagents"));
}

// A chat that never started a subagent has no folder; that is an ordinary empty answer from all
// three functions, not an error.
TEST(Subagents, NoFolderMeansNothing) {
  ScratchFolder scratch;
  const fs::path transcript = scratch / "proj/abc.jsonl";
  EXPECT_TRUE(Subagents::list(transcript).empty());
  EXPECT_FALSE(Subagents::find(transcript, "x"));
  EXPECT_FALSE(Subagents::lastWrite(transcript, Date::distantPast()));
}

TEST(Subagents, ListReadsMetadataOldestFirst) {
  Chat chat;
  chat.agent("late", 1700000300,
             R"({"toolUseId":"toolu_1","description":"Look","agentType":"Explore",)"
             R"("requestNonInteractive":true,"finished":true,"other":1})");
  // Each value has the wrong type: text for a flag, a number for an id, and null. They read as
  // unset, and the subagent stays in the list.
  chat.agent("early", 1700000000, R"({"finished":"true","toolUseId":7,"description":null})");
  chat.agent("bare", 1700000100);
  chat.agent("broken", 1700000200, "{not json");
  chat.agent("array", 1700000250, "[1]");
  putFile(chat.folder / "notes.jsonl", "");
  putFile(chat.folder / "agent-x.txt", "");
  // A meta file without a transcript makes no entry; the transcripts decide what is listed.
  putFile(chat.folder / "agent-y.meta.json", R"({"toolUseId":"t"})");

  const auto all = Subagents::list(chat.transcript);
  std::vector<std::string> ids;
  for (const auto& meta : all) ids.push_back(meta.id);
  // By modification time the offsets from 1700000000 are 0, 100, 200, 250 and 300 s, though late
  // was created first.
  EXPECT_EQ(ids, (std::vector<std::string>{"early", "bare", "broken", "array", "late"}));

  Subagents::Meta late{
      "late",          "toolu_1", "Look", "Explore", true, true, chat.folder / "agent-late.jsonl",
      Date{1700000300}};
  EXPECT_EQ(all.back(), late);
  EXPECT_EQ(late.label(), "Explore: Look");
  // Stops before the last entry, which is the one with good metadata. Writing i + 1 < size also
  // keeps an empty list from wrapping below zero.
  for (std::size_t i = 0; i + 1 < all.size(); ++i) {
    SCOPED_TRACE(all[i].id);
    EXPECT_FALSE(all[i].toolUseId || all[i].description || all[i].type);
    EXPECT_FALSE(all[i].nonInteractive || all[i].finished);
  }
}

TEST(Subagents, FindByIdBeforeToolUse) {
  Chat chat;
  chat.agent("a1", 1700000000, R"({"toolUseId":"b2"})");
  chat.agent("b2", 1700000100, R"({"toolUseId":"toolu_9"})");
  // b2 is the id of one subagent and the tool call of the older a1. The id wins, even though a1
  // comes first in the list.
  EXPECT_EQ(Subagents::find(chat.transcript, "b2")->id, "b2");
  EXPECT_EQ(Subagents::find(chat.transcript, "toolu_9")->id, "b2");
  EXPECT_FALSE(Subagents::find(chat.transcript, "zzz"));
}

TEST(Subagents, LastWriteCountsFilesAtOrAfterSince) {
  Chat chat;
  chat.agent("a", 1700000000);
  chat.agent("b", 1700000600);
  // Names that are no subagent's, as the list sees them.
  for (const char* other : {"other.jsonl", "agent-a.b.jsonl", "agent- x.jsonl"}) {
    putFile(chat.folder / other, "");
    // Later than both real subagents, so a single one of these names being counted would show up
    // in the results below.
    setMtime(chat.folder / other, 1800000000);
  }
  EXPECT_EQ(Subagents::list(chat.transcript).size(), 2u);
  struct Case {
    double since;
    std::optional<Date> last;
  } cases[] = {
      {1600000000, Date{1700000600}},
      {1700000600, Date{1700000600}},
      {1700000601, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Subagents::lastWrite(chat.transcript, Date{c.since}), c.last) << c.since;
  }
}

// The type is put before the description unless it is general-purpose, which is never shown. Empty
// texts count as missing. A description gives its first line that is not empty, cut after 60
// characters with an ellipsis.
TEST(Subagents, Labels) {
  const std::string longLine(61, 'd');
  struct Case {
    std::optional<std::string> description;
    std::optional<std::string> type;
    std::string label;
  } cases[] = {
      {"Fix it", "general-purpose", "Fix it"},
      {"Fix it", std::nullopt, "Fix it"},
      {std::nullopt, "Explore", "Explore"},
      {"", "Explore", "Explore"},
      {"Fix it", "Explore", "Explore: Fix it"},
      {std::nullopt, std::nullopt, "sub-agent"},
      {"", "", "sub-agent"},
      {std::nullopt, "general-purpose", "sub-agent"},
      {longLine, std::nullopt, std::string(60, 'd') + "…"},
      {"\n\nsecond line\nthird", std::nullopt, "second line"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Subagents::label(c.description, c.type), c.label)
        << c.description.value_or("-") << " / " << c.type.value_or("-");
  }
}

// A cursor is the index of the line just after the page. Without one the page ends at 120, so a
// limit of 50 gives 70 to 119 and the cursor "70", then 20 to 69 and "20", then 0 to 19 and no
// cursor.
TEST(Subagents, PagesCountBackFromTheEnd) {
  ScratchFolder scratch;
  const fs::path file = scratch / "agent-a.jsonl";
  std::string bytes;
  for (int i = 0; i < 120; ++i) {
    nlohmann::json line = {{"type", "user"},
                           {"isSidechain", true},
                           {"uuid", "m" + std::to_string(i)},
                           {"timestamp", "2025-03-01T10:00:00Z"},
                           {"message", {{"content", "message " + std::to_string(i)}}}};
    bytes += line.dump();
    if (i != 119) bytes += "\n";  // the last line has no line feed and still counts
  }
  putFile(file, bytes);

  // Cursors that are no number or lie past the end, such as "7 0" or "999", give the last page. A
  // limit below one counts as one, so "5" with 0 gives message 4 alone. A negative cursor leaves
  // nothing before it, so its page is empty.
  struct Case {
    std::optional<std::string> cursor;
    std::int64_t limit;
    int first;
    int count;
    std::optional<std::string> next;
  } cases[] = {
      {std::nullopt, 50, 70, 50, "70"},
      {"70", 50, 20, 50, "20"},
      {"20", 50, 0, 20, std::nullopt},
      {"+20", 50, 0, 20, std::nullopt},
      {"", 50, 70, 50, "70"},
      {"abc", 50, 70, 50, "70"},
      {"7 0", 50, 70, 50, "70"},
      {"999", 50, 70, 50, "70"},
      {"99999999999999999999", 50, 70, 50, "70"},
      {"5", 0, 4, 1, "4"},
      {"5", -3, 4, 1, "4"},
      {"-5", 50, 0, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cursor.value_or("(none)") + " limit " + std::to_string(c.limit));
    const auto page = Subagents::page(file, c.cursor, c.limit);
    // Must stop the test on a mismatch, as front and back below need a page that is not empty.
    ASSERT_EQ(page.messages.size(), static_cast<std::size_t>(c.count));
    if (c.count > 0) {
      EXPECT_EQ(page.messages.front().id, "m" + std::to_string(c.first));
      EXPECT_EQ(page.messages.back().text, "message " + std::to_string(c.first + c.count - 1));
    }
    EXPECT_EQ(page.cursor, c.next);
    EXPECT_FALSE(page.before);
  }
  EXPECT_TRUE(Subagents::page(scratch / "missing.jsonl", std::nullopt, 10).messages.empty());
}

}  // namespace
}  // namespace nimbrel::subagents_test
