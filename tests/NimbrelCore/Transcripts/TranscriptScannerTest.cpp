#include "NimbrelCore/Transcripts/TranscriptScanner.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <string>

#include "NimbrelCore/Base/FileStat.hpp"
#include "Platform/FilesTestSupport.hpp"

namespace nimbrel::transcript_scanner_test {
namespace {

namespace fs = std::filesystem;
using files_test::contentOf;
using files_test::putFile;
using files_test::ScratchFolder;
using nlohmann::json;
using Last = TranscriptTail::Last;

const std::string kA = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string kB = "bbbbbbbb-0000-4000-8000-000000000002";
const std::string kC = "cccccccc-0000-4000-8000-000000000003";

std::string iso(Date at) {
  return formatIso8601(at).value_or("");
}

std::string assistant(Date at, const std::string& id, int input, int output,
                      const std::string& stop = "end_turn", json content = json::array(),
                      json extra = json::object()) {
  json line = {{"type", "assistant"},
               {"timestamp", iso(at)},
               {"message",
                {{"id", id},
                 {"model", "claude-x"},
                 {"stop_reason", stop},
                 {"usage", {{"input_tokens", input}, {"output_tokens", output}}},
                 {"content", content}}}};
  line.update(extra);
  return line.dump() + "\n";
}

std::string user(Date at, json content, json extra = json::object()) {
  json line = {{"type", "user"}, {"timestamp", iso(at)}, {"message", {{"content", content}}}};
  line.update(extra);
  return line.dump() + "\n";
}

void append(const fs::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::app) << bytes;
}

void setMtime(const fs::path& file, Date at) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(at.seconds);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

std::uint64_t bytesReadSoFar() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return 0;
}

SessionInfo chat(const std::string& id, std::optional<std::string> cli, Date lastActivity,
                 std::vector<std::string> prior = {}) {
  SessionInfo info;
  info.id = id;
  info.cliSessionId = std::move(cli);
  info.priorCliSessionIds = std::move(prior);
  info.lastActivityAt = lastActivity;
  return info;
}

double rawTokens(const TokenBuckets& buckets) {
  return buckets.sum(Date::distantPast(), Date::distantFuture()).raw;
}

// A projects folder with one project and a support folder for the cache.
struct Tree {
  ScratchFolder scratch;
  fs::path projects = scratch / "projects";
  fs::path project = projects / "-home-me-app";
  fs::path cacheFile = scratch / "support/scan-cache.json";
  Date now{static_cast<double>(::time(nullptr))};

  Tree() {
    fs::create_directories(project);
    fs::create_directories(cacheFile.parent_path());
  }
  fs::path transcript(const std::string& id) const { return project / (id + ".jsonl"); }
  fs::path subagent(const std::string& id, const std::string& agent) const {
    fs::create_directories(project / id / "subagents");
    return project / id / "subagents" / ("agent-" + agent + ".jsonl");
  }
  TranscriptScanner scanner() const { return TranscriptScanner(cacheFile, projects); }
};

TEST(TranscriptScanner, ReadsEveryTranscriptOfAChatIntoItsBuckets) {
  Tree tree;
  const Date at = tree.now - 100;
  putFile(tree.transcript(kA), user(at - 10, "hello") + assistant(at, "a1", 10, 5));
  putFile(tree.transcript(kB), assistant(at - 500, "b1", 100, 0, "tool_use"));
  putFile(tree.subagent(kA, "x1"),
          assistant(at, "s1", 1000, 0, "end_turn", json::array(), {{"isSidechain", true}}));
  auto scanner = tree.scanner();
  const auto session = chat("chat-1", kA, tree.now - 50, {kB});

  EXPECT_TRUE(scanner.scan({session}, tree.now));
  EXPECT_EQ(rawTokens(scanner.buckets("chat-1")), 1115);
  EXPECT_TRUE(scanner.buckets("other").empty());

  const TranscriptTail tail = scanner.tail(session);
  EXPECT_EQ(tail.last, Last::assistantDone);
  EXPECT_EQ(tail.lastAt, at);
  EXPECT_EQ(scanner.tail(std::optional<std::string>(kA)), tail);
  EXPECT_EQ(scanner.tail(std::optional<std::string>(kB)), TranscriptTail{});  // never main
  EXPECT_EQ(scanner.tail(std::optional<std::string>()), TranscriptTail{});
  EXPECT_EQ(scanner.tail(std::optional<std::string>("unknown")), TranscriptTail{});

  EXPECT_EQ(scanner.transcriptURL(kA), tree.transcript(kA));
  EXPECT_EQ(scanner.transcriptURLs(kA), std::vector<fs::path>{tree.transcript(kA)});
  EXPECT_FALSE(scanner.transcriptURL("unknown"));
  ASSERT_EQ(scanner.cache().files.size(), 3u);
  for (const auto& [path, state] : scanner.cache().files) {
    EXPECT_EQ(state.isMain, path == tree.transcript(kA).string()) << path;
  }
}

