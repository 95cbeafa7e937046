/*
 * Checks the index that turns the session record files of a profile into a sorted list of chats.
 * The fixture holds a scratch folder, a clock moved by hand and one index; tests write records
 * with chosen modification times and ask for the sessions again. Because the index caches by time
 * stamp, many tests rewrite a file and put the old stamp back: the title or id that returns shows
 * whether the file was read or the cache answered. Age limits and the settling of fresh records
 * are measured against the same clock.
 */
#include "NimbrelCore/Desktop/SessionIndex.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>

#include "NimbrelCore/CoreTestSupport.hpp"

namespace nimbrel::session_index_test {
namespace {

using namespace core_test;
namespace fs = std::filesystem;

// All times hang on this fixed moment in seconds, so no result depends on when the tests run.
constexpr double kNow = 1'800'000'000;
constexpr double kDay = 86400;

// Sets access and modification time alike. It must come after the file's last write, since writing
// moves the stamp to the real time.
void setModified(const fs::path& file, double seconds) {
  timespec times[2];
  // Rounding down keeps the nanoseconds between zero and one second: kNow - 60.25 becomes the
  // whole second kNow - 61 plus 750,000,000 ns.
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(std::floor(seconds));
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>((seconds - std::floor(seconds)) * 1e9);
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << std::strerror(errno);
}

class SessionIndexTest : public ::testing::Test {
 protected:
  // The index is built from the clock, so clock_ must stay declared before index_: members are
  // initialised in that order. The test and the index share the clock, and advancing it here is
  // seen there.
  SessionIndexTest() : clock_(std::make_shared<ManualClock>(kNow)), index_(clock_) {}

  // Creates the data folder only. The sessions folder inside it appears with the first record.
  Profile profile(const std::string& id) {
    const fs::path data = scratch_ / id;
    fs::create_directories(data);
    return Profile{id, id, Url::file(data, true), std::nullopt};
  }

  // Writes a record under <profile>/claude-code-sessions/<relative> with a modification time.
  fs::path record(const Profile& owner, const std::string& relative, const std::string& json,
                  double modified = kNow - 3600) {
    // The default age of one hour is well away from both the just-written case and the eight-day
    // limit, so tests that don't mention time avoid both.
    const fs::path file = owner.dataDir.filePath() / "claude-code-sessions" / relative;
    fs::create_directories(file.parent_path());
    putFile(file, json);
    setModified(file, modified);
    return file;
  }

  // Keeps the order of the chats, so comparing ids checks the sorting as well.
  static std::vector<std::string> ids(const std::vector<SessionInfo>& chats) {
    std::vector<std::string> result;
    for (const auto& chat : chats) result.push_back(chat.id);
    return result;
  }
  static std::vector<std::string> titles(const std::vector<SessionInfo>& chats) {
    std::vector<std::string> result;
    for (const auto& chat : chats) result.push_back(chat.title);
    return result;
  }

  ScratchFolder scratch_;
  std::shared_ptr<ManualClock> clock_;
  SessionIndex index_;
};

TEST_F(SessionIndexTest, ReadsRecordsThreeLevelsDown) {
  const Profile work = profile("work");
  // The sessions folder doesn't exist yet, which gives an empty list and no error.
  EXPECT_TRUE(index_.sessions(work).empty());

  const fs::path file = record(work, "acct/org/local_x.json",
                               R"({"sessionId":"s1","cwd":"/Users/me/proj","lastActivityAt":1.7e12,
                                   "cliSessionId":"c1","model":"m","permissionMode":"plan",
                                   "isArchived":true,"error":"boom","errorAt":1700000000500,
                                   "pendingToolPermissions":[{}],"priorCliSessionIds":["p1","p2"],
                                   "unknown":{"x":1}})",
                               kNow - 60.25);
  // Times in the record are milliseconds: 1.7e12 becomes 1.7e9 seconds, and 1700000000500 keeps
  // its half second. The record has no title, so the last part of cwd, "proj", is used. The
  // account field holds both folder levels, "acct/org", and the unknown key is ignored.
  auto chats = index_.sessions(work);
  ASSERT_EQ(chats.size(), 1u);
  SessionInfo expected;
  expected.id = "s1";
  expected.cliSessionId = "c1";
  expected.priorCliSessionIds = {"p1", "p2"};
  expected.profileId = "work";
  expected.accountUuid = "acct/org";
  expected.folder = "acct/org";
  expected.title = "proj";
  expected.cwd = "/Users/me/proj";
  expected.model = "m";
  expected.permissionMode = "plan";
  expected.lastActivityAt = Date{1.7e9};
  expected.isArchived = true;
  expected.desktopError = "boom";
  expected.desktopErrorAt = Date{1700000000.5};
  expected.hasPendingPermission = true;
  expected.recordModifiedAt = Date{kNow - 60.25};
  EXPECT_EQ(chats[0], expected);

