/*
 * Tests the index that turns a projects folder of transcript files, plus the registry entries of
 * running sessions, into a sorted list of chats. Most tests write small JSON Lines files into a
 * scratch folder, give each a fixed modification time, and then ask for the sessions at a chosen
 * "now", so that no test waits for a clock. Ages, order and relisting all follow from those two
 * numbers. Where results could come from memory, a test compares the long-lived index with a fresh
 * one or one that keeps nothing, and uses the count of transcript reads to show what was reused.
 */
#include "NimbrelCore/TerminalSessions/TerminalSessionIndex.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>

#include "NimbrelCore/CoreTestSupport.hpp"

namespace nimbrel::terminal_session_index_test {
namespace {

using namespace core_test;
namespace fs = std::filesystem;

constexpr double T = 1700000000;  // the file times of the fixtures
constexpr double kDay = 86400;
const std::string A = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string B = "bbbbbbbb-0000-4000-8000-000000000002";
const std::string C = "cccccccc-0000-4000-8000-000000000003";

// The text goes into the JSON as it stands, so a caller must escape it already: a C++ "\\n"
// arrives as a JSON newline, while a bare quote would break the line. The folder is fixed at
// /work/app, which the tests expect back as the chat's cwd.
std::string userLine(const std::string& text) {
  return R"({"type":"user","cwd":"/work/app","message":{"content":")" + text + "\"}}\n";
}

// Transcripts that make no chat of their own: one without a user line, and a run of the
// desktop app's.
const std::string noUser = R"({"type":"assistant","cwd":"/w"})"
                           "\n";
// It holds a user line as well, so only the entrypoint can be what keeps this transcript out of
// the list.
const std::string desktop = R"({"entrypoint":"claude-desktop"})"
                            "\n" +
                            userLine("x");

// The cwd differs from the one in userLine, so a test can tell whether a chat's folder came from
// the registry or from its transcript. Tests that care about the registry's time set updatedAt
// themselves.
RegistryEntry liveEntry(const std::string& sessionId, bool interactive = true,
                        std::optional<std::string> name = std::nullopt) {
  RegistryEntry entry;
  entry.pid = 4000;
  entry.sessionId = sessionId;
  entry.cwd = "/from/registry";
  entry.kind = interactive ? "interactive" : "print";
  entry.name = std::move(name);
  return entry;
}

// The member order matters: index is initialised from scratch and projects(), so scratch must be
// declared first. It also means the index is destroyed before the folder it reads.
struct Fixture {
  ScratchFolder scratch;
  fs::path projects() const { return scratch / "projects"; }
  // The predicate accepts each entry, so the made-up pid 4000 never has to belong to a running
  // process. Tests hand their entries straight to sessions() and write nothing into the "sessions"
  // folder.
  TerminalSessionIndex index{scratch / "sessions", projects(),
                             [](const RegistryEntry&) { return true; }};

