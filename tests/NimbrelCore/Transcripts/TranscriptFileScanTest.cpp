/*
 * Checks how one transcript file is read step by step into a ScanCache, which holds a state for
 * each file and token buckets for each chat. Each scan goes on from the stored offset, counts the
 * lines that have ended and moves the offset past them, so no line counts twice. The tests write,
 * append to, cut or rewrite a file between scans and then compare the offset, the last message id
 * and the token totals. Small chunk and cap sizes bring out the handling of lines longer than the
 * read buffer or the allowed length.
 */
#include "NimbrelCore/Transcripts/TranscriptFileScan.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "NimbrelCore/Base/FileStat.hpp"
#include "NimbrelCore/Transcripts/TranscriptTestSupport.hpp"
#include "Platform/FilesTestSupport.hpp"

namespace nimbrel::transcript_file_scan_test {
namespace {

using namespace transcript_test;
using files_test::putFile;
using files_test::ScratchFolder;
using Last = TranscriptTail::Last;

// 626400 seconds are 7 days and 6 hours.
constexpr double horizon = t0 - 626400;

void append(const std::filesystem::path& file, const std::string& bytes) {
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // the next scan looks at its size.
  std::ofstream(file, std::ios::binary | std::ios::app) << bytes;
}

std::string lines(std::initializer_list<Json> items) {
  std::string text;
  for (const auto& item : items) text += item.dump() + "\n";
  return text;
}

// A line Claude Code writes often that the scanner only probes: a progress event.
std::string progressLine(std::size_t size) {
  // The 3 stands for the closing quote, brace and line feed, so the line is exactly `size` bytes
  // long with its line feed. The size must be at least 30, the length of the fixed parts, or the
  // unsigned subtraction wraps.
  std::string text = R"({"type":"progress","data":")";
  text += std::string(size - text.size() - 3, 'p');
  return text + "\"}\n";
}

class TranscriptFileScanTest : public ::testing::Test {
 protected:
  bool scan(bool isMain = true) {
    return scanner.scanFile(cache, file, "local_chat", isMain, Date{horizon});
  }
  const FileScanState& state() const { return cache.files.at(file.string()); }
  TokenCount total() const {
    // A chat that has no buckets yet counts as zero, so tests can ask for the total before
    // anything was counted.
    const auto found = cache.buckets.find("local_chat");
    if (found == cache.buckets.end()) return {};
    return found->second.sum(Date::distantPast(), Date::distantFuture());
  }