// A scan takes what a read ahead of it gave for a file unchanged since, without reading the
// file again; a file that changed since is read again and counted once. Only files the cache
// knows nothing of are read ahead, and every line read is handed on with its offset.
TEST(TranscriptScanner, ReadAheadFilesAreTakenByTheScanWhileUnchanged) {
  Tree tree;
  const Date at = tree.now - 100;
  const std::string textA = user(at - 10, "hello") + assistant(at, "a1", 10, 5);
  putFile(tree.transcript(kA), textA);
  putFile(tree.transcript(kB), assistant(at, "b1", 100, 0));
  setMtime(tree.transcript(kB), at);
  putFile(tree.transcript(kC), assistant(at, "c1", 1000, 0));
  auto scanner = tree.scanner();

  // Every line each file gave, in order, and each file's text when it was done.
  struct Lines final : TranscriptScanner::AheadLines {
    std::string texts[4];
    std::vector<std::string> finished{4};
    void line(std::size_t index, std::uint64_t at, std::string_view withFeed) override {
      EXPECT_EQ(at, texts[index].size());
      texts[index] += withFeed;
    }
    void done(std::size_t index) override {
      EXPECT_TRUE(finished[index].empty()) << "done once";
      finished[index] = texts[index] + "(done)";
    }
  } lines;
  const std::string paths[] = {tree.transcript(kA).string(), tree.transcript(kB).string(),
                               tree.transcript(kC).string(),
                               (tree.project / "missing.jsonl").string()};
  // One call per configuration folder: what the first read stays for the scan.
  scanner.readAhead({paths[0], paths[1]}, lines, tree.now);
  struct Later final : TranscriptScanner::AheadLines {
    Lines& lines;
    explicit Later(Lines& lines) : lines(lines) {}
    void line(std::size_t index, std::uint64_t at, std::string_view withFeed) override {
      lines.line(index + 2, at, withFeed);
    }
    void done(std::size_t index) override { lines.done(index + 2); }
  } later(lines);
  scanner.readAhead({paths[2], paths[3]}, later, tree.now);
  EXPECT_EQ(lines.texts[0], textA);
  EXPECT_EQ(lines.finished[0], textA + "(done)");
  EXPECT_FALSE(lines.finished[1].empty() || lines.finished[2].empty());
  EXPECT_TRUE(lines.finished[3].empty()) << "nothing was read";

  // The same size and time, other tokens: read again, it would count 900.
  putFile(tree.transcript(kB), assistant(at, "b2", 900, 0));
  setMtime(tree.transcript(kB), at);
  append(tree.transcript(kC), assistant(at + 1, "c2", 1, 0));

  const std::vector<SessionInfo> sessions = {chat("chat-a", kA, tree.now - 50),
                                             chat("chat-b", kB, tree.now - 50),
                                             chat("chat-c", kC, tree.now - 50)};
  EXPECT_TRUE(scanner.scan(sessions, tree.now));
  EXPECT_EQ(rawTokens(scanner.buckets("chat-a")), 15);
  EXPECT_EQ(rawTokens(scanner.buckets("chat-b")), 100);
  EXPECT_EQ(rawTokens(scanner.buckets("chat-c")), 1001);
  EXPECT_EQ(scanner.tail(sessions[0]).last, Last::assistantDone);
  EXPECT_EQ(scanner.cache().files.at(tree.transcript(kC).string()).offset,
            fs::file_size(tree.transcript(kC)));

  Lines again;
  scanner.readAhead({paths[0]}, again, tree.now);
  EXPECT_TRUE(again.finished[0].empty()) << "the cache knows it";
}