  // What parse gives by itself.
  auto parsed = SessionIndex::parse(file, "p", "a/b");
  ASSERT_TRUE(parsed);
  // The folder and the modification time are filled in by the index, not by parse, which leaves
  // them at their defaults.
  EXPECT_EQ(parsed->recordModifiedAt, Date::distantPast());
  EXPECT_EQ(parsed->folder, "");
  EXPECT_EQ(parsed->accountUuid, "a/b");
  EXPECT_EQ(parsed->profileId, "p");
}

TEST_F(SessionIndexTest, ParseIsLenientPerKey) {
  const fs::path file = scratch_ / "local_r.json";
  // A value of the wrong type counts as absent and leaves the rest of the record usable, but
  // sessionId must be a string or the record is rejected. Lists are taken whole or not at all:
  // "a", 2, "b" gives no prior ids. Pending permissions need an array with something in it; an
  // object doesn't count. The title falls back to the last part of cwd, even after a trailing
  // slash, and 1500 ms becomes 1.5 seconds.
  struct Case {
    const char* json;
    std::optional<std::string> title;  // nothing: the record is rejected
    bool pending = false;
    std::vector<std::string> prior;
    Date lastActivity = Date::distantPast();
  } cases[] = {
      {R"({"sessionId":"s","cwd":"/a/b/proj/","title":""})", "proj"},
      {R"({"sessionId":"s","title":""})", ""},
      {R"({"sessionId":"s","cwd":"/"})", "/"},
      {R"({"sessionId":"s","cwd":7,"title":"T"})", "T"},
      {R"({"sessionId":"s","lastActivityAt":"1700000000000"})", ""},
      {R"({"sessionId":"s","lastActivityAt":null,"isArchived":"yes"})", ""},
      {R"({"sessionId":"s","pendingToolPermissions":[]})", "", false},
      {R"({"sessionId":"s","pendingToolPermissions":{"a":1}})", "", false},
      {R"({"sessionId":"s","pendingToolPermissions":[1]})", "", true},
      {R"({"sessionId":"s","priorCliSessionIds":["a",2,"b"]})", "", false, {}},
      {R"({"sessionId":"s","priorCliSessionIds":["a","b"]})", "", false, {"a", "b"}},
      {R"({"sessionId":"s","lastActivityAt":1500})", "", false, {}, Date{1.5}},
      {R"({"sessionId":"s","lastActivityAt":1e400})", std::nullopt},  // not JSON any more
      {R"({"sessionId":7})", std::nullopt},
      {R"({"cwd":"/a"})", std::nullopt},
      {R"(["sessionId"])", std::nullopt},
      {R"({"sessionId":"s",)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    putFile(file, c.json);
    auto info = SessionIndex::parse(file, "p", "a");
    // Stops the test on a mismatch, because the lines below read through both optionals.
    ASSERT_EQ(info.has_value(), c.title.has_value()) << c.json;
    if (!info) continue;
    EXPECT_EQ(info->title, *c.title) << c.json;
    EXPECT_EQ(info->hasPendingPermission, c.pending) << c.json;
    EXPECT_EQ(info->priorCliSessionIds, c.prior) << c.json;
    EXPECT_EQ(info->lastActivityAt, c.lastActivity) << c.json;
    // One case has "yes" here, which must not pass for true.
    EXPECT_FALSE(info->isArchived) << c.json;
    EXPECT_FALSE(info->cliSessionId) << c.json;
  }
  EXPECT_FALSE(SessionIndex::parse(scratch_ / "missing.json", "p", "a"));
}

TEST_F(SessionIndexTest, UnchangedRecordsAreNotReadAgain) {
  const Profile work = profile("work");
  const double modified = kNow - 3600;
  const fs::path file =
      record(work, "a/o/local_1.json", R"({"sessionId":"s","title":"first"})", modified);
  EXPECT_EQ(titles(index_.sessions(work)), std::vector<std::string>{"first"});

  // New content under the old time stamp: the cached record stands.
  putFile(file, R"({"sessionId":"s","title":"second"})");
  // Without this the rewrite itself would change the stamp, and the record would rightly be read
  // again.
  setModified(file, modified);
  EXPECT_EQ(titles(index_.sessions(work)), std::vector<std::string>{"first"});

  // Half a second is enough to count as a change, so stamps must be compared with their fractions
  // and not in whole seconds.
  setModified(file, modified + 0.5);
  EXPECT_EQ(titles(index_.sessions(work)), std::vector<std::string>{"second"});
}

TEST_F(SessionIndexTest, RecordsWrittenJustBeforeAReadAreReadOnceMore) {
  // Time stamps move in clock ticks: two writes within one tick share a time stamp.
  const Profile work = profile("work");
  // Read only 4 ms after its stamp, this record could still change without the stamp moving, so
  // the cached copy is provisional.
  const fs::path file =
      record(work, "a/o/local_1.json", R"({"sessionId":"s","title":"first"})", kNow - 0.004);
  EXPECT_EQ(titles(index_.sessions(work)), std::vector<std::string>{"first"});
  putFile(file, R"({"sessionId":"s","title":"second"})");
  setModified(file, kNow - 0.004);
  // The stamp is now about five seconds old, so the read that follows can be final.
  clock_->advance(5);
  EXPECT_EQ(titles(index_.sessions(work)), std::vector<std::string>{"second"});
  // Settled now: an unchanged time stamp is trusted again.
  putFile(file, R"({"sessionId":"s","title":"third"})");
  setModified(file, kNow - 0.004);
  EXPECT_EQ(titles(index_.sessions(work)), std::vector<std::string>{"second"});
}

// A stamp in the future never looks old enough to have settled until the clock passes it. Treating
// it as just written would mean reading the file on every call, so it is cached at once and only a
// different stamp brings a new read.
TEST_F(SessionIndexTest, RecordsStampedAheadOfTheClockAreReadOnlyOnce) {
  const Profile work = profile("work");
  const fs::path file =
      record(work, "a/o/local_1.json", R"({"sessionId":"s","title":"first"})", kNow + 3600);
  EXPECT_EQ(titles(index_.sessions(work)), std::vector<std::string>{"first"});
  putFile(file, R"({"sessionId":"s","title":"second"})");
  setModified(file, kNow + 3600);
  EXPECT_EQ(titles(index_.sessions(work)), std::vector<std::string>{"first"});
  setModified(file, kNow + 3601);
  EXPECT_EQ(titles(index_.sessions(work)), std::vector<std::string>{"second"});
}

// Failures are cached like good records, so a broken file isn't parsed again on each call.
TEST_F(SessionIndexTest, BadRecordsAreSkippedAndRememberedUntilTheyChange) {
  const Profile work = profile("work");
  record(work, "a/o/local_good1.json", R"({"sessionId":"g1","lastActivityAt":2000})");
  const fs::path broken = record(work, "a/o/local_broken.json", R"({"sessionId":)");
  record(work, "a/o/local_noid.json", R"({"cwd":"/x"})");
  record(work, "b/o/local_good2.json", R"({"sessionId":"g2","lastActivityAt":1000})");
  EXPECT_EQ(ids(index_.sessions(work)), (std::vector<std::string>{"g1", "g2"}));

  putFile(broken, R"({"sessionId":"fixed","lastActivityAt":3000})");
  // This is the stamp the broken version had, so the remembered failure stands although the
  // content is now valid.
  setModified(broken, kNow - 3600);
  EXPECT_EQ(ids(index_.sessions(work)), (std::vector<std::string>{"g1", "g2"}));
  setModified(broken, kNow - 3000);
  // The repaired record leads because its activity, 3000, is later than 2000 and 1000.
  EXPECT_EQ(ids(index_.sessions(work)), (std::vector<std::string>{"fixed", "g1", "g2"}));
}

TEST_F(SessionIndexTest, RecordsOlderThanEightDaysAtFirstSightAreNotRead) {
  const Profile work = profile("work");
  const fs::path old =
      record(work, "a/o/local_old.json", R"({"sessionId":"old"})", kNow - 9 * kDay);
  // Exactly eight days is already too old; the record one second younger is the only one accepted.
  record(work, "a/o/local_edge.json", R"({"sessionId":"edge"})", kNow - 8 * kDay);
  record(work, "a/o/local_young.json", R"({"sessionId":"young"})", kNow - 8 * kDay + 1);
  EXPECT_EQ(ids(index_.sessions(work)), std::vector<std::string>{"young"});

  // Being passed over for age isn't final: a newer stamp gives the record another chance.
  setModified(old, kNow - kDay);
  EXPECT_EQ(ids(index_.sessions(work)), (std::vector<std::string>{"young", "old"}));

  // A record read while young stays listed as it ages; a new index applies the limit anew.
  clock_->advance(30 * kDay);
  EXPECT_EQ(ids(index_.sessions(work)), (std::vector<std::string>{"young", "old"}));
  // By now both listed records are more than 30 days old. The fixture's index keeps them because
  // it has read them, while this one meets them for the first time and skips them.
  SessionIndex fresh(clock_);
  EXPECT_TRUE(fresh.sessions(work).empty());
}

TEST_F(SessionIndexTest, VanishedRecordsGoWhileOtherProfilesStayCached) {
  const Profile work = profile("work");
  // The id begins with "work", so this profile's path starts with the other one's text. Pruning by
  // a bare text prefix would wrongly drop these entries as well.
  const Profile home = profile("work-home");
  const fs::path gone = record(work, "a/o/local_1.json", R"({"sessionId":"w1"})");
  record(work, "a/o/local_2.json", R"({"sessionId":"w2"})");
  const fs::path kept = record(home, "a/o/local_1.json", R"({"sessionId":"h1","title":"old"})");
  EXPECT_EQ(index_.sessions(work).size(), 2u);
  EXPECT_EQ(titles(index_.sessions(home)), std::vector<std::string>{"old"});

  fs::remove(gone);
  EXPECT_EQ(ids(index_.sessions(work)), std::vector<std::string>{"w2"});
  // The other profile's entry survived the pruning: still served from the cache.
  putFile(kept, R"({"sessionId":"h1","title":"new"})");
  setModified(kept, kNow - 3600);
  // The old title proves that listing the first profile didn't evict this entry; a new read would
  // give "new".
  EXPECT_EQ(titles(index_.sessions(home)), std::vector<std::string>{"old"});

  // Coming back under the same time stamp, a record is read again.
  putFile(gone, R"({"sessionId":"w1-again"})");
  setModified(gone, kNow - 3600);
  // The removal above dropped the cached entry, so even the same stamp can't bring back the old id
  // "w1".
  auto again = ids(index_.sessions(work));
  // Neither record has an activity time, so they tie and the order depends on the folder listing.
  std::sort(again.begin(), again.end());
  EXPECT_EQ(again, (std::vector<std::string>{"w1-again", "w2"}));
}

// Each record but the first breaks one rule: a wrong suffix, prefix or letter case, a hidden
// folder at either level, or a depth other than three. Their contents are valid, so only name or
// place can exclude them.
TEST_F(SessionIndexTest, OnlyRecordNamesAtTheThirdLevelCount) {
  const Profile work = profile("work");
  record(work, "a/o/local_1.json", R"({"sessionId":"yes"})");
  record(work, "a/o/local_2.json.tmp", R"({"sessionId":"tmp"})");
  record(work, "a/o/2.json", R"({"sessionId":"plain"})");
  record(work, "a/o/local_3.JSON", R"({"sessionId":"case"})");
  record(work, "a/.hidden/local_4.json", R"({"sessionId":"hidden-org"})");
  record(work, ".hidden/o/local_5.json", R"({"sessionId":"hidden-account"})");
  record(work, "a/o/deeper/local_6.json", R"({"sessionId":"deep"})");
  record(work, "a/local_7.json", R"({"sessionId":"shallow"})");
  // The name fits but it is a folder, which must not be taken for a record.
  fs::create_directories(work.dataDir.filePath() / "claude-code-sessions/a/o/local_8.json");
  EXPECT_EQ(ids(index_.sessions(work)), std::vector<std::string>{"yes"});
}

TEST_F(SessionIndexTest, NewestFirstWithTiesInListingOrder) {
  const Profile work = profile("work");
  for (const char* name : {"a", "b", "c", "d", "e", "f"}) {
    record(work, std::string("acct/org/local_") + name + ".json",
           std::string(R"({"sessionId":")") + name + R"(","lastActivityAt":5000})");
  }
  record(work, "acct/org/local_new.json", R"({"sessionId":"new","lastActivityAt":9000})");
  // The time is a string, so it is ignored and the record sorts as the oldest.
  record(work, "acct/org/local_none.json", R"({"sessionId":"none","lastActivityAt":"9000"})");

  std::vector<std::string> listed;
  const fs::path folder = work.dataDir.filePath() / "claude-code-sessions/acct/org";
  // The order of a folder listing is up to the file system, so the expected order of the ties is
  // read from the folder itself instead of being written down.
  DIR* dir = ::opendir(folder.c_str());
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    // Picks the six tied records: "local_" plus one letter plus ".json" is 12 characters, while
    // "local_new.json" has 14. The letter at position 6 is also the session id.
    if (name.size() == 12 && name.starts_with("local_")) listed.push_back(name.substr(6, 1));
  }
  ::closedir(dir);

  std::vector<std::string> expected = {"new"};
  // A sort that didn't keep equal elements in place could shuffle these six and fail the
  // comparison.
  expected.insert(expected.end(), listed.begin(), listed.end());
  expected.push_back("none");
  EXPECT_EQ(ids(index_.sessions(work)), expected);
}

}  // namespace
}  // namespace nimbrel::session_index_test