  ScratchFolder scratch;
  std::filesystem::path file = scratch / "0f1e2d3c-aaaa-bbbb-cccc-000000000001.jsonl";
  TranscriptFileScan scanner;
  ScanCache cache;
};

TEST_F(TranscriptFileScanTest, ReadsCompleteLinesAndWaitsForTheLastOne) {
  const std::string first = lines({userPrompt(t0, "hi"), assistant(t0 + 1, "m1", usage(10, 5))});
  const std::string unfinished = assistant(t0 + 2, "m2", usage(100, 0)).dump();
  putFile(file, first + unfinished.substr(0, 40));

  ASSERT_TRUE(scan());
  // The offset stays at the start of the unfinished line, not at the end of the file, so that the
  // next scan sees that line from its first byte.
  EXPECT_EQ(state().offset, first.size());
  EXPECT_EQ(state().tail.last, Last::assistantDone);
  EXPECT_EQ(total(), (TokenCount{15, 35}));
  EXPECT_EQ(state().mtime, FileStat::get(file.string())->mtime);

  // This completes the JSON but not the line: only the line feed shows that the writer is done
  // with it. The scan still returns true, because the file grew and was read.
  append(file, unfinished.substr(40));
  ASSERT_TRUE(scan()) << "the unfinished line was re-read";
  EXPECT_EQ(state().offset, first.size()) << "still no LF";
  EXPECT_EQ(total(), (TokenCount{15, 35}));

  append(file, "\n");
  ASSERT_TRUE(scan());
  EXPECT_EQ(state().offset, first.size() + unfinished.size() + 1);
  EXPECT_EQ(total(), (TokenCount{115, 135})) << "counted once, when whole";
  EXPECT_FALSE(scan()) << "nothing appended";
}

TEST_F(TranscriptFileScanTest, LinesCutByTheReadChunkAreReadOnce) {
  // Progress lines up to just before the 4 MiB boundary, then lines that straddle it: one of
  // ordinary size and one longer than a whole chunk.
  std::string text;
  while (text.size() < TranscriptFileScan::readChunk - 5000) text += progressLine(4000);
  text += lines({assistant(t0, "cut", usage(1, 0))});
  Json huge = assistant(t0, "huge", usage(0, 1));
  huge["message"]["content"] = Json::array(
      {{{"type", "text"}, {"text", std::string(TranscriptFileScan::readChunk + 100, 'z')}}});
  text += huge.dump() + "\n";
  text += lines({assistant(t0, "after", usage(0, 0, 1, 0))});
  putFile(file, text);

  ASSERT_TRUE(scan());
  EXPECT_EQ(state().offset, text.size());
  // Three raw tokens, one from each line: input weighs 1, output 5 and cache creation 1.25,
  // together 7.25. A line lost or read twice at a chunk's edge would change the sum.
  EXPECT_EQ(total(), (TokenCount{3, 7.25}));
  EXPECT_EQ(state().lastMsgId, "after");
}

// A line longer than the cap counts nothing, whole or still without its line feed, and costs
// no buffer of its size; the lines around it count, and the offset passes it once it ends.
TEST_F(TranscriptFileScanTest, ALineLongerThanTheCapIsSkippedToItsLineFeed) {
  constexpr std::size_t chunk = 4096;
  constexpr std::size_t cap = 3 * chunk;
  Json overCap = assistant(t0, "over", usage(100, 0));
  overCap["message"]["content"] =
      Json::array({{{"type", "text"}, {"text", std::string(5 * chunk, 'z')}}});
  Json atCap = assistant(t0, "at", usage(0, 10));
  atCap["message"]["content"] = Json::array({{{"type", "text"}, {"text", std::string(1, 'z')}}});
  std::string atCapText = atCap.dump();
  // Pads the text value until the line without its line feed is exactly as long as the cap. That
  // is the longest line that still counts.
  atCapText.insert(atCapText.find("\"z\"") + 1, std::string(cap - atCapText.size(), 'z'));
  ASSERT_EQ(atCapText.size(), cap);
  const std::string before = lines({assistant(t0, "first", usage(1, 0))});
  const std::string longOne = overCap.dump() + "\n";
  const std::string after = atCapText + "\n" + lines({assistant(t0, "last", usage(2, 0))});
  TranscriptFileScan capped(systemClock(), chunk, cap);

  // 16384 bytes of the long line are already over the cap of 12288, but without a line feed its
  // end is unknown, so the offset must wait at its start.
  putFile(file, before + longOne.substr(0, 4 * chunk));
  ASSERT_TRUE(capped.scanFile(cache, file, "local_chat", true, Date{horizon}));
  EXPECT_EQ(state().offset, before.size()) << "the long line has not ended yet";
  EXPECT_EQ(total(), (TokenCount{1, 1}));

  append(file, longOne.substr(4 * chunk) + after);
  ASSERT_TRUE(capped.scanFile(cache, file, "local_chat", true, Date{horizon}));
  EXPECT_EQ(state().offset, before.size() + longOne.size() + after.size());
  // 1 from "first", 10 from "at" and 2 from "last" make 13 raw; the 10 are output and weigh 50,
  // which makes 53. The line over the cap would have added 100.
  EXPECT_EQ(total(), (TokenCount{13, 53})) << "all but the line over the cap";
  EXPECT_EQ(state().lastMsgId, "last");
}

// A line over the cap at the end of a file, still without its line feed, is passed over once:
// later reads go on where the last one stopped, so what it passed over is not read again; a
// file that has not grown since is not opened; the line counts nothing once it ends.
TEST_F(TranscriptFileScanTest, ALongLineWithoutItsLineFeedIsReadOnFromWhereTheLastReadStopped) {
  constexpr std::size_t chunk = 4096;
  TranscriptFileScan capped(systemClock(), chunk, 2 * chunk);
  auto scanCapped = [&] { return capped.scanFile(cache, file, "local_chat", true, Date{horizon}); };
  const std::string before = lines({assistant(t0, "first", usage(1, 0))});
  const std::string start = R"({"type":"progress","data":")" + std::string(3 * chunk, 'p');
  putFile(file, before + start);
  ASSERT_TRUE(scanCapped());
  EXPECT_EQ(state().offset, before.size());
  ASSERT_NE(cache.longLineOf(file.string()), nullptr);
  // The cache remembers where the long line starts and how far it has been read. The offset alone
  // could not tell the next scan which bytes to pass over.
  EXPECT_EQ(*cache.longLineOf(file.string()),
            (LongLine{before.size(), before.size() + start.size()}));
  EXPECT_FALSE(scanCapped()) << "nothing was appended past the bytes passed over";