TEST(TranscriptScanner, SecondScanReadsOnlyWhatWasAppended) {
  Tree tree;
  const fs::path file = tree.transcript(kA);
  // 2 MiB already read, so reading from the start again would show.
  std::string start = user(tree.now - 60, "start") + assistant(tree.now - 59, "m0", 7, 0);
  while (start.size() < (2u << 20)) start += user(tree.now - 58, std::string(4000, 'p'));
  putFile(file, start);
  auto scanner = tree.scanner();
  const auto session = chat("chat-1", kA, tree.now - 30);
  ASSERT_TRUE(scanner.scan({session}, tree.now));

  std::string more;
  int lines = 0;
  while (more.size() < (1u << 20)) {
    more += assistant(tree.now - 20, "m" + std::to_string(++lines), 1, 0, "tool_use",
                      json::array({{{"type", "text"}, {"text", std::string(2000, 'z')}}}));
  }
  append(file, more);

  const auto before = bytesReadSoFar();
  EXPECT_TRUE(scanner.scan({session}, tree.now + 1));
  const auto read = bytesReadSoFar() - before;
  EXPECT_GE(read, more.size());
  EXPECT_LT(read, more.size() + 16384);
  EXPECT_EQ(rawTokens(scanner.buckets("chat-1")), 7 + lines);
  EXPECT_EQ(scanner.cache().files.at(file.string()).offset, fs::file_size(file));

  // Nothing appended: no transcript is opened at all.
  const int watcher = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watcher, 0);
  ASSERT_GE(::inotify_add_watch(watcher, tree.project.c_str(), IN_OPEN), 0);
  const auto quietBefore = bytesReadSoFar();
  EXPECT_FALSE(scanner.scan({session}, tree.now + 2));
  EXPECT_LT(bytesReadSoFar() - quietBefore, 4096u);
  alignas(inotify_event) char events[4096];
  EXPECT_LT(::read(watcher, events, sizeof events), 0) << "a transcript was opened";
  // The watch does see an open.
  std::ifstream(file).get();
  EXPECT_GT(::read(watcher, events, sizeof events), 0);
  ::close(watcher);
}

TEST(TranscriptScanner, WalksFoldersOnceAMinuteUnlessAnActiveChatIsUnknown) {
  Tree tree;
  const Date t0 = tree.now;
  putFile(tree.transcript(kA), assistant(t0 - 100, "a1", 1, 0));
  auto scanner = tree.scanner();
  const auto known = chat("chat-a", kA, t0 - 50);

  scanner.scan({known}, t0);
  EXPECT_EQ(scanner.locatorBuiltAt(), t0);
  scanner.scan({known, chat("no-cli", std::nullopt, t0 + 9)}, t0 + 10);
  EXPECT_EQ(scanner.locatorBuiltAt(), t0);

  // A new chat appears on disk and is active after the last walk.
  putFile(tree.transcript(kC), assistant(t0 - 100, "c1", 3, 0));
  const auto fresh = chat("chat-c", kC, t0 + 5);
  EXPECT_TRUE(scanner.scan({known, fresh}, t0 + 20));
  EXPECT_EQ(scanner.locatorBuiltAt(), t0 + 20);
  EXPECT_EQ(rawTokens(scanner.buckets("chat-c")), 3);

  // Unknown but quiet since the walk: no new walk until the minute is over.
  const auto ghost = chat("chat-g", "gone", t0 + 15);
  scanner.scan({known, ghost}, t0 + 30);
  EXPECT_EQ(scanner.locatorBuiltAt(), t0 + 20);
  scanner.scan({known, ghost}, t0 + 80);
  EXPECT_EQ(scanner.locatorBuiltAt(), t0 + 20);
  scanner.scan({known, ghost}, t0 + 80.5);
  EXPECT_EQ(scanner.locatorBuiltAt(), t0 + 80.5);

  scanner.setProjectsDirs({tree.projects});
  EXPECT_EQ(scanner.locatorBuiltAt(), t0 + 80.5);
  scanner.setProjectsDirs({tree.projects, tree.scratch / "other"});
  EXPECT_EQ(scanner.locatorBuiltAt(), Date::distantPast());
}

