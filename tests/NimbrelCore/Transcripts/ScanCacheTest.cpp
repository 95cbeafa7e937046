/*
 * Checks that a scan cache written to disk reads back equal, and that its fast reader agrees with
 * the slower tree decoder. Most tests start from one sample cache, encode it, and compare the
 * result with the cache or with what json::decode makes of the same text. Damaged texts are made
 * by swapping a piece of the encoded sample, so the pieces named in the cases must match the
 * written form exactly. Where the fast parser refuses a text, the decoder's answer decides, and a
 * text neither accepts gives an empty cache.
 */
#include "NimbrelCore/Transcripts/ScanCache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "NimbrelCore/Transcripts/FastRecordReader.hpp"
#include "NimbrelCore/Transcripts/FastRecordWriter.hpp"
#include "Platform/FilesTestSupport.hpp"

namespace nimbrel::scan_cache_test {
namespace {

using files_test::contentOf;
using files_test::permissionsOf;
using files_test::putFile;
using files_test::ScratchFolder;

// Sample that the other tests cut up by text: changing a value here also changes the pieces they
// search for, such as "offset":10 or "msg_1". The first file sets the optional fields, the second
// leaves them unset, so both forms are written.
ScanCache sampleCache() {
  ScanCache cache;
  FileScanState main;
  // Too large for 32 bits, so an offset narrowed on its way through the text would not compare
  // equal.
  main.offset = 123456789012ull;
  main.mtime = Date{1740830400.5};
  main.tail.last = TranscriptTail::Last::rateLimited;
  main.tail.lastAt = Date{1740830401};
  main.tail.lastRateLimit =
      RateLimitHit{Date{1740830401}, Date{1740848400}, LimitKind::weekly, "Limit"};
  main.lastMsgId = "msg_1";
  main.lastMsgCount = {30, 110};
  main.lastMsgAt = Date{1740830399};
  // The tracker is optional and has to be made before its maps can be filled through the arrow
  // below.
  main.work.emplace();
  main.work->tools["t"] = RunningTool{"t", "Read", "Read a.md", Date{1740830000}};
  main.work->expires["m"] = Date{1740839999};
  main.work->monitorTimeouts["c"] = 0;
  cache.files["/home/u/.claude/projects/p/abc.jsonl"] = main;
  // Its path sorts after the main file's, because '.' comes before '/'. Tests that take
  // files.begin() as the main file, or search the text from agent-x onward, depend on that order.
  FileScanState subagent;
  subagent.isMain = false;
  subagent.offset = 10;
  cache.files["/home/u/.claude/projects/p/abc/subagents/agent-x.jsonl"] = subagent;
  cache.buckets["local_1"].add({5, 7}, Date{1740830400});
  // Keys whose decimal texts sort otherwise than the numbers, added out of order.
  for (const double at : {3000.0, 2700.0, -900.0, 3000.0}) {
    // Buckets are 300 s wide: 1740830400 above becomes key 5802768. These four dates give keys 10,
    // 9, -3 and 10, which sort as -3, 9, 10 by number but as -3, 10, 9 by text. The repeated 3000
    // adds to a bucket that already exists.
    cache.buckets["local_2"].add({1, 2}, Date{at});
  }
  return cache;
}

// `text` with its first `from` replaced by `to`.
std::string replacedIn(std::string text, const std::string& from, const std::string& to) {
  // A piece that is no longer in the text fails the test by name here, before replace throws
  // std::out_of_range for npos. Without this a case could run on an unchanged text and prove
  // nothing.
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

// Takes away the layout only: a line feed inside a JSON string is written as an escape, so no
// value changes. What remains can be compared with the compact one-line form.
std::string withoutLineFeeds(std::string text) {
  std::erase(text, '\n');
  return text;
}

// Saves to a real file and checks both directions: the loaded value, and the exact shape of the
// text, which the line reader and the cases of later tests build on.
TEST(ScanCache, WrittenAndReadBackEqual) {
  ScratchFolder scratch;
  const auto file = scratch / "scan-cache.json";
  const ScanCache cache = sampleCache();
  ASSERT_TRUE(cache.save(file));
  EXPECT_EQ(permissionsOf(file), 0600u);
  EXPECT_EQ(ScanCache::load(file), cache);

  const std::string text = contentOf(file);
  EXPECT_EQ(withoutLineFeeds(text), *json::encode(cache, json::Style::engineCompact()))
      << "compact";
  // One line feed after the opening of buckets, one after each of its two chats, then the same
  // three for files: 3 + 3 = 6. A third file or chat in the sample raises the number by one.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 6)
      << "each file and each chat on a line of its own";
  EXPECT_NE(text.find("\n},\"files\":{\n"), std::string::npos);
  EXPECT_NE(text.find(R"("version":4)"), std::string::npos);
  EXPECT_NE(text.find(R"("mtime":1740830400.5)"), std::string::npos) << "dates as seconds";
  // The search starts at the subagent's path because the main file, written before it, does have a
  // lastMsgId.
  EXPECT_EQ(text.find("lastMsgId", text.find("agent-x")), std::string::npos)
      << "unset optionals are left out";
}

// Message ids are kept in place up to a length and on the heap past it: either way the text
// reads back whole, through the fast reader and the tree decoder alike.
TEST(ScanCache, MessageIdsOfEveryLengthReadBackWhole) {
  ScratchFolder scratch;
  const auto file = scratch / "scan-cache.json";
  ScanCache cache;
  // The lengths are 0, 28 and 69 bytes. The empty id is set, which must stay distinct from no id
  // at all, and the longest ends in a two-byte letter, a quote and a backslash, so escapes are
  // read in a long text too.
  const std::vector<std::string> ids = {"", "msg_01XFDUDYJgAACzvnptvVoYEL",
                                        "msg_" + std::string(60, 'x') + "\u00e9 \"\\"};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    cache.files["/p/" + std::to_string(i) + ".jsonl"].lastMsgId = ids[i];
  }
  ASSERT_TRUE(cache.save(file));
  const ScanCache fast = ScanCache::load(file);
  EXPECT_EQ(fast, cache);
  const auto tree = json::decode<ScanCache>(contentOf(file));
  ASSERT_TRUE(tree);
  EXPECT_EQ(*tree, cache);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Compared with the source strings and not only with the cache: an id cut short when it was
    // stored would be equally short in the cache and in both reads.
    EXPECT_EQ(fast.files.at("/p/" + std::to_string(i) + ".jsonl").lastMsgId, ids[i]);
  }
}

// A cache that cannot be used is no error for the caller: load answers with an empty one, just as
// for a file that does not exist. One bad required field discards the whole cache, not only the
// entry it stands in.
TEST(ScanCache, UnusableFilesGiveAnEmptyCacheAndStayOnDisk) {
  ScratchFolder scratch;
  const auto file = scratch / "scan-cache.json";
  EXPECT_EQ(ScanCache::load(file), ScanCache{}) << "missing";

  const std::string good = *sampleCache().encoded();
  auto replaced = [&](const std::string& from, const std::string& to) {
    return replacedIn(good, from, to);
  };
  // The bucket key case turns a digit into a letter, while the work case puts an array in place of
  // the object and moves the old content under the unknown key x, so that the text remains valid
  // JSON.
  const std::pair<const char*, std::string> cases[] = {
      {"not JSON", "{\"version\":5,"},
      {"empty", ""},
      {"another version", replaced(R"("version":4)", R"("version":5)")},
      {"no version", replaced(R"(,"version":4)", "")},
      {"letters in a bucket key", replaced(R"("5802768")", R"("58027a8")")},
      {"no lastMsgCount", replaced(R"("lastMsgCount":{"raw":30,"weighted":110},)", "")},
      {"offset of the wrong type", replaced(R"("offset":10)", R"("offset":"10")")},
      {"work that is not an object", replaced(R"("work":{)", R"("work":[],"x":{)")},
      {"an array", "[]"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    putFile(file, text);
    EXPECT_EQ(ScanCache::load(file), ScanCache{});
    EXPECT_EQ(contentOf(file), text) << "left alone until the next save";
  }

  // Optional keys may be missing; a bad "work" member is read key by key.
  const std::string lenient =
      R"({"version":4,"buckets":{},"files":{"/a.jsonl":{"offset":5,)"
      R"("mtime":1,"isMain":true,"tail":{"last":"none"},)"
      R"("lastMsgCount":{"raw":0,"weighted":0},"work":{"tools":7},"new":1}}})";
  // Unlike "work":[] above, a work object with a bad member keeps the file's entry. The unknown
  // key "new" is passed over.
  const auto cache = ScanCache::decodeOrEmpty(lenient);
  ASSERT_EQ(cache.files.size(), 1u);
  const auto& state = cache.files.at("/a.jsonl");
  EXPECT_EQ(state.offset, 5u);
  EXPECT_FALSE(state.lastMsgId);
  EXPECT_FALSE(state.lastMsgAt);
  // An unset optional never equals a value, so this also proves that the tracker was made, with
  // its bad tools member left empty.
  EXPECT_EQ(state.work, WorkTracker{});
}

// The loader reads with the fast parser; every text must read exactly as the tree decoder
// reads it, edge cases included.
TEST(ScanCache, FastLoaderReadsWhatTheTreeDecoderReads) {
  const std::string good = *sampleCache().encoded();
  // Asks the fast parser directly, since decodeOrEmpty could hide a refusal by turning to the tree
  // decoder.
  EXPECT_EQ(fast_record::decode<ScanCache>(good), sampleCache()) << "our own file, read fast";
  auto replaced = [&](const std::string& from, const std::string& to) {
    return replacedIn(good, from, to);
  };
  // The last two entries are looked up by position after the loop, so a new case belongs before
  // them.
  const std::pair<const char*, std::string> cases[] = {
      {"a whole offset written as a float", replaced(R"("offset":10)", R"("offset":10.0)")},
      {"a fractional offset", replaced(R"("offset":10)", R"("offset":10.5)")},
      {"a negative offset", replaced(R"("offset":10)", R"("offset":-10)")},
      {"a map entry with a date out of range",
       replaced(R"("m":1740839999)", R"("m":1e300,"n":1740839999)")},
      {"a required date out of range", replaced(R"("mtime":1740830400.5)", R"("mtime":1e300)")},
      {"an optional date out of range", replaced(R"("lastAt":1740830401)", R"("lastAt":1e300)")},
      {"an unknown tail", replaced(R"("last":"rateLimited")", R"("last":"later")")},
      {"null for an optional", replaced(R"("lastMsgId":"msg_1")", R"("lastMsgId":null)")},
      {"a negative bucket key", replaced(R"("5802768")", R"("-5802768")")},
      {"invalid UTF-8 in a text", replaced("msg_1", std::string("msg_") + char(0xff))},
      {"keys a field's name begins or is the beginning of",
       replaced(R"("offset":10)", R"("off":3,"offsets":4,"":5,"offset":10)")},
      {"a key that is a field's name and a null character",
       replaced(R"("offset":10)", R"("offset\u0000":3,"offset":10)")},
      {"a field's name with a null character inside",
       replaced(R"("offset":10)", R"("off\u0000set":3,"offset":10)")},
      {"a bad tools member", replaced(R"("tools":{)", R"("tools":[],"x":{)")},
      {"a member that breaks midway, with members after it",
       replaced(R"("expires":{"m":1740839999})", R"("expires":{"a":[1,{"b":2}],"m":1740839999})")},
      {"text after the record", good + R"({"version":4})"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    // No expected values are listed: whatever the tree decoder says is right, including a refusal,
    // which counts as an empty cache.
    auto tree = json::decode<ScanCache>(text);
    EXPECT_EQ(ScanCache::decodeOrEmpty(text), tree ? *tree : ScanCache{});
  }
  // The fast parser itself keeps reading after a member it gave up on, and refuses what
  // follows a whole record.
  const auto broken = fast_record::decode<ScanCache>(std::get<1>(cases[std::size(cases) - 2]));
  ASSERT_TRUE(broken);
  // The array under "a" spoils the whole expires member, so the good "m" after it is dropped as
  // well, while monitorTimeouts, a later member of the same tracker, still has its one entry.
  EXPECT_TRUE(broken->files.begin()->second.work->expires.empty());
  EXPECT_EQ(broken->files.begin()->second.work->monitorTimeouts.size(), 1u);
  EXPECT_FALSE(fast_record::decode<ScanCache>(std::get<1>(cases[std::size(cases) - 1])));
}

// Most files' work trackers are set and empty, all written as one text, which the fast reader
// takes whole: set and empty trackers read back so, unset ones unset, and a tracker that only
// looks like that text (a space inside, a member more or fewer, out of order) reads as the tree
// decoder reads it.
TEST(ScanCache, EmptyWorkTrackersReadBackAsTheyWereWritten) {
  // The sample already has a filled tracker and an unset one; the idle file adds the third state,
  // set but empty.
  ScanCache cache = sampleCache();
  FileScanState idle;
  idle.offset = 5;
  idle.work.emplace();
  cache.files["/home/u/.claude/projects/p/idle.jsonl"] = idle;
  const std::string good = *cache.encoded();
  const std::string& empty = fast_record::emptyRecordText<WorkTracker>();
  ASSERT_FALSE(empty.empty());
  // Makes sure that the shared text really occurs in the encoding. Otherwise the reads below would
  // pass without touching the shortcut.
  ASSERT_NE(good.find("\"work\":" + empty), std::string::npos);
  const auto read = fast_record::decodeLines<ScanCache>(good);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, cache);
  EXPECT_TRUE(read->files.at("/home/u/.claude/projects/p/idle.jsonl").work.has_value());
  EXPECT_FALSE(
      read->files.at("/home/u/.claude/projects/p/abc/subagents/agent-x.jsonl").work.has_value());

  // Splits the text at its first comma, which works because the first member is itself empty and
  // holds none. With {"a":{},"b":{}} this gives "a":{} here and "b":{}} for the others, closing
  // brace included, which is why the out of order case drops the last character before adding one.
  const std::string firstMember = empty.substr(1, empty.find(',') - 1);
  const std::string others = empty.substr(empty.find(',') + 1);
  const std::pair<const char*, std::string> cases[] = {
      {"a space inside", "{ " + empty.substr(1)},
      {"a member more", empty.substr(0, empty.size() - 1) + R"(,"x":1})"},
      {"a member fewer", "{" + others},
      {"out of order", "{" + others.substr(0, others.size() - 1) + "," + firstMember + "}"},
      {"a member set", replacedIn(empty, R"("tools":{})",
                                  R"("tools":{"t":{"id":"t","name":"Read","summary":"a",)"
                                  R"("startedAt":1740830000}})")},
  };
  for (const auto& [name, tracker] : cases) {
    SCOPED_TRACE(name);
    // Only the idle file's tracker matches, as the main file's is filled and the subagent has
    // none.
    const std::string text = replacedIn(good, "\"work\":" + empty, "\"work\":" + tracker);
    const auto tree = json::decode<ScanCache>(text);
    const auto fast = fast_record::decode<ScanCache>(text);
    ASSERT_TRUE(tree);
    // These variants must be read by the fast parser itself; falling back to the tree decoder is
    // not enough here.
    ASSERT_TRUE(fast);
    EXPECT_EQ(*fast, *tree);
  }
}

// The garbage loads as an empty cache, which can be filled and saved over it. The folder must then
// hold that one name, so no temporary file may stay behind.
TEST(ScanCache, SaveReplacesACorruptFile) {
  ScratchFolder scratch;
  const auto file = scratch / "scan-cache.json";
  putFile(file, "garbage");
  ScanCache cache = ScanCache::load(file);
  cache.buckets["c"].add({1, 1}, Date{0});
  ASSERT_TRUE(cache.save(file));
  EXPECT_EQ(ScanCache::load(file), cache);
  EXPECT_EQ(files_test::namesIn(scratch.path()), std::vector<std::string>{"scan-cache.json"});
}

// Many files: a cache of `count` files shaped like the sample's two, with chats' buckets.
ScanCache manyFiles(std::size_t count) {
  const ScanCache sample = sampleCache();
  ScanCache cache;
  for (std::size_t i = 0; i < count; ++i) {
    const auto& [path, state] = *std::next(sample.files.begin(), static_cast<long>(i % 2));
    FileScanState copy = state;
    copy.offset += i;
    cache.files[std::string(path) + "/\u00e9 \"" + std::to_string(i)] = copy;
    // At most seven chats share the files. Dates advance one second per file, so 1001 files spread
    // over four 300 s buckets, and chats gather several keys each.
    cache.buckets["chat-" + std::to_string(i % 7)].add({1.0 + static_cast<double>(i), 2},
                                                       Date{1740830400.0 + static_cast<double>(i)});
  }
  cache.buckets["files"];  // a chat id that is also a key of the cache itself
  return cache;
}

TEST(ScanCache, WrittenWithoutATreeAsTheTreeWritesIt) {
  // Zero files still leaves the one chat without buckets, so an empty map and an empty entry are
  // both written.
  for (std::size_t count : {0u, 2u, 1001u}) {
    const ScanCache cache = manyFiles(count);
    auto written = cache.encoded();
    ASSERT_TRUE(written) << count;
    EXPECT_EQ(withoutLineFeeds(*written), *json::encode(cache, json::Style::engineCompact()))
        << count;
    EXPECT_EQ(ScanCache::decodeOrEmpty(*written), cache) << count;
  }
  const ScanCache sample = sampleCache();
  for (const auto& style : {json::Style::status(), json::Style::outside()}) {
    EXPECT_EQ(*fast_record::encode(sample, style), *json::encode(sample, style))
        << "indented, dates as text, slashes as they are";
  }
  ScanCache broken = manyFiles(600);
  // The bad number sits in the last file, after 599 good ones: text already produced for those
  // must not come back as a result.
  std::prev(broken.files.end())->second.lastMsgCount.raw = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(broken.encoded()) << "a number JSON cannot hold fails the whole";
}

// A cache is read a window of entry lines at a time, from chunks of the file, its windows
// parsed here or on threads of their own; where the windows and chunks fall, and which thread
// parses which, changes nothing.
TEST(ScanCache, ReadInWindowsAndChunksAsAWhole) {
  const ScanCache cache = manyFiles(300);
  const std::string text = *cache.encoded();
  for (unsigned parsers : {0u, 1u, 3u}) {
    // A window size of 1 is smaller than any entry line, and 1 << 20 takes the whole text at once;
    // the two between cut it at uneven places.
    for (std::size_t window : {1u, 700u, 4096u, 1u << 20}) {
      EXPECT_EQ(fast_record::decodeLines<ScanCache>(text, window, parsers), cache)
          << window << " " << parsers;
    }
  }
  ScratchFolder scratch;
  const auto file = scratch / "scan-cache.json";
  putFile(file, text);
  // Gives two parsers whatever size it is asked about. The plus signs below turn the lambda into a
  // plain function pointer, so that it and the null pointer have one type and can stand in the
  // same list.
  const auto twoParsers = [](std::uint64_t) { return 2u; };
  for (std::size_t chunk : {1u, 97u, 1u << 20}) {
    for (std::size_t window : {1u, 4096u}) {
      for (auto* parsersFor : {+twoParsers, static_cast<decltype(+twoParsers)>(nullptr)}) {
        const auto read =
            fast_record::decodeFile<ScanCache>(file, kOwnFileLimit, chunk, window, parsersFor);
        EXPECT_TRUE(read.opened);
        EXPECT_EQ(read.value, cache) << chunk << " " << window;
      }
    }
  }
  const std::string oneLine = *json::encode(cache, json::Style::engineCompact());
  putFile(file, oneLine);
  EXPECT_EQ(ScanCache::load(file), cache) << "a cache written on one line";
  // Chunks of 97 end inside the single long line, which has to be joined again before it can be
  // read.
  EXPECT_EQ(fast_record::decodeFile<ScanCache>(file, kOwnFileLimit, 97).value, cache);

  // The file holds oneLine at this point, so the limit is one byte short of its size, and the read
  // is refused as a whole instead of cut off.
  EXPECT_FALSE(fast_record::decodeFile<ScanCache>(file, oneLine.size() - 1).opened)
      << "over the limit";
  EXPECT_FALSE(fast_record::decodeFile<ScanCache>(scratch / "missing", kOwnFileLimit).opened);
}

// Line feeds placed otherwise than the writer places them never make the fast reader read a
// text otherwise than the tree decoder; where it cannot follow, the tree decoder reads it.
TEST(ScanCache, LinesOutOfTheirFormReadAsTheTreeReadsThem) {
  const std::string good = *sampleCache().encoded();
  auto replaced = [&](const std::string& from, const std::string& to) {
    return replacedIn(good, from, to);
  };
  // Put before the files key, this closes the buckets block and opens a second one. The key then
  // occurs twice in the record, and both readers must settle the duplicate alike.
  const std::string secondBlock = R"(},"buckets":{)"
                                  "\n"
                                  R"("other":{"b":{}})"
                                  "\n";
  // Each replacement changes the first match only. A comma, line feed and quote first meet between
  // local_1 and local_2, so those cases disturb the buckets block and leave the files block in
  // form.
  const std::pair<const char*, std::string> cases[] = {
      {"a comma after a block's last entry", replaced("}\n},\"version\"", "},\n},\"version\"")},
      {"entries without a comma between them", replaced(",\n\"", "\n\"")},
      {"a line feed inside an entry", replaced(R"("tail":{)", "\"tail\":{\n")},
      {"a blank line in a block", replaced(",\n\"", ",\n\n\"")},
      {"spaces before an entry", replaced(",\n\"", ",\n  \"")},
      {"a block for a field that is no map",
       replaced(R"(,"version":4})", ",\"version\":{\n\"a\":1\n}}")},
      {"one map twice", replaced("},\"files\":{", secondBlock + "},\"files\":{")},
      {"an escaped key opening a block", replaced(R"({"buckets":{)", R"({"buck\u0065ts":{)")},
      {"a block opened inside an entry", replaced(R"("work":{)", "\"work\":{\n")},
      {"something else where a block's entries were",
       replaced("\n},\"files\":{", "\n'},\"files\":{")},
      {"a text that ends inside a block", good.substr(0, good.find("\n},\"version\""))},
      {"one line", withoutLineFeeds(good)},
      {"line feeds only", "\n\n"},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    auto tree = json::decode<ScanCache>(text);
    EXPECT_EQ(ScanCache::decodeOrEmpty(text), tree ? *tree : ScanCache{});
    // The line reader may give up on any of these, but may not return a wrong value. The smallest
    // window puts the most boundaries near the odd line feeds.
    auto fast = fast_record::decodeLines<ScanCache>(text, 1);
    if (fast) {
      EXPECT_EQ(*fast, *tree) << "what the line reader reads, it reads right";
    }
    // Compares the optionals, so the threaded run must also refuse exactly what the run in turn
    // refuses.
    EXPECT_EQ(fast_record::decodeLines<ScanCache>(text, 1, 2), fast)
        << "windows parsed on threads of their own read as those parsed in turn";
  }
}

// The infinite count is set directly in the map. Encoding has to fail before a file is created, so
// not even an empty one may appear, which a later load would have to reject.
TEST(ScanCache, SaveOfANonFiniteNumberFailsAndWritesNothing) {
  ScratchFolder scratch;
  const auto file = scratch / "scan-cache.json";
  ScanCache cache;
  cache.buckets["c"].b[1] = TokenCount{std::numeric_limits<double>::infinity(), 0};
  EXPECT_FALSE(cache.save(file));
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace nimbrel::scan_cache_test