  // The time is set last because writing the content would move it to the present. The project
  // argument picks the folder under projects(), which lets one id exist in several folders.
  fs::path transcript(const std::string& id, const std::string& content, double mtime,
                      const std::string& project = "-work-app") const {
    const fs::path file = projects() / project / (id + ".jsonl");
    fs::create_directories(file.parent_path());
    putFile(file, content);
    setTime(file, mtime);
    return file;
  }
  // It must return void, since ASSERT_EQ leaves the function with a plain return. A failure
  // therefore ends only this helper, not the test that called it.
  static void setTime(const fs::path& file, double mtime) {
    // Splits the time into seconds and nanoseconds: T + 0.25 becomes 1700000000 s and 250000000
    // ns. Rounding down keeps the second part from being negative. UTIME_OMIT leaves the access
    // time alone.
    const double whole = std::floor(mtime);
    const timespec times[2] = {
        {0, UTIME_OMIT}, {static_cast<time_t>(whole), static_cast<long>((mtime - whole) * 1e9)}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  }

  // The live entries come before the exclusions here, the other way round from index.sessions(),
  // because more tests need them. Account and profile are fixed; a test that varies them calls the
  // index directly.
  std::vector<SessionInfo> sessions(double now, const std::vector<RegistryEntry>& live = {},
                                    const std::set<std::string>& excluding = {}) {
    return index.sessions(excluding, live, "acc-1/org-1", "terminal:claude-w", Date{now},
                          TerminalSessionIndex::window);
  }
};

// Both lines could give a title, but the summary is the one shown, so it marks which copy of a
// transcript was used.
std::string summaryThenPrompt(const std::string& summary, const std::string& prompt) {
  return R"({"type":"summary","summary":")" + summary + "\"}\n" + userLine(prompt);
}

// Keeps the order of the sessions, so comparing the result with a list checks the sorting as well
// as the membership.
std::vector<std::string> ids(const std::vector<SessionInfo>& sessions) {
  std::vector<std::string> out;
  for (const auto& s : sessions) out.push_back(s.id);
  return out;
}

// The whole SessionInfo is compared, so a field not set here has to keep its default. The title is
// the summary and not the prompt "hello", and with no registry entry both times are the file's.
TEST(TerminalSessionIndex, BuildsAChatFromItsTranscript) {
  Fixture f;
  f.transcript(A,
               R"({"type":"summary","summary":"Fix login"})"
               "\n" +
                   userLine("hello"),
               T);
  const auto sessions = f.sessions(T + 60);
  ASSERT_EQ(sessions.size(), 1u);
  SessionInfo expected;
  expected.id = A;
  expected.cliSessionId = A;
  expected.profileId = "terminal:claude-w";
  expected.accountUuid = "acc-1/org-1";
  expected.title = "Fix login";
  expected.cwd = "/work/app";
  expected.lastActivityAt = Date{T};
  expected.recordModifiedAt = Date{T};
  expected.isTerminal = true;
  EXPECT_EQ(sessions[0], expected);
  EXPECT_TRUE(sessions[0].isTerminalChat());
}

// Each step builds on the time of the listing before it: T + 100, then T + 131, then T + 137. A
// file written after a listing stays unseen until the next one, so the number of chats shows
// whether a listing took place.
TEST(TerminalSessionIndex, RelistsAfterThirtySecondsOrFiveWhenARunningChatIsMissing) {
  Fixture f;
  f.transcript(A, userLine("a"), T);
  EXPECT_EQ(ids(f.sessions(-1e9)), std::vector<std::string>{A}) << "first call lists, any time";
  EXPECT_EQ(ids(f.sessions(T + 100)), std::vector<std::string>{A});

  f.transcript(B, userLine("b"), T + 1);
  // B is running and absent from the listing, but the listing is only 4 s old, short of the 5 s
  // that a missing running chat has to wait. The next call has no live entry, so there the 30 s
  // limit applies.
  EXPECT_EQ(f.sessions(T + 100 + 4, {liveEntry(B)}).size(), 1u) << "4 s: no new listing";
  EXPECT_EQ(ids(f.sessions(T + 100 + 20)), std::vector<std::string>{A});
  auto relisted = f.sessions(T + 100 + 31);
  EXPECT_EQ(relisted.size(), 2u) << "31 s: listed again";

  f.transcript(C, userLine("c"), T + 2);
  EXPECT_EQ(f.sessions(T + 131 + 6).size(), 2u) << "nothing running is missing";
  // The same moment as the call before, which still gave 2 chats. Only the live entry for C
  // differs, so it alone brings on the listing, whose time is now T + 137.
  EXPECT_EQ(f.sessions(T + 131 + 6, {liveEntry(C)}).size(), 3u) << "6 s, C missing: relisted";
  const std::string D = "dddddddd-0000-4000-8000-000000000004";
  f.transcript(D, userLine("d"), T + 3);
  // This call lies 10 s before the last listing. D is running and not listed, yet an age below
  // zero does not count as old enough.
  EXPECT_EQ(f.sessions(T + 137 - 10, {liveEntry(D)}).size(), 3u) << "time ran back: no listing";
}

// The set of files may be up to 30 s old, but the time of a file already listed must be current on
// each call. A starts behind B (T against T + 5) and has to move ahead once its file is at T + 70.
TEST(TerminalSessionIndex, AnAppendBetweenListingsMovesTheChatsActivity) {
  Fixture f;
  const fs::path a = f.transcript(A, userLine("a"), T);
  f.transcript(B, userLine("b"), T + 5);
  EXPECT_EQ(ids(f.sessions(T + 60)), (std::vector<std::string>{B, A}));
  // The temporary stream is flushed and closed before the next statement. Were it still open, the
  // later write would replace the time that setTime gives the file.
  std::ofstream(a, std::ios::app) << userLine("more");  // closed at the end of the line
  Fixture::setTime(a, T + 70);
  const auto later = f.sessions(T + 75);  // within the listing's 30 s
  ASSERT_EQ(ids(later), (std::vector<std::string>{A, B}));
  EXPECT_EQ(later[0].lastActivityAt, Date{T + 70});
  EXPECT_EQ(later[0].recordModifiedAt, Date{T + 70});
}

// A registry entry adds to a chat found through its transcript; it does not make one by itself.
TEST(TerminalSessionIndex, ARunningChatWithoutATranscriptIsNotListed) {
  Fixture f;
  EXPECT_TRUE(f.sessions(T, {liveEntry(A)}).empty());
}

// The edge of the window is outside it: B, exactly one window old, is left out, while C, one
// second younger, is listed. A is 8 days old and comes back only in the second fixture, where a
// live entry lifts the limit.
TEST(TerminalSessionIndex, SevenDayWindowUnlessRunning) {
  Fixture f;
  const double now = T + 30 * kDay;
  f.transcript(A, userLine("old"), now - 8 * kDay);
  f.transcript(B, userLine("edge"), now - TerminalSessionIndex::window);
  f.transcript(C, userLine("recent"), now - TerminalSessionIndex::window + 1);
  EXPECT_EQ(ids(f.sessions(now)), std::vector<std::string>{C});
  EXPECT_EQ(f.index.transcriptReads(), 1) << "transcripts outside the window are never opened";

  // A second fixture starts with an empty index, so nothing that the first one listed or read can
  // affect this result.
  Fixture g;
  g.transcript(A, userLine("old"), now - 8 * kDay);
  const auto running = g.sessions(now, {liveEntry(A)});
  ASSERT_EQ(ids(running), std::vector<std::string>{A});
  EXPECT_EQ(running[0].openInTerminal, true);
}

// Two rules cross here. A transcript without a user line and an sdk run both appear only while an
// interactive entry is running for them, whereas a desktop run stays out even then. A cli run
// needs no entry at all.
TEST(TerminalSessionIndex, WhichRunsAreShown) {
  struct Case {
    std::string name;
    std::string transcript;
    std::optional<RegistryEntry> entry;
    bool listed;
  };
  const std::string sdk = R"({"entrypoint":"sdk-ts"})"
                          "\n" +
                          userLine("x");
  const std::string cli = R"({"entrypoint":"cli"})"
                          "\n" +
                          userLine("x");
  const Case cases[] = {
      {"no user line", noUser, std::nullopt, false},
      {"no user line, running", noUser, liveEntry(A), true},
      {"desktop run", desktop, std::nullopt, false},
      {"desktop run, running", desktop, liveEntry(A), false},
      {"sdk run", sdk, std::nullopt, false},
      {"sdk run, running non-interactively", sdk, liveEntry(A, false), false},
      {"sdk run, running interactively", sdk, liveEntry(A), true},
      {"cli run", cli, std::nullopt, true},
  };
  for (const auto& c : cases) {
    // The cases all use id A, so each gets its own folder and index; otherwise a summary or
    // listing from the case before could answer for this one.
    Fixture f;
    f.transcript(A, c.transcript, T);
    std::vector<RegistryEntry> live;
    if (c.entry) live.push_back(*c.entry);
    EXPECT_EQ(f.sessions(T + 10, live).size(), c.listed ? 1u : 0u) << c.name;
  }
}

// A is also given as running, which shows that exclusion outranks a live entry.
TEST(TerminalSessionIndex, ExcludedSessionsAreNeverListed) {
  Fixture f;
  f.transcript(A, userLine("a"), T);
  f.transcript(B, userLine("b"), T);
  EXPECT_EQ(ids(f.sessions(T, {liveEntry(A)}, {A})), std::vector<std::string>{B});
}

// The two entries are passed in both orders, so neither "first wins" nor "last wins" could pass.
// The winning entry supplies the title as well as the open state. With only a print entry the chat
// is still listed, for its transcript has a user line, but it is not open in a terminal.
TEST(TerminalSessionIndex, OfTwoEntriesForOneSessionAnInteractiveOneWins) {
  Fixture f;
  f.transcript(A, userLine("a"), T);
  auto later = f.sessions(T, {liveEntry(A, false, "first"), liveEntry(A, true, "second")});
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].title, "second");
  EXPECT_EQ(later[0].openInTerminal, true);

  auto earlier = f.sessions(T, {liveEntry(A, true, "first"), liveEntry(A, false, "second")});
  ASSERT_EQ(earlier.size(), 1u);
  EXPECT_EQ(earlier[0].title, "first");
  EXPECT_EQ(earlier[0].openInTerminal, true);

  auto passive = f.sessions(T, {liveEntry(A, false, "only")});
  ASSERT_EQ(passive.size(), 1u);
  EXPECT_FALSE(passive[0].openInTerminal);
}