  // A line feed and a whole line written into the bytes passed over are never seen.
  {
    // Opening for both reading and writing keeps the content, so these bytes replace some in the
    // middle of the long line and the file keeps its size. Reading them again would add the 50
    // tokens of "hidden".
    std::fstream rewrite(file, std::ios::binary | std::ios::in | std::ios::out);
    rewrite.seekp(static_cast<std::streamoff>(before.size() + chunk));
    rewrite << "\n" << lines({assistant(t0, "hidden", usage(50, 0))});
  }
  append(file, std::string(chunk, 'q'));
  ASSERT_TRUE(scanCapped());
  EXPECT_EQ(state().offset, before.size());
  EXPECT_EQ(cache.longLineOf(file.string())->readTo, before.size() + start.size() + chunk);
  EXPECT_EQ(total(), (TokenCount{1, 1}));

  // The first three bytes end the long line. From there the offset can pass it, and its entry in
  // the cache goes away.
  const std::string after = "\"}\n" + lines({assistant(t0, "last", usage(2, 0))});
  append(file, after);
  ASSERT_TRUE(scanCapped());
  EXPECT_EQ(state().offset, before.size() + start.size() + chunk + after.size());
  EXPECT_EQ(cache.longLineOf(file.string()), nullptr);
  EXPECT_EQ(total(), (TokenCount{3, 3})) << "the lines around the long one";
}

// A file cut inside such a line, above its start, is read from the line's start again.
TEST_F(TranscriptFileScanTest, ALongLineCutShorterIsReadFromItsStartAgain) {
  constexpr std::size_t chunk = 4096;
  TranscriptFileScan capped(systemClock(), chunk, 2 * chunk);
  auto scanCapped = [&] { return capped.scanFile(cache, file, "local_chat", true, Date{horizon}); };
  const std::string before = lines({assistant(t0, "first", usage(1, 0))});
  putFile(file, before + R"({"type":"progress","data":")" + std::string(3 * chunk, 'p'));
  ASSERT_TRUE(scanCapped());
  // The new end lies above the long line's start but below the point read to, so going on from
  // that point would miss what is appended next. The remainder, now ended by a line feed, is
  // broken JSON and counts nothing.
  std::filesystem::resize_file(file, before.size() + chunk);
  append(file, "\n" + lines({assistant(t0, "second", usage(2, 0))}));
  ASSERT_TRUE(scanCapped());
  EXPECT_EQ(state().offset, std::filesystem::file_size(file));
  EXPECT_EQ(cache.longLineOf(file.string()), nullptr);
  EXPECT_EQ(total(), (TokenCount{3, 3})) << "the line after the cut one counts";
}