TEST(TranscriptScanner, AWalkAheadServesTheScanAndAChatNewerThanItIsStillFound) {
  Tree tree;
  const Date t0 = tree.now;
  putFile(tree.transcript(kA), assistant(t0 - 100, "a1", 1, 0));
  auto scanner = tree.scanner();
  const auto known = chat("chat-a", kA, t0 - 50);

  scanner.locateAhead(t0);
  EXPECT_TRUE(scanner.scan({known}, t0 + 1));
  EXPECT_EQ(scanner.locatorBuiltAt(), t0);
  EXPECT_EQ(rawTokens(scanner.buckets("chat-a")), 1);

  // Made after the walk, by a chat active since then: the scan walks again to find it.
  putFile(tree.transcript(kC), assistant(t0 - 100, "c1", 3, 0));
  EXPECT_TRUE(scanner.scan({known, chat("chat-c", kC, t0 + 1)}, t0 + 2));
  EXPECT_EQ(scanner.locatorBuiltAt(), t0 + 2);
  EXPECT_EQ(rawTokens(scanner.buckets("chat-c")), 3);

  // A walk less than a minute old is not made again ahead.
  scanner.locateAhead(t0 + 30);
  scanner.scan({known}, t0 + 30);
  EXPECT_EQ(scanner.locatorBuiltAt(), t0 + 2);

  // Once it is old, the walk ahead is the one the scan takes.
  putFile(tree.transcript(kB), assistant(t0 - 100, "b1", 2, 0));
  scanner.locateAhead(t0 + 70);
  EXPECT_TRUE(scanner.scan({known, chat("chat-b", kB, t0 + 60)}, t0 + 71));
  EXPECT_EQ(scanner.locatorBuiltAt(), t0 + 70);
  EXPECT_EQ(rawTokens(scanner.buckets("chat-b")), 2);

  // A walk ahead of folders that then change is let go.
  scanner.locateAhead(t0 + 200);
  scanner.setProjectsDirs({tree.scratch / "other"});
  scanner.scan({known}, t0 + 201);
  EXPECT_EQ(scanner.locatorBuiltAt(), t0 + 201);
  EXPECT_FALSE(scanner.transcriptFile(kA));
}

// A main transcript's modification date is the one the last scan found when that scan planned
// the file (what the rest of a poll sees of it), and is looked at anew otherwise.
TEST(TranscriptScanner, AMainTranscriptsModificationDateIsTheOneItsScanFound) {
  Tree tree;
  putFile(tree.transcript(kA), assistant(tree.now - 100, "a1", 1, 0));
  putFile(tree.transcript(kB), assistant(tree.now - 100, "b1", 1, 0));
  setMtime(tree.transcript(kA), tree.now - 90);
  setMtime(tree.transcript(kB), tree.now - 80);
  auto scanner = tree.scanner();
  const auto chatA = chat("chat-a", kA, tree.now - 50);
  EXPECT_TRUE(scanner.scan({chatA}, tree.now));
  EXPECT_FALSE(scanner.scan({chatA}, tree.now));  // nothing new: its files stay indexed

  setMtime(tree.transcript(kA), tree.now - 10);
  const auto* mainA = scanner.mainFile(kA);
  ASSERT_TRUE(mainA);
  EXPECT_EQ(scanner.transcriptMtime(*mainA), tree.now - 90);

  const auto* mainB = scanner.mainFile(kB);  // located, not planned by that scan
  ASSERT_TRUE(mainB);
  EXPECT_EQ(scanner.transcriptMtime(*mainB), tree.now - 80);
  setMtime(tree.transcript(kB), tree.now - 5);
  EXPECT_EQ(scanner.transcriptMtime(*mainB), tree.now - 5);
  fs::remove(tree.transcript(kB));
  EXPECT_FALSE(scanner.transcriptMtime(*mainB));
}