// The rows go down the order in which a title is chosen: custom title, registry name, ai title,
// first prompt, name of the working folder, and at last "Terminal chat". For the folder, the
// transcript's cwd comes before the registry's.
TEST(TerminalSessionIndex, TitlesAndWorkingFolders) {
  // 200 characters are cut to 79 and an ellipsis, 80 in all, while a prompt of exactly 80 stays
  // whole. The "\\nmore" added below is a JSON newline, so it also shows that only the first line
  // is used.
  const std::string longLine(200, 'w');
  struct Case {
    std::string name;
    std::string transcript;
    std::optional<std::string> registryName;
    std::string title;
    std::string cwd;
  };
  const std::string ai = R"({"type":"ai-title","aiTitle":"AI title"})"
                         "\n";
  const std::string custom = R"({"type":"custom-title","customTitle":"Custom"})"
                             "\n";
  // A user line with neither text nor cwd: it is enough to list the chat, but leaves both title
  // and folder to be found elsewhere.
  const std::string bare = R"({"type":"user","message":{"content":[]}})"
                           "\n";
  const Case cases[] = {
      {"custom title beats the registry name", custom + ai + userLine("p"), "Named", "Custom",
       "/work/app"},
      {"registry name beats the ai title", ai + userLine("p"), "Named", "Named", "/work/app"},
      {"ai title", ai + userLine("p"), std::nullopt, "AI title", "/work/app"},
      {"first prompt clipped", userLine(longLine + "\\nmore"), std::nullopt,
       std::string(79, 'w') + "\u2026", "/work/app"},
      {"first prompt of exactly 80", userLine(std::string(80, 'w')), std::nullopt,
       std::string(80, 'w'), "/work/app"},
      {"registry folder", bare, std::nullopt, "registry", "/from/registry"},
      {"transcript folder",
       R"({"type":"user","cwd":"/srv/site/","message":{}})"
       "\n",
       std::nullopt, "site", "/srv/site/"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.transcript(A, c.transcript, T);
    const auto sessions = f.sessions(T, {liveEntry(A, true, c.registryName)});
    ASSERT_EQ(sessions.size(), 1u) << c.name;
    EXPECT_EQ(sessions[0].title, c.title) << c.name;
    EXPECT_EQ(sessions[0].cwd, c.cwd) << c.name;

    // Described only when shown, the chat comes to the same.
    TerminalSessionIndex later{f.scratch / "sessions", f.projects(),
                               [](const RegistryEntry&) { return true; }};
    // With this set, sessions() leaves the title empty and describe() fills the chat in place. The
    // result must equal the chat made in one step in all its fields, not just the title.
    later.describeLater(true);
    auto bare = later.sessions({}, {liveEntry(A, true, c.registryName)}, "acc-1/org-1",
                               "terminal:claude-w", Date{T}, TerminalSessionIndex::window);
    ASSERT_EQ(bare.size(), 1u) << c.name;
    EXPECT_EQ(bare[0].title, "") << c.name;
    later.describe(bare[0]);
    EXPECT_EQ(bare[0], sessions[0]) << c.name;
  }

  Fixture f;
  f.transcript(A, bare, T);
  auto entry = liveEntry(A);
  // With no folder in the transcript either, nothing is left to name the chat after, so the fixed
  // title is used and cwd stays empty.
  entry.cwd = "";
  const auto untitled = f.sessions(T, {entry});
  ASSERT_EQ(untitled.size(), 1u);
  EXPECT_EQ(untitled[0].title, "Terminal chat");
  EXPECT_EQ(untitled[0].cwd, "");
}

// A's registry time (T + 500) beats its file (T), while C's registry time (T + 10) loses to its
// file (T + 50). B has no entry, so the order is 500, 100, 50. recordModifiedAt stays the file's
// time even when the registry decides the activity.
TEST(TerminalSessionIndex, LastActivityIsTheLaterOfRegistryAndTranscriptAndSortsNewestFirst) {
  Fixture f;
  f.transcript(A, userLine("a"), T);
  f.transcript(B, userLine("b"), T + 100);
  f.transcript(C, userLine("c"), T + 50);
  auto entry = liveEntry(A);
  entry.updatedAt = Date{T + 500};
  auto stale = liveEntry(C);
  stale.updatedAt = Date{T + 10};
  const auto sessions = f.sessions(T + 600, {entry, stale});
  EXPECT_EQ(ids(sessions), (std::vector<std::string>{A, B, C}));
  EXPECT_EQ(sessions[0].lastActivityAt, Date{T + 500});
  EXPECT_EQ(sessions[0].recordModifiedAt, Date{T});
  EXPECT_EQ(sessions[2].lastActivityAt, Date{T + 50});
}

TEST(TerminalSessionIndex, OnlyUuidNamedTranscriptsOneLevelDownTheNewestCopyWins) {
  Fixture f;
  f.transcript(A, summaryThenPrompt("older", "a"), T, "p1");
  f.transcript(A, summaryThenPrompt("newer", "a"), T + 5, "p2");
  // The id ends in "g", which is no hex digit; the length alone would fit. The files after it are
  // wrong in other ways: a short name, a folder too deep, and one lying directly in projects. An
  // id in capitals is accepted and keeps its case.
  f.transcript("aaaaaaaa-0000-4000-8000-00000000000g", userLine("x"), T);
  f.transcript("short", userLine("x"), T);
  f.transcript(B, userLine("deep"), T, "p1/nested");
  const std::string upper = "ABCDEF01-0000-4000-8000-000000000001";
  f.transcript(upper, userLine("upper"), T);
  putFile(f.projects() / "stray.jsonl", userLine("x"));
  const auto sessions = f.sessions(T + 10);
  EXPECT_EQ(ids(sessions), (std::vector<std::string>{A, upper}));
  EXPECT_EQ(sessions[0].title, "newer");
}

// The 150 fillers put many files between the copies in p1 and those in p2, so that work divided by
// position may see them apart. A is newer in p2 and B in p1, so neither "first folder" nor "last
// folder" gives both titles. The total is 150 fillers + A + B = 152.
TEST(TerminalSessionIndex, TheNewestCopyWinsWhereverTheListingSplitsItsWork) {
  Fixture f;
  for (int i = 0; i < 150; ++i) {
    // 36 characters of id and the closing zero. The number is padded to eight hex digits, so
    // sorting the ids as text also sorts them by number.
    char id[37];
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-000000000000", i);
    f.transcript(id, userLine("filler"), T - kDay, "p1");
  }
  f.transcript(A, summaryThenPrompt("older", "a"), T, "p1");
  f.transcript(A, summaryThenPrompt("newer", "a"), T + 5, "p2");
  f.transcript(B, summaryThenPrompt("newer", "b"), T + 5, "p1");
  f.transcript(B, summaryThenPrompt("older", "b"), T, "p2");
  const auto sessions = f.sessions(T + 10);
  ASSERT_EQ(sessions.size(), 152u);
  for (const auto& session : sessions) {
    if (session.id == A || session.id == B) {
      EXPECT_EQ(session.title, "newer") << session.id;
    }
  }
}

TEST(TerminalSessionIndex, IdsAlikeInTheirFirstBytesAreListedApartAndEachNewestCopyWins) {
  Fixture f;
  // Ids that differ only in their last characters, each in two folders, newer in either.
  const std::vector<std::string> alike = {
      "abcdef01-2345-4678-9abc-def000000003", "abcdef01-2345-4678-9abc-def000000001",
      "abcdef01-2345-4678-9abc-def000000002", "abcdef01-2345-4678-9abc-def100000000"};
  for (std::size_t i = 0; i < alike.size(); ++i) {
    // Even positions have their newer copy in p1, odd ones in p2. Either way the newest copy is at
    // T + 5, so all four chats tie on time and only their ids decide the order.
    const bool newerFirst = i % 2 == 0;
    f.transcript(alike[i], summaryThenPrompt(newerFirst ? "newer" : "older", "x"),
                 newerFirst ? T + 5 : T, "p1");
    f.transcript(alike[i], summaryThenPrompt(newerFirst ? "older" : "newer", "x"),
                 newerFirst ? T : T + 5, "p2");
  }
  const auto sessions = f.sessions(T + 10);
  // Of equal activity, chats come in id order.
  EXPECT_EQ(ids(sessions), (std::vector<std::string>{alike[1], alike[2], alike[0], alike[3]}));
  for (const auto& session : sessions) EXPECT_EQ(session.title, "newer") << session.id;
}

// File i has the time T + i, so the chat at place k must be number 499 - k; a title paired with
// the wrong file would show up at once. The reads must stay at 500 through a reused listing (10 s
// later) and a new one (100 s later).
TEST(TerminalSessionIndex, APollWithNothingChangedReadsNoTranscript) {
  Fixture f;
  for (int i = 0; i < 500; ++i) {
    char id[37];
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-000000000000", i);
    f.transcript(id, userLine("prompt " + std::to_string(i)), T + i, "p" + std::to_string(i % 7));
  }
  // Listed on several threads, each chat still carries its own time and title: newest first,
  // as an index that keeps nothing makes them.
  const auto first = f.sessions(T + 1000);
  ASSERT_EQ(first.size(), 500u);
  for (std::size_t k = 0; k < first.size(); ++k) {
    char id[37];
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-000000000000", static_cast<int>(499 - k));
    ASSERT_EQ(first[k].id, id) << k;
    ASSERT_EQ(first[k].title, "prompt " + std::to_string(499 - k)) << k;
  }
  TerminalSessionIndex keepingNothing{f.scratch / "sessions", f.projects(),
                                      [](const RegistryEntry&) { return true; }};
  // This index counts its own reads, so the full pass it makes here does not disturb the count of
  // f.index checked below.
  keepingNothing.keepChats(false);
  EXPECT_EQ(keepingNothing.sessions({}, {}, "acc-1/org-1", "terminal:claude-w", Date{T + 1000},
                                    TerminalSessionIndex::window),
            first);
  EXPECT_EQ(f.index.transcriptReads(), 500);
  EXPECT_EQ(f.sessions(T + 1010).size(), 500u);
  EXPECT_EQ(f.sessions(T + 1100).size(), 500u) << "listed again";
  EXPECT_EQ(f.index.transcriptReads(), 500);

  // One transcript grows: only it is read again.
  const fs::path grown = f.projects() / "p3" / "00000003-0000-4000-8000-000000000000.jsonl";
  putFile(grown, userLine("prompt 3") + R"({"type":"custom-title","customTitle":"Renamed"})"
                                        "\n");
  Fixture::setTime(grown, T + 2000);
  const auto sessions = f.sessions(T + 2200);
  EXPECT_EQ(f.index.transcriptReads(), 501);
  ASSERT_FALSE(sessions.empty());
  EXPECT_EQ(sessions[0].title, "Renamed");
}

// An index that keeps nothing makes its chats on several threads, a stretch of transcripts on
// each; those that make no chat leave no gap, wherever they fall.
TEST(TerminalSessionIndex, AnIndexKeepingNothingMakesTheChatsOfManyTranscriptsInOrder) {
  Fixture f;
  constexpr int kTranscripts = 5000;
  // File times rise with i, so counting down yields the expected order without a sort.
  std::vector<std::string> expected;  // newest first
  for (int i = kTranscripts - 1; i >= 0; --i) {
    char id[37];
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-000000000000", i);
    // Every third transcript makes no chat, which leaves scattered holes, and 2000 to 2299 form
    // one unbroken run of 300 without any. Even numbers use the file with no user line and odd
    // ones the desktop run, so both reasons for leaving one out occur.
    const bool makesNone = i % 3 == 0 || (i >= 2000 && i < 2300);
    f.transcript(id, makesNone ? (i % 2 == 0 ? noUser : desktop) : userLine(std::to_string(i)),
                 T + i, "p" + std::to_string(i % 5));
    if (!makesNone) expected.push_back(id);
  }
  const auto kept = f.sessions(T + kTranscripts);
  TerminalSessionIndex keepingNothing{f.scratch / "sessions", f.projects(),
                                      [](const RegistryEntry&) { return true; }};
  keepingNothing.keepChats(false);
  const auto made = keepingNothing.sessions({}, {}, "acc-1/org-1", "terminal:claude-w",
                                            Date{T + kTranscripts}, TerminalSessionIndex::window);
  EXPECT_EQ(ids(made), expected);
  EXPECT_EQ(made, kept);
}

// Chats come newest first, and chats with the same time in the order of their ids, over enough
// transcripts with few distinct times (fractions of a second among them) that most share one.
TEST(TerminalSessionIndex, ChatsOfTheSameTimeComeInTheOrderOfTheirIds) {
  Fixture f;
  constexpr int kTranscripts = 3000;
  std::vector<std::pair<double, std::string>> byTime;
  for (int i = 0; i < kTranscripts; ++i) {
    char id[37];
    // 7919 shares no factor with 3000, so each number from 0 to 2999 comes up once, in mixed
    // order: i = 1 gives 1919 and i = 2 gives 838. Files are thus not written in the order of
    // their ids.
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-000000000000", (i * 7919) % kTranscripts);
    // Gives 13 distinct times from T to T + 3, about 230 files on each. i = 1 gives 31 % 13 = 5,
    // hence T + 1.25. Quarters are exact in binary, so equal times stay equal after the trip
    // through the file system.
    const double mtime = T + ((i * 31) % 13) * 0.25;
    f.transcript(id, userLine("x"), mtime, "p" + std::to_string(i % 4));
    // With the time negated, one ascending sort of the pairs puts the newest first and still
    // orders equal times by rising id.
    byTime.emplace_back(-mtime, id);
  }
  std::sort(byTime.begin(), byTime.end());
  std::vector<std::string> expected;
  for (const auto& [time, id] : byTime) expected.push_back(id);
  TerminalSessionIndex keepingNothing{f.scratch / "sessions", f.projects(),
                                      [](const RegistryEntry&) { return true; }};
  keepingNothing.keepChats(false);
  EXPECT_EQ(ids(keepingNothing.sessions({}, {}, "acc-1/org-1", "terminal:claude-w", Date{T + 60},
                                        TerminalSessionIndex::window)),
            expected);
  EXPECT_EQ(ids(f.sessions(T + 60)), expected);
}

// The chats of a later call are kept from the call before unless one of their inputs changed;
// each stage must give what an index that never ran gives.
TEST(TerminalSessionIndex, AKeptChatIsBuiltAgainWhenOneOfItsInputsChanges) {
  Fixture f;
  const fs::path file = f.transcript(A, userLine("first words"), T);
  f.transcript(B, userLine("other"), T - 10, "-work-other");
  struct Stage {
    const char* name;
    std::function<void()> change;
    std::vector<RegistryEntry> live;
    std::string account = "acc-1/org-1";
    std::string profile = "terminal:claude-w";
    std::set<std::string> excluding;
  };
  RegistryEntry named = liveEntry(A, true, "Named");
  RegistryEntry renamed = liveEntry(A, true, "Renamed");
  // Later than any "now" in this test, so the entry changes the activity time along with the
  // title.
  renamed.updatedAt = Date{T + 5000};
  const Stage stages[] = {
      {"first call", [] {}, {}},
      {"nothing changed", [] {}, {}},
      {"a live entry with a name", [] {}, {named}},
      {"the entry renamed and touched", [] {}, {renamed}},
      {"the entry becomes a print run", [] {}, {liveEntry(A, false)}},
      {"the entry gone", [] {}, {}},
      {"the transcript gets a title",
       [&] {
         putFile(file, userLine("first words") + R"({"type":"custom-title","customTitle":"Kept"})"
                                                 "\n");
         Fixture::setTime(file, T + 100);
       },
       {}},
      {"another account and profile", [] {}, {}, "acc-2/org-2", "terminal:claude-x"},
      {"excluded", [] {}, {}, "acc-1/org-1", "terminal:claude-w", {A}},
      {"back again", [] {}, {}},
  };
  double now = T + 60;
  std::int64_t readsBefore = 0;
  // One that keeps nothing between calls gives the same at every stage.
  TerminalSessionIndex keepingNothing{f.scratch / "sessions", f.projects(),
                                      [](const RegistryEntry&) { return true; }};
  keepingNothing.keepChats(false);
  TerminalSessionIndex keptLater{f.scratch / "sessions", f.projects(),
                                 [](const RegistryEntry&) { return true; }};
  keptLater.describeLater(true);
  TerminalSessionIndex keepingNothingLater{f.scratch / "sessions", f.projects(),
                                           [](const RegistryEntry&) { return true; }};
  keepingNothingLater.keepChats(false);
  keepingNothingLater.describeLater(true);
  std::int64_t keptLaterReads = 0;
  for (const auto& stage : stages) {
    SCOPED_TRACE(stage.name);
    stage.change();
    // The first stage runs at T + 91, the second at T + 122, and so on. Without a new listing, the
    // kept index could differ from the fresh one for reasons that have nothing to do with kept
    // chats.
    now += 31;  // past the listing's age, so both indexes see the same listing
    const auto kept = f.index.sessions(stage.excluding, stage.live, stage.account, stage.profile,
                                       Date{now}, TerminalSessionIndex::window);
    TerminalSessionIndex fresh{f.scratch / "sessions", f.projects(),
                               [](const RegistryEntry&) { return true; }};
    EXPECT_EQ(kept, fresh.sessions(stage.excluding, stage.live, stage.account, stage.profile,
                                   Date{now}, TerminalSessionIndex::window));
    EXPECT_EQ(kept,
              keepingNothing.sessions(stage.excluding, stage.live, stage.account, stage.profile,
                                      Date{now}, TerminalSessionIndex::window));
    // So do those that describe each chat after the call, kept or not.
    for (TerminalSessionIndex* later : {&keptLater, &keepingNothingLater}) {
      auto described = later->sessions(stage.excluding, stage.live, stage.account, stage.profile,
                                       Date{now}, TerminalSessionIndex::window);
      for (auto& chat : described) later->describe(chat);
      EXPECT_EQ(kept, described);
    }
    // Equal results alone would not show reuse, so here the read counts must also match those
    // saved at the end of the stage before. At other stages reading again is allowed.
    if (std::string(stage.name) == "nothing changed") {
      EXPECT_EQ(f.index.transcriptReads(), readsBefore);
      EXPECT_EQ(keptLater.transcriptReads(), keptLaterReads);
    }
    keptLaterReads = keptLater.transcriptReads();
    readsBefore = f.index.transcriptReads();
  }
}

TEST(TerminalSessionIndex, ASummaryOfATranscriptThatLeftTheListingIsForgotten) {
  Fixture f;
  const fs::path file = f.transcript(A, userLine("a"), T);
  const std::string content = userLine("a");
  f.sessions(T);
  EXPECT_EQ(f.index.transcriptReads(), 1);
  // A rename keeps size and modification time, so after the move back the file looks just as it
  // did. A summary still held would fit it, and only the second read shows that it was let go.
  // Each call is 31 s after the last, so the folder is listed each time.
  fs::rename(file, f.scratch / "aside");
  EXPECT_TRUE(f.sessions(T + 31).empty());
  fs::rename(f.scratch / "aside", file);
  EXPECT_EQ(f.sessions(T + 62).size(), 1u);
  EXPECT_EQ(f.index.transcriptReads(), 2) << "read again: its summary had been dropped";
}

// A listing lets go of the summaries of files gone, and only of those, whether the files still
// listed are in the chats' window or past it.
TEST(TerminalSessionIndex, AListingKeepsTheSummariesOfTheFilesItListsInTheWindowOrPastIt) {
  Fixture f;
  auto store = std::make_shared<TranscriptMetaStore>();
  TerminalSessionIndex index{f.scratch / "sessions", f.projects(),
                             [](const RegistryEntry&) { return true; }, store};
  const fs::path a = f.transcript(A, userLine("a"), T);
  const fs::path b = f.transcript(B, userLine("b"), T - 6 * kDay, "-work-old");
  const fs::path c = f.transcript(C, userLine("c"), T);
  const auto list = [&](double now) {
    return index.sessions({}, {}, "acc-1/org-1", "terminal:claude-w", Date{now},
                          TerminalSessionIndex::window);
  };
  EXPECT_EQ(list(T).size(), 3u);
  EXPECT_EQ(store->size(), 3u);

  // B is past the window now, and C gone.
  fs::remove(c);
  EXPECT_EQ(ids(list(T + 2 * kDay)), std::vector<std::string>{A});
  EXPECT_EQ(store->size(), 2u);
  // The summary is looked up by path together with size and time, which shows it still fits the
  // file as it is now. holds() asks by path alone.
  EXPECT_TRUE(store->find(b.string(), fs::file_size(b), Date{T - 6 * kDay}));
  EXPECT_FALSE(store->holds(c.string()));

  // Nothing gone: everything stays.
  EXPECT_EQ(list(T + 2 * kDay + 31).size(), 1u);
  EXPECT_EQ(store->size(), 2u);
  // B gone too, past the window as it was.
  fs::remove(b);
  // The call comes 31 s after the one before, enough for a new listing to notice that B's file has
  // gone, although B gave no chat in the last two calls.
  EXPECT_EQ(list(T + 2 * kDay + 62).size(), 1u);
  EXPECT_EQ(store->size(), 1u);
  EXPECT_TRUE(store->holds(a.string()));
}

TEST(TerminalSessionIndex, ALaterProcessTakesSummariesFromTheStoreAndReadsOnlyChangedFiles) {
  Fixture f;
  const fs::path storeFile = f.scratch / "transcript-summaries.json";
  f.transcript(A,
               userLine("first") + R"({"type":"ai-title","aiTitle":"Fixing the build"})"
                                   "\n",
               T);
  const fs::path changed = f.transcript(B, userLine("second"), T + 1);
  // Each call builds an index that remembers nothing itself, so a new store opened on the same
  // file stands in for a new process. With a null store there is nothing to take summaries from.
  auto index = [&](std::shared_ptr<TranscriptMetaStore> store) {
    return TerminalSessionIndex(
        f.scratch / "sessions", f.projects(), [](const RegistryEntry&) { return true; },
        std::move(store));
  };
  auto listed = [&](TerminalSessionIndex& used) {
    return used.sessions({}, {}, "acc-1/org-1", "terminal:claude-w", Date{T + 100},
                         TerminalSessionIndex::window);
  };
  {
    // The inner scope ends the first store and index before another store opens the file, so
    // anything found later must have come from disk.
    auto store = std::make_shared<TranscriptMetaStore>(storeFile);
    auto first = index(store);
    ASSERT_EQ(listed(first).size(), 2u);
    EXPECT_EQ(first.transcriptReads(), 2);
    store->saveInBackground();
    ASSERT_TRUE(store->save()) << "waits for the write it started";
  }
  const auto expected = [&] {
    auto fresh = index(nullptr);
    return listed(fresh);
  }();

  auto later = index(std::make_shared<TranscriptMetaStore>(storeFile));
  EXPECT_EQ(listed(later), expected);
  EXPECT_EQ(later.transcriptReads(), 0) << "nothing of an unchanged transcript is read";

  // Both size and time change, so the stored summary of B no longer fits, while that of A does:
  // one read instead of two. At T + 2 B is also the newest chat and comes first.
  putFile(changed, userLine("second") + R"({"type":"custom-title","customTitle":"Renamed"})"
                                        "\n");
  Fixture::setTime(changed, T + 2);
  auto again = index(std::make_shared<TranscriptMetaStore>(storeFile));
  const auto sessions = listed(again);
  EXPECT_EQ(again.transcriptReads(), 1);
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].title, "Renamed");

  // One text breaks off in the middle of the JSON, the other is well formed but carries a
  // different version. Both must be treated as an empty store: two reads and the full list, not an
  // error.
  for (const char* damaged : {"{\"version\":2,\"files\":[", "{\"version\":99,\"files\":{}}"}) {
    putFile(storeFile, damaged);
    auto rebuilt = index(std::make_shared<TranscriptMetaStore>(storeFile));
    EXPECT_EQ(listed(rebuilt).size(), 2u) << damaged;
    EXPECT_EQ(rebuilt.transcriptReads(), 2) << damaged;
  }

  // The folder does not exist, so neither write can succeed. The put() gives the store something
  // to save.
  TranscriptMetaStore homeless(f.scratch / "no/such/folder/transcript-summaries.json");
  homeless.put("/a.jsonl", 1, Date{T}, TranscriptMeta{});
  homeless.saveInBackground();
  EXPECT_FALSE(homeless.save()) << "a write that failed meanwhile is tried again and reported";
}