// A reader keeps its buffer from file to file; one that a long line grew far past its chunk
// gives the rest back after that file. Whatever it held before, each file reads as a fresh
// reader reads it.
TEST_F(TranscriptFileScanTest, AReaderGrownByALongLineReadsTheNextFilesAsAFreshOneDoes) {
  constexpr std::size_t chunk = 4096;
  auto longLine = [](const std::string& id, std::size_t length) {
    Json line = assistant(t0, id, usage(2, 1));
    line["message"]["content"] =
        Json::array({{{"type", "text"}, {"text", std::string(length, 'z')}}});
    return line.dump() + "\n";
  };
  std::string straddling;
  while (straddling.size() < 3 * chunk) straddling += progressLine(1000);
  // The order matters: the first file grows the kept reader's buffer, the second puts ordinary
  // lines across chunk edges, the third grows the buffer again and the last is far smaller than
  // one chunk. Bytes or sizes left over from one file would show in the next.
  const std::string texts[] = {
      lines({userPrompt(t0, "a")}) + longLine("long", 5 * chunk) +
          lines({assistant(t0, "after", usage(1, 0))}),
      straddling + lines({assistant(t0, "cut", usage(3, 0))}) + straddling,
      longLine("two", 2 * chunk) + longLine("three", 3 * chunk) + straddling,
      lines({assistant(t0, "short", usage(0, 4))}),
  };
  TranscriptFileScan kept(systemClock(), chunk);
  ScanCache keptCache;
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    SCOPED_TRACE(i);
    const auto path =
        scratch / ("0f1e2d3c-aaaa-bbbb-cccc-00000000001" + std::to_string(i) + ".jsonl");
    putFile(path, texts[i]);
    ASSERT_TRUE(kept.scanFile(keptCache, path, "chat" + std::to_string(i), true, Date{horizon}));
    // A new reader and an empty cache for each file give the result to compare with, free of
    // whatever came before.
    TranscriptFileScan fresh(systemClock(), chunk);
    ScanCache freshCache;
    ASSERT_TRUE(fresh.scanFile(freshCache, path, "chat" + std::to_string(i), true, Date{horizon}));
    EXPECT_EQ(keptCache.files.at(path.string()), freshCache.files.at(path.string()));
    EXPECT_EQ(keptCache.buckets.at("chat" + std::to_string(i)),
              freshCache.buckets.at("chat" + std::to_string(i)));
    // The two readers would also agree if both stopped early; this makes sure that the whole file
    // was read.
    EXPECT_EQ(keptCache.files.at(path.string()).offset, texts[i].size());
  }
}

TEST_F(TranscriptFileScanTest, ReadsOnlyAppendedBytes) {
  const std::string early = lines({assistant(t0, "m1", usage(10, 0))});
  putFile(file, early);
  ASSERT_TRUE(scan());
  EXPECT_EQ(total().raw, 10);

  // Rewrite the consumed line in place with the same length: were it read again, it would
  // count 90 more tokens.
  std::string rewritten = lines({assistant(t0, "m9", usage(99, 1))});
  // With equal sizes the rewrite covers the old line exactly and leaves the offset on a line
  // boundary.
  ASSERT_EQ(rewritten.size(), early.size());
  std::fstream(file, std::ios::binary | std::ios::in | std::ios::out) << rewritten;

  std::string appended;
  int count = 0;
  while (appended.size() < (1u << 20)) {
    // Each round adds one token and a tool result of over 3000 bytes that adds none, so the total
    // must grow by exactly the number of rounds.
    appended += lines({assistant(t0 + 10, "a" + std::to_string(count++), usage(1, 0)),
                       toolResult(t0 + 10, "t", false, nullptr, std::string(3000, 'r'))});
  }
  append(file, appended);
  ASSERT_TRUE(scan());
  EXPECT_EQ(total().raw, 10 + count);
  EXPECT_EQ(state().offset, early.size() + appended.size());
}

// Counts the times a file is opened while `body` runs.
int opensDuring(const std::filesystem::path& file, const std::function<void()>& body) {
  // Non-blocking, so that the read loop below ends when the queue is empty instead of waiting for
  // another event. The file must exist already, since a watch cannot be put on a missing path.
  const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_GE(inotify_add_watch(fd, file.c_str(), IN_OPEN), 0);
  body();
  int opens = 0;
  // The events are read in place through a cast, so the buffer needs their alignment.
  alignas(inotify_event) char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    for (char* at = buffer; at < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(at);
      if (event->mask & IN_OPEN) ++opens;
      // Events vary in length: a name of `len` bytes may follow the fixed part, so the step has to
      // include it.
      at += sizeof(inotify_event) + event->len;
    }
  }
  ::close(fd);
  return opens;
}

TEST_F(TranscriptFileScanTest, AnUnchangedFileIsNotOpened) {
  putFile(file, lines({assistant(t0, "m1", usage(10, 0))}));
  EXPECT_EQ(opensDuring(file, [&] { EXPECT_TRUE(scan()); }), 1);
  const FileScanState before = state();

  // Only the date changes here. The size still matches what was read, and that decides that there
  // is nothing to open.
  std::filesystem::last_write_time(file,
                                   std::filesystem::last_write_time(file) + std::chrono::hours(1));
  EXPECT_EQ(opensDuring(file, [&] { EXPECT_FALSE(scan()); }), 0);
  EXPECT_EQ(state(), before) << "a new date alone is not stored";

  append(file, lines({assistant(t0, "m2", usage(1, 0))}));
  EXPECT_EQ(opensDuring(file, [&] { EXPECT_TRUE(scan()); }), 1);
}