// Found a batch at a time, each chat's buckets and main transcript are those asked one by one:
// over batches of every length, for terminal chats (their id is their session's), desktop
// chats, chats without a session, and sessions with no transcript.
TEST(TranscriptScanner, ChatsFoundTogetherAreTheOnesFoundApart) {
  Tree tree;
  std::vector<SessionInfo> chats;
  for (int i = 0; i < 40; ++i) {
    char id[37];
    std::snprintf(id, sizeof id, "%08d-0000-4000-8000-000000000000", i);
    if (i % 5 != 4)
      putFile(tree.transcript(id), assistant(tree.now - 100, "m" + std::to_string(i), i + 1, 0));
    if (i % 3 == 0) {
      chats.push_back(chat(id, id, tree.now - 50));
    } else if (i % 3 == 1) {
      chats.push_back(chat("desktop-" + std::to_string(i), std::string(id), tree.now - 50));
    } else {
      chats.push_back(chat("no-session-" + std::to_string(i), std::nullopt, tree.now - 50));
    }
  }
  auto scanner = tree.scanner();
  for (std::size_t count :
       {std::size_t{0}, std::size_t{1}, std::size_t{16}, std::size_t{17}, chats.size()}) {
    const std::vector<SessionInfo> some(chats.begin(), chats.begin() + count);
    // Before any scan nothing is located; after one, most are.
    for (bool scanned : {false, true}) {
      if (scanned) scanner.scan(chats, tree.now);
      std::vector<const TokenBuckets*> buckets;
      std::vector<const TranscriptScanner::MainFile*> mains;
      scanner.findChats(some, buckets, mains);
      ASSERT_EQ(buckets.size(), count);
      ASSERT_EQ(mains.size(), count);
      for (std::size_t at = 0; at < count; ++at) {
        SCOPED_TRACE(some[at].id);
        EXPECT_EQ(buckets[at], &scanner.buckets(some[at].id));
        EXPECT_EQ(mains[at],
                  some[at].cliSessionId ? scanner.mainFile(*some[at].cliSessionId) : nullptr);
      }
    }
  }
  // Every main transcript was indexed with its own state, across the index's batches too.
  for (int i = 0; i < 40; ++i) {
    const SessionInfo& chat = chats[i];
    SCOPED_TRACE(chat.id);
    if (!chat.cliSessionId) continue;
    const auto* main = scanner.mainFile(*chat.cliSessionId);
    if (i % 5 == 4) {
      EXPECT_FALSE(main);
      continue;
    }
    ASSERT_TRUE(main);
    EXPECT_EQ(main->file(), tree.transcript(*chat.cliSessionId).string());
    EXPECT_EQ(main->state, &scanner.cache().files.at(main->file()));
    EXPECT_EQ(rawTokens(scanner.buckets(chat.id)), i + 1);
  }
}

