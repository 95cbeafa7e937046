#include <gtest/gtest.h>

#include "NimbrelCore/CoreTestSupport.hpp"
#include "NimbrelCore/TerminalSessions/TerminalSessionIndex.hpp"
#include "NimbrelCore/TerminalSessions/TranscriptMetaLines.hpp"

namespace nimbrel::transcript_meta_reader_test {
namespace {

using namespace core_test;
namespace fs = std::filesystem;

constexpr size_t kHead = 65536;
constexpr size_t kTail = 262144;

// The summary a whole read gives, handed every line of `text` as a scan reads them.
TranscriptMeta metaOfLines(const std::string& text, size_t size) {
  TranscriptMetaLines lines(size);
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.line(at, std::string_view(text).substr(at, end + 1 - at));
  }
  return lines.finish();
}

// What readMeta gives for the file holding `text`, measured at `size` bytes; a whole read of the
// file must give the same.
TranscriptMeta readText(const std::string& text, std::optional<size_t> size = std::nullopt) {
  ScratchFolder scratch;
  putFile(scratch / "t.jsonl", text);
  auto meta = TerminalSessionIndex::readMeta(scratch / "t.jsonl", size.value_or(text.size()));
  EXPECT_EQ(metaOfLines(text, size.value_or(text.size())), meta) << "read whole";
  return meta;
}

std::string userLine(const std::string& text, const std::string& more = "") {
  return R"({"type":"user","message":{"role":"user","content":")" + text + "\"}" + more + "}\n";
}

// A line that contributes nothing, padded to exactly `bytes` bytes with its line feed.
std::string filler(size_t bytes) {
  std::string line = R"({"type":"assistant","pad":")";
  line += std::string(bytes - line.size() - 3, 'x');
  return line + "\"}\n";
}

TEST(TranscriptMetaReader, ReadsFactsOfTheHead) {
  const auto meta = readText(
      R"({"type":"queue-operation","entrypoint":"cli","cwd":""})"
      "\n"
      R"({"type":"user","isMeta":true,"cwd":"/w/proj","message":{"content":"caveat"}})"
      "\n" +
      userLine("<command-name>/clear</command-name>") + userLine("  \\n Fix the build \\n ") +
      userLine("Second prompt") + R"({"type":"summary","summary":"Build fixes"})" + "\n");
  EXPECT_EQ(meta.entrypoint, "cli");
  EXPECT_EQ(meta.cwd, "/w/proj");
  EXPECT_EQ(meta.firstPrompt, "Fix the build");
  EXPECT_EQ(meta.title, "Build fixes");
  EXPECT_FALSE(meta.customTitle);
  EXPECT_TRUE(meta.hasUser);
}

TEST(TranscriptMetaReader, PromptTextRules) {
  struct Case {
    std::string content;
    std::optional<std::string> prompt;
  };
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"([{"type":"image"},{"type":"text","text":" first "},{"type":"text","text":"second"}])",
       "first"},
      {R"([{"type":"text","text":"hi"},{"type":"tool_result","content":"ok"}])", std::nullopt},
      {R"([{"type":"text","text":5}])", std::nullopt},
      {R"([{"type":"text","text":"hi"}, "loose"])", std::nullopt},
      {R"([])", std::nullopt},
      {R"(" \n\t<local-command-stdout>")", std::nullopt},
      {R"(" \u2028\u00a0")", std::nullopt},
      {R"("\tindented\u0085")", "indented"},
      {R"(42)", std::nullopt},
      // Kept as its title shows it: the first line, cut to the title's length.
      {R"("  Fix the parser\nthen the tests")", "Fix the parser"},
      {"\"" + std::string(100, 'x') + "\"", std::string(79, 'x') + "\u2026"},
  };
  for (const auto& c : cases) {
    const auto meta = readText(R"({"type":"user","message":{"content":)" + c.content + "}}\n");
    EXPECT_EQ(meta.firstPrompt, c.prompt) << c.content;
    EXPECT_TRUE(meta.hasUser) << c.content;
  }
  const auto noMessage = readText(R"({"type":"user","message":"text"})"
                                  "\n");
  EXPECT_TRUE(noMessage.hasUser);
  EXPECT_FALSE(noMessage.firstPrompt);
}