TEST_F(TranscriptFileScanTest, ACutFileKeepsWhatItGaveAndReadsOnFromItsNewEnd) {
  const std::string kept =
      lines({toolResult(t0, "t1"), assistant(t0 + 1, "m1", usage(10, 0), "tool_use")});
  putFile(file, kept + lines({assistant(t0 + 2, "m2", usage(20, 0), "tool_use")}));
  ASSERT_TRUE(scan());
  EXPECT_EQ(total().raw, 30);

  // The cut takes away the whole line of m2, whose 20 tokens are already in the buckets. They stay
  // there, and only the offset moves back to the new end.
  std::filesystem::resize_file(file, kept.size());
  ASSERT_TRUE(scan());
  EXPECT_EQ(total().raw, 30) << "what the file gave stays counted, and nothing twice";
  EXPECT_EQ(state().offset, kept.size());
  EXPECT_EQ(state().lastMsgId, "m2");

  append(file, lines({assistant(t0 + 3, "m2", usage(25, 0)), userPrompt(t0 + 4, "next")}));
  ASSERT_TRUE(scan());
  // The last message id is still m2, with 20 tokens counted, so the new line adds 25 - 20 = 5.
  // Taken as a new message it would bring the total to 55.
  EXPECT_EQ(total().raw, 35) << "the streamed message grows by its difference";
  EXPECT_EQ(state().tail.last, Last::userPrompt);

  const auto cacheFile = scratch / "scan-cache.json";
  ASSERT_TRUE(cache.save(cacheFile));
  EXPECT_EQ(ScanCache::load(cacheFile), cache);
}

TEST_F(TranscriptFileScanTest, OldFilesAreReadOnlyOnceKnown) {
  putFile(file, lines({assistant(t0, "m1", usage(10, 0))}));
  std::filesystem::last_write_time(
      file, std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 30));
  // A horizon moved 20 years on makes the file too old. A file the cache does not know yet is then
  // left out entirely, with no state and no buckets stored.
  EXPECT_FALSE(scanner.scanFile(cache, file, "local_chat", true, Date{horizon + 86400 * 365 * 20}));
  EXPECT_TRUE(cache.files.empty());
  EXPECT_TRUE(cache.buckets.empty());

  EXPECT_FALSE(
      scanner.scanFile(cache, scratch / "missing.jsonl", "local_chat", true, Date{horizon}));
  // A folder is refused just like a missing file, and neither leaves an entry behind.
  EXPECT_FALSE(scanner.scanFile(cache, scratch.path(), "local_chat", true, Date{horizon}));
  EXPECT_TRUE(cache.files.empty());

  // The usual horizon lets the same file in. Read as a file that is not the main one, it counts
  // its tokens but leaves the tail at its default, although its last line is a response.
  ASSERT_TRUE(scan(false));
  EXPECT_FALSE(state().isMain);
  EXPECT_EQ(state().tail, TranscriptTail{});
  EXPECT_EQ(total().raw, 10);
}

TEST_F(TranscriptFileScanTest, AnEmptiedCacheRecountsFromTheStart) {
  putFile(file, lines({assistant(t0, "m1", usage(10, 0))}));
  ASSERT_TRUE(scan());
  const auto path = scratch / "scan-cache.json";
  ASSERT_TRUE(cache.save(path));
  // Files and buckets are emptied together: with the offset gone the line is counted again, and
  // with the old buckets gone too the total is 10 and not 20.
  files_test::putFile(path, R"({"version":3,"files":{},"buckets":{}})");
  cache = ScanCache::load(path);
  EXPECT_TRUE(cache.files.empty());
  ASSERT_TRUE(scan());
  EXPECT_EQ(total().raw, 10);
  ASSERT_TRUE(cache.save(path));
  EXPECT_EQ(ScanCache::load(path), cache);
}

}  // namespace
}  // namespace nimbrel::transcript_file_scan_test