// A poll's scan looks first, side by side, for the chats whose one transcript has nothing new
// by what the poll's memo holds. Over more chats than one thread's run, with every kind beside
// them (appended to, cut short, gone, with a subagent, with an earlier session, an id two
// chats name, a file the memo was not asked about), it meets, reads and dates every chat's
// files as a scan that plans each chat in full, and keeps the files it met once the horizon
// has passed them all.
TEST(TranscriptScanner, APollsLookAtUnchangedChatsMeetsAndReadsAsPlanningEachDoes) {
  Tree tree;
  const std::size_t kChats = 2 * TranscriptScanner::kRunOfChats + 100;
  std::vector<std::string> ids;
  std::vector<SessionInfo> chats;
  for (std::size_t i = 0; i < kChats; ++i) {
    char id[37];
    std::snprintf(id, sizeof id, "%08zu-0000-4000-8000-000000000000", i);
    ids.push_back(id);
    if (i % 11 == 10) {  // a session without a transcript
      chats.push_back(chat("desktop-" + std::to_string(i), ids.back(), tree.now - 50));
      continue;
    }
    putFile(tree.transcript(id), assistant(tree.now - 100, "m" + std::to_string(i), 1, 0));
    chats.push_back(chat(id, ids.back(), tree.now - 50));
  }
  putFile(tree.subagent(ids[1], "x"), assistant(tree.now - 90, "s1", 5, 0));
  chats[2].priorCliSessionIds = {ids[3]};
  chats.push_back(chat("twin", ids[4], tree.now - 50));
  const fs::path cacheB = tree.scratch / "support/b.json";
  TranscriptScanner quick = tree.scanner();
  TranscriptScanner full(cacheB, tree.projects);
  ASSERT_TRUE(quick.scan(chats, tree.now));
  ASSERT_TRUE(full.scan(chats, tree.now));

  // Changes in both runs of chats, and one past them.
  const std::vector<std::size_t> appended = {5, 2101, kChats - 1};
  for (std::size_t at : appended) {
    append(tree.transcript(ids[at]), assistant(tree.now - 40, "n" + std::to_string(at), 2, 0));
  }
  append(tree.subagent(ids[1], "x"), assistant(tree.now - 40, "s2", 7, 0));
  append(tree.transcript(ids[3]), assistant(tree.now - 40, "p", 11, 0));
  fs::resize_file(tree.transcript(ids[2049]), 10);
  fs::remove(tree.transcript(ids[3000]));
  // Past the retention of every file read so far.
  const Date later = tree.now + TranscriptScanner::retention + 100;
  for (auto& one : chats) one.lastActivityAt = later - 50;

  bool quickChanged = false;
  {
    FileStat::Memo memo;
    for (std::size_t i = 0; i < kChats; ++i) {
      if (i != 7) (void)FileStat::get(tree.transcript(ids[i]).string());
    }
    quickChanged = quick.scan(chats, later);
  }
  EXPECT_EQ(quickChanged, full.scan(chats, later));
  EXPECT_TRUE(quickChanged);

  ASSERT_EQ(quick.cache().files.size(), full.cache().files.size());
  for (const auto& [path, state] : full.cache().files) {
    SCOPED_TRACE(path);
    const auto found = quick.cache().files.find(path);
    ASSERT_NE(found, quick.cache().files.end());
    EXPECT_EQ(found->second.offset, state.offset);
  }
  for (const auto& one : chats) {
    SCOPED_TRACE(one.id);
    EXPECT_EQ(rawTokens(quick.buckets(one.id)), rawTokens(full.buckets(one.id)));
    const auto* quickMain = quick.mainFile(*one.cliSessionId);
    const auto* fullMain = full.mainFile(*one.cliSessionId);
    ASSERT_EQ(quickMain == nullptr, fullMain == nullptr);
    if (quickMain == nullptr) continue;
    EXPECT_EQ(quickMain->metInScan != 0, fullMain->metInScan != 0);
    EXPECT_EQ(quick.transcriptMtime(*quickMain), full.transcriptMtime(*fullMain));
  }
  const auto readToItsEnd = [&](const fs::path& file) {
    const auto found = quick.cache().files.find(file.string());
    return found != quick.cache().files.end() && found->second.offset == fs::file_size(file);
  };
  for (std::size_t at : appended) EXPECT_TRUE(readToItsEnd(tree.transcript(ids[at]))) << at;
  EXPECT_TRUE(readToItsEnd(tree.subagent(ids[1], "x")));
  EXPECT_TRUE(readToItsEnd(tree.transcript(ids[3]))) << "an earlier session's";
  EXPECT_TRUE(readToItsEnd(tree.transcript(ids[2049]))) << "cut short";
  EXPECT_EQ(rawTokens(quick.buckets("twin")), 0) << "read for the first chat only";

  std::vector<const TokenBuckets*> buckets;
  std::vector<const TranscriptScanner::MainFile*> mains;
  quick.findChats(chats, buckets, mains);
  ASSERT_EQ(mains.size(), chats.size());
  for (std::size_t at = 0; at < chats.size(); ++at) {
    ASSERT_EQ(buckets[at], &quick.buckets(chats[at].id)) << at;
    ASSERT_EQ(mains[at], quick.mainFile(*chats[at].cliSessionId)) << at;
  }
}

TEST(TranscriptScanner, ChatsIdleSinceTheHorizonAreNotRead) {
  Tree tree;
  putFile(tree.transcript(kA), assistant(tree.now - 100, "a1", 1, 0));
  const Date horizon = tree.now - TranscriptScanner::retention;
  auto scanner = tree.scanner();
  EXPECT_FALSE(scanner.scan({chat("chat-a", kA, horizon)}, tree.now));
  EXPECT_TRUE(scanner.cache().files.empty());
  EXPECT_TRUE(scanner.scan({chat("chat-a", kA, horizon + 1)}, tree.now));
}

// A chat that took over another's id names it too: in every scan the id's files are read for
// the first chat that names it only, whether the scan finds them by walking the folders, in
// the files it indexed after its last read, or in a cache another scanner left.
TEST(TranscriptScanner, AnIdTwoChatsNameIsReadForTheFirstOnly) {
  Tree tree;
  const Date at = tree.now - 100;
  const json sidechain = {{"isSidechain", true}};
  const auto agent = tree.subagent(kA, "x1");
  putFile(tree.transcript(kA), assistant(at, "a1", 10, 0));
  putFile(agent, assistant(at, "s1", 100, 0, "end_turn", json::array(), sidechain));
  putFile(tree.transcript(kB), assistant(at, "b1", 1000, 0));
  const std::vector<SessionInfo> chats = {chat("first", kA, tree.now - 50),
                                          chat("second", kB, tree.now - 50, {kA})};
  auto scanner = tree.scanner();
  EXPECT_TRUE(scanner.scan(chats, tree.now));
  EXPECT_EQ(rawTokens(scanner.buckets("first")), 110);
  EXPECT_EQ(rawTokens(scanner.buckets("second")), 1000);

  append(tree.transcript(kA), assistant(at + 1, "a2", 2000, 0));
  append(agent, assistant(at + 1, "s2", 30000, 0, "end_turn", json::array(), sidechain));
  EXPECT_TRUE(scanner.scan(chats, tree.now + 1));
  EXPECT_EQ(rawTokens(scanner.buckets("first")), 32110);
  EXPECT_EQ(rawTokens(scanner.buckets("second")), 1000);
  ASSERT_TRUE(scanner.save());

  append(tree.transcript(kA), assistant(at + 2, "a3", 400000, 0));
  auto next = tree.scanner();
  EXPECT_TRUE(next.scan(chats, tree.now + 2));
  EXPECT_EQ(rawTokens(next.buckets("first")), 432110);
  EXPECT_EQ(rawTokens(next.buckets("second")), 1000);
  EXPECT_EQ(next.cache().files.size(), 3u);
}