// A has a copy in each directory and counts as running in both. The copy in .claude-work is 50 s
// newer, so its profile must win, and of the two live entries only the winner's stays. B, found in
// one directory, passes through unchanged.
TEST(TerminalSessionIndex, MergingTwoDirectoriesListsASessionOnce) {
  ScratchFolder scratch;
  const fs::path home = scratch / "home";
  const std::string copied = userLine("shared");
  auto write = [&](const fs::path& dir, const std::string& id, double mtime) {
    const fs::path file = dir / "projects" / "-w" / (id + ".jsonl");
    fs::create_directories(file.parent_path());
    putFile(file, copied);
    Fixture::setTime(file, mtime);
  };
  write(home / ".claude", A, T);
  write(home / ".claude", B, T);
  write(home / ".claude-work", A, T + 50);

  CLIConfigDir::Merged merged;
  std::vector<CLIConfigDir::Part> parts;
  for (const auto& dir : CLIConfigDir::discover(home, {})) {
    // The index lives for one round of the loop only; the sessions it returned and the live
    // entries go on in parts until the merge.
    TerminalSessionIndex index(dir, [](const RegistryEntry&) { return true; });
    std::vector<RegistryEntry> live{liveEntry(A)};
    parts.push_back({dir.profileId(),
                     index.sessions({}, live, dir.identity(), dir.profileId(), Date{T + 100},
                                    TerminalSessionIndex::window),
                     live});
  }
  ASSERT_EQ(parts.size(), 2u);
  merged = CLIConfigDir::merge(parts);
  ASSERT_EQ(merged.sessions.size(), 2u);
  EXPECT_EQ(merged.sessions[0].id, A);
  EXPECT_EQ(merged.sessions[0].profileId, "terminal:claude-work");
  EXPECT_EQ(merged.sessions[1].id, B);
  ASSERT_EQ(merged.live.size(), 1u) << "the running entry of the copy that lost is dropped";
}

// The limit includes the ellipsis: "abcdef" at 4 gives three letters and the mark. It counts
// characters as a reader sees them, so "e" with a combining accent is one, and five of them at 3
// leave two and the mark. Blank lines at the start are skipped, U+2028 ends a line as a newline
// does, and no-break and ideographic spaces are trimmed too.
TEST(TerminalSessionIndex, Clip) {
  struct Case {
    std::string text;
    size_t count;
    std::string clipped;
  };
  const Case cases[] = {
      {"short", 80, "short"},
      {"\n\r\n  first line \t\nsecond", 80, "first line"},
      {"a\u2028b", 80, "a"},
      {"\u00a0 spaced\u3000", 80, "spaced"},
      {"abcdef", 4, "abc\u2026"},
      {"abcd", 4, "abcd"},
      {"e\u0301e\u0301e\u0301e\u0301e\u0301", 3, "e\u0301e\u0301\u2026"},
      {"\n\n", 80, ""},
      {"", 80, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TerminalSessionIndex::clip(c.text, c.count), c.clipped) << c.text;
  }
}

}  // namespace
}  // namespace nimbrel::terminal_session_index_test