TEST(TranscriptMetaReader, AToolResultLineCountsAsUserAndALaterLineGivesThePrompt) {
  const auto meta =
      readText(R"({"type":"user","message":{"content":[{"type":"tool_result","content":"x"}]}})"
               "\n" +
               userLine("Real prompt"));
  EXPECT_TRUE(meta.hasUser);
  EXPECT_EQ(meta.firstPrompt, "Real prompt");
}

TEST(TranscriptMetaReader, TitleRecords) {
  struct Case {
    std::string lines;
    std::optional<std::string> title, custom;
  };
  const Case cases[] = {
      {R"({"type":"custom-title","customTitle":"Mine"})"
       "\n"
       R"({"type":"summary","summary":"Sum"})"
       "\n",
       "Mine", "Mine"},
      {R"({"type":"summary","summary":"Sum"})"
       "\n"
       R"({"type":"custom-title","customTitle":"Mine"})"
       "\n",
       "Mine", "Mine"},
      {R"({"type":"ai-title","aiTitle":"AI","title":"Plain"})"
       "\n",
       "AI", std::nullopt},
      {R"({"type":"ai-title","title":"Plain"})"
       "\n",
       "Plain", std::nullopt},
      {R"({"type":"ai-title","aiTitle":7,"title":"Plain"})"
       "\n",
       std::nullopt, std::nullopt},
      {R"({"type":"agent-name","agentName":"Agent"})"
       "\n"
       R"({"type":"ai-title","aiTitle":""})"
       "\n",
       "Agent", std::nullopt},
      {R"({"type":"custom-title","customTitle":"One"})"
       "\n"
       R"({"type":"custom-title","customTitle":"Two"})"
       "\n",
       "Two", "Two"},
      {R"({"type":"custom-title","customTitle":"No line feed"})", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto meta = readText(c.lines);
    EXPECT_EQ(meta.title, c.title) << c.lines;
    EXPECT_EQ(meta.customTitle, c.custom) << c.lines;
    EXPECT_FALSE(meta.hasUser);
  }
}

TEST(TranscriptMetaReader, EmptyOrMissingFilesGiveTheEmptySummary) {
  EXPECT_EQ(readText(""), TranscriptMeta{});
  EXPECT_EQ(readText("not json\n[1,2]\n\n"), TranscriptMeta{});
  ScratchFolder scratch;
  EXPECT_EQ(TerminalSessionIndex::readMeta(scratch / "missing.jsonl", 100), TranscriptMeta{});
  ASSERT_EQ(::mkfifo((scratch / "fifo.jsonl").c_str(), 0600), 0);
  EXPECT_EQ(TerminalSessionIndex::readMeta(scratch / "fifo.jsonl", 100), TranscriptMeta{});
}

TEST(TranscriptMetaReader, SidechainLinesCountAsUserOnlyInTheTail) {
  const std::string sidechain = userLine("from a side chain", R"(,"isSidechain":true)");
  EXPECT_FALSE(readText(sidechain).hasUser);
  // 1,000,000 bytes: the side-chain line is in the tail.
  std::string text = filler(kHead) + filler(1000000 - kHead - 2 * sidechain.size());
  text += sidechain + sidechain;
  ASSERT_EQ(text.size(), 1000000u);
  const auto meta = readText(text);
  EXPECT_TRUE(meta.hasUser);
  EXPECT_FALSE(meta.firstPrompt) << "the tail never gives a prompt";
}

TEST(TranscriptMetaReader, AMediumFileLosesOnlyTheLineAcrossTheHeadsEnd) {
  // 100,000 bytes: the head ends inside a title line, which neither part can read; the tail
  // starts right after the head, so its first line (the rest of that title line) is kept but
  // is no JSON, and the next title line is read.
  const std::string lost = R"({"type":"custom-title","customTitle":"Lost"})"
                           "\n";
  const std::string kept = R"({"type":"summary","summary":"Kept"})"
                           "\n";
  std::string text = filler(kHead - 10) + lost + kept;
  text += filler(100000 - text.size());
  ASSERT_EQ(text.size(), 100000u);
  const auto meta = readText(text);
  EXPECT_FALSE(meta.customTitle);
  EXPECT_EQ(meta.title, "Kept");

  // When the tail's start falls exactly on a line of its own, that line is still kept.
  std::string aligned = filler(kHead) + kept;
  aligned += filler(100000 - aligned.size());
  EXPECT_EQ(readText(aligned).title, "Kept");
}

TEST(TranscriptMetaReader, ALargeFileIsReadAtItsEndsOnlyAndTheTailWins) {
  const std::string headTitle = R"({"type":"custom-title","customTitle":"Head"})"
                                "\n";
  const std::string middleTitle = R"({"type":"custom-title","customTitle":"Middle"})"
                                  "\n";
  const std::string tailTitle = R"({"type":"custom-title","customTitle":"Tail"})"
                                "\n";
  const std::string aiTitle = R"({"type":"ai-title","aiTitle":"Late AI"})"
                              "\n";
  const std::string head = R"({"entrypoint":"cli","cwd":"/w"})"
                           "\n" +
                           userLine("Go") + headTitle + headTitle;
  std::string text = head + filler(kHead - head.size());
  text += middleTitle + filler(300000 - middleTitle.size());
  // The tail starts at 737,856, inside this title line, whose rest is dropped.
  const size_t tailStart = 1000000 - kTail;
  const std::string straddling = R"({"type":"custom-title","customTitle":"Straddling"})"
                                 "\n";
  text += filler(tailStart - 20 - text.size()) + straddling;
  text += tailTitle + aiTitle;
  text += filler(1000000 - text.size());
  ASSERT_EQ(text.size(), 1000000u);

  const auto meta = readText(text);
  EXPECT_EQ(meta.customTitle, "Tail");
  EXPECT_EQ(meta.title, "Tail");
  EXPECT_EQ(meta.entrypoint, "cli");
  EXPECT_EQ(meta.cwd, "/w");
  EXPECT_EQ(meta.firstPrompt, "Go");

  // The middle is never read: without the tail's title, the head's stays.
  std::string noTail = head + filler(kHead - head.size()) + middleTitle;
  noTail += filler(1000000 - noTail.size());
  EXPECT_EQ(readText(noTail).customTitle, "Head");
}

TEST(TranscriptMetaReader, TheSizeGivenDecidesWhetherATailIsRead) {
  std::string text = filler(kHead) + R"({"type":"summary","summary":"Later"})"
                                     "\n";
  // A size measured before the file grew: only the head.
  EXPECT_FALSE(readText(text, kHead).title);
  EXPECT_EQ(readText(text).title, "Later");
}

TEST(TranscriptMetaReader, AFileThatGrewAfterItsSizeWasTakenIsReadOnToItsEndWithinALimit) {
  const std::string title = R"({"type":"summary","summary":"Grown"})"
                            "\n";
  // Measured at 300,000 bytes; since then it grew by `more`, its last line a title.
  struct Case {
    size_t more;
    bool titleSeen;
  };
  for (const Case& c : {Case{100000, true}, Case{1000000, true}, Case{3000000, false}}) {
    SCOPED_TRACE(c.more);
    std::string text = userLine("Go") + filler(300000 - userLine("Go").size());
    text += filler(c.more - title.size()) + title;
    const auto meta = readText(text, 300000);
    EXPECT_EQ(meta.title.has_value(), c.titleSeen);
    EXPECT_EQ(meta.firstPrompt, "Go");
  }
}

// Whether the tail starts right after the head, overlaps it or lies far past it, and whether
// its start cuts into a title line, falls on one, falls on an empty line before one or comes
// right after one, a read of the whole file finds what readMeta finds (readText compares them).
TEST(TranscriptMetaReader, AWholeReadFindsTheSameWhereverTheTailStarts) {
  const std::string title = R"({"type":"summary","summary":"Near the start"})"
                            "\n";
  // Ranked below a summary: the title only when the summary line is not read.
  const std::string last = R"({"type":"agent-name","agentName":"Last"})"
                           "\n";
  for (size_t size :
       {kHead + 500, kTail, kTail + 500, kTail + kHead / 2, kTail + kHead + 500, size_t{1000000}}) {
    const size_t tailStart = size > kTail ? size - kTail : kHead;
    for (const std::string before : {"", "\n"}) {
      // How far before the tail's start the empty line or the title starts.
      for (size_t ahead : {size_t{0}, size_t{1}, size_t{20}, title.size()}) {
        SCOPED_TRACE(testing::Message() << size << " " << before.size() << " " << ahead);
        std::string text = userLine("Go");
        text += filler(tailStart - ahead - text.size()) + before + title + last;
        text += filler(size - text.size());
        ASSERT_EQ(text.size(), size);
        readText(text);
      }
    }
  }
}

}  // namespace
}  // namespace nimbrel::transcript_meta_reader_test