TEST(TranscriptScanner, PrunesUnseenOldFilesAndAgedBuckets) {
  Tree tree;
  const Date eightDays = tree.now - 8 * 86400;
  const Date sevenDays = tree.now - 7 * 86400;
  ScanCache stored;
  stored.files["/gone/old.jsonl"].mtime = eightDays;
  stored.files["/gone/recent.jsonl"].mtime = sevenDays;
  stored.buckets["old-chat"].add({5, 5}, eightDays);
  stored.buckets["chat-a"].add({5, 5}, eightDays);
  stored.buckets["chat-a"].add({2, 2}, tree.now - 600);
  ASSERT_TRUE(stored.save(tree.cacheFile));
  putFile(tree.transcript(kA), assistant(tree.now - 100, "a1", 1, 0));

  auto scanner = tree.scanner();
  EXPECT_FALSE(scanner.scan({}, tree.now));
  EXPECT_EQ(scanner.cache().files.count("/gone/old.jsonl"), 0u);
  EXPECT_EQ(scanner.cache().files.count("/gone/recent.jsonl"), 1u);
  EXPECT_EQ(scanner.cache().buckets.size(), 2u);  // nothing read: buckets stay
  EXPECT_FALSE(scanner.dirty());                  // the change is written at once
  scanner.waitForSave();
  EXPECT_EQ(ScanCache::load(tree.cacheFile).files.count("/gone/old.jsonl"), 0u);

  EXPECT_TRUE(scanner.scan({chat("chat-a", kA, tree.now - 50)}, tree.now + 1));
  EXPECT_EQ(scanner.cache().buckets.count("old-chat"), 0u);
  EXPECT_EQ(rawTokens(scanner.buckets("chat-a")), 3);
  EXPECT_TRUE(scanner.dirty());  // saved less than a minute ago
}

TEST(TranscriptScanner, AWriteInProgressFollowsAMovedScanner) {
  Tree tree;
  putFile(tree.transcript(kA), user(tree.now - 20, "go") + assistant(tree.now - 10, "a1", 4, 1));
  auto first = tree.scanner();
  ASSERT_TRUE(first.scan({chat("chat-a", kA, tree.now - 5)}, tree.now));  // starts the write
  TranscriptScanner moved(std::move(first));
  moved.waitForSave();
  EXPECT_EQ(ScanCache::load(tree.cacheFile), moved.cache());
}

TEST(TranscriptScanner, CacheOutlivesTheScanner) {
  Tree tree;
  putFile(tree.transcript(kA), user(tree.now - 20, "go") + assistant(tree.now - 10, "a1", 4, 1));
  const auto session = chat("chat-a", kA, tree.now - 5);
  ScanCache saved;
  {
    auto scanner = tree.scanner();
    ASSERT_TRUE(scanner.scan({session}, tree.now));
    append(tree.transcript(kA), assistant(tree.now - 8, "a2", 1, 0));
    ASSERT_TRUE(scanner.scan({session}, tree.now + 1));
    EXPECT_TRUE(scanner.dirty());
    ASSERT_TRUE(scanner.save());
    EXPECT_FALSE(scanner.dirty());
    saved = scanner.cache();
  }
  const std::string bytes = contentOf(tree.cacheFile);
  {
    auto scanner = tree.scanner();
    EXPECT_EQ(scanner.cache(), saved);
    EXPECT_FALSE(scanner.scan({session}, tree.now + 2));  // nothing new since the save
    EXPECT_TRUE(scanner.save());                          // nothing to write
    EXPECT_EQ(contentOf(tree.cacheFile), bytes);
  }

  putFile(tree.cacheFile, "{\"version\":4,");
  auto rebuilt = tree.scanner();
  EXPECT_TRUE(rebuilt.cache().files.empty());
  EXPECT_TRUE(rebuilt.scan({session}, tree.now + 3));
  EXPECT_EQ(rawTokens(rebuilt.buckets("chat-a")), 6);

  TranscriptScanner homeless(tree.scratch / "no/such/folder/scan-cache.json", tree.projects);
  homeless.scan({session}, tree.now);
  append(tree.transcript(kA), assistant(tree.now - 1, "a3", 1, 0));
  homeless.scan({session}, tree.now + 1);
  EXPECT_TRUE(homeless.dirty());
  EXPECT_FALSE(homeless.save());
  EXPECT_FALSE(homeless.dirty());
}

TEST(TranscriptScanner, LiveWorkAndBackgroundAgentWrites) {
  Tree tree;
  const Date started = tree.now - 300;
  const json agentCall =
      json::array({{{"type", "tool_use"},
                    {"id", "toolu_ag"},
                    {"name", "Agent"},
                    {"input", {{"description", "Dig"}, {"run_in_background", true}}}}});
  const json launched = json::array({{{"type", "tool_result"}, {"tool_use_id", "toolu_ag"}}});
  const json bashCall = json::array({{{"type", "tool_use"},
                                      {"id", "toolu_sh"},
                                      {"name", "Bash"},
                                      {"input", {{"command", "make"}}}}});
  putFile(tree.transcript(kA),
          user(started - 10, "start") + assistant(started, "a1", 1, 0, "tool_use", agentCall) +
              user(started + 1, launched,
                   {{"toolUseResult", {{"status", "async_launched"}, {"agentId", "x1"}}}}) +
              assistant(started + 2, "a2", 1, 0, "tool_use", bashCall));
  const fs::path agentFile = tree.subagent(kA, "x1");
  putFile(agentFile, "");
  const auto session = chat("chat-a", kA, tree.now - 5);
  auto scanner = tree.scanner();
  ASSERT_TRUE(scanner.scan({session}, tree.now));

  const auto work = scanner.work(session, tree.now);
  ASSERT_TRUE(work);
  ASSERT_EQ(work->agents.size(), 1u);
  EXPECT_TRUE(work->agents[0].background);
  ASSERT_EQ(work->running.size(), 1u);
  EXPECT_EQ(work->running[0].id, "toolu_sh");

  const auto seed = scanner.workSeed(tree.transcript(kA));
  ASSERT_TRUE(seed);
  EXPECT_EQ(seed->offset, fs::file_size(tree.transcript(kA)));
  EXPECT_EQ(seed->tracker.agents.size(), 1u);
  EXPECT_FALSE(scanner.workSeed(agentFile));  // subagent transcripts keep no tracker

  struct Case {
    Date written;
    std::optional<Date> seen;
  } cases[] = {
      {started - 5, started - 5},
      {started + 100, started + 100},
      {started - 6, std::nullopt},
  };
  for (const auto& c : cases) {
    setMtime(agentFile, c.written);
    EXPECT_EQ(scanner.agentWrite(session, tree.now), c.seen);
  }
  EXPECT_FALSE(scanner.agentWrite(chat("x", std::nullopt, tree.now), tree.now));
  EXPECT_FALSE(scanner.work(chat("x", "unknown", tree.now), tree.now));
}

TEST(TranscriptScanner, SameSessionInTwoProjectFolders) {
  Tree tree;
  fs::create_directories(tree.projects / "-other");
  putFile(tree.transcript(kA), assistant(tree.now - 100, "a1", 1, 0));
  putFile(tree.projects / "-other" / (kA + ".jsonl"), assistant(tree.now - 90, "a2", 2, 0));
  auto scanner = tree.scanner();
  EXPECT_TRUE(scanner.scan({chat("chat-a", kA, tree.now - 50)}, tree.now));
  EXPECT_EQ(scanner.transcriptURLs(kA).size(), 2u);
  EXPECT_EQ(scanner.transcriptURL(kA), scanner.transcriptURLs(kA).front());
  EXPECT_EQ(rawTokens(scanner.buckets("chat-a")), 3);
}

}  // namespace
}  // namespace nimbrel::transcript_scanner_test
