/*
 * Runs the engine, its request file and its lock on real files, and where it matters in real
 * processes, inside a folder made for each test. An engine built with true owns the state and
 * applies requests; one built with false passes them on through the request file. The tests write
 * a state, load it, act on it and then read the folder again, often with a second engine, to see
 * what was really saved. Forked children leave through _exit, so they never go on to run the rest
 * of the test program.
 */
#include "NimbrelCore/Retry/RetryEngine.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "Platform/AtomicFile.hpp"
#include "Platform/FilesTestSupport.hpp"

namespace nimbrel::retry_engine_test {
namespace {

namespace fs = std::filesystem;

class RetryEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs apart. The folder is cleared first as well
    // as last, since a run that was killed may have left one under the same name.
    folder_ = fs::temp_directory_path() /
              ("nimbrel-retry-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  RetryEngine::Files files() const { return {folder_ / "state.json", folder_ / "retry-request"}; }

  // The engine names an item by its session and failure time: item("b", 200, ...) is found as
  // b@200. Two items of one session therefore need different times.
  static RetryItem item(std::string session, double failedAt, RetryItem::Status status,
                        std::string profile = "default") {
    RetryItem result;
    result.sessionId = std::move(session);
    result.profileId = std::move(profile);
    result.title = "t";
    result.cwd = "/w";
    result.failedAt = Date{failedAt};
    result.status = status;
    return result;
  }

  void writeState(const std::vector<RetryItem>& items) {
    // A failed ASSERT in a helper ends only the helper: the test is marked as failed but goes on.
    auto bytes = json::encode(EngineState{items}, json::Style::enginePretty());
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(writeFileAtomically(files().state, *bytes));
  }

  fs::path folder_;
};

TEST_F(RetryEngineTest, RequestLinesParseAsTheOwnerReadsThem) {
  // Empty lines give nothing, blanks around the star are dropped, and "item:" with nothing behind
  // it is still an item request with an empty id. CR LF ends one line, and the bytes e2 80 a8
  // (U+2028) also end one, so x and y become two profiles.
  const auto requests =
      RetryRequest::parse("dismiss:a@1\n\n  *  \nitem:\r\nwork\r\nx\xe2\x80\xa8y");
  const std::vector<RetryRequest> expected{
      RetryRequest::dismiss("a@1"),  RetryRequest::all(),        RetryRequest::item(""),
      RetryRequest::profile("work"), RetryRequest::profile("x"), RetryRequest::profile("y")};
  EXPECT_EQ(requests, expected);
  for (const auto& request : expected) {
    EXPECT_EQ(RetryRequest::parse(request.line()), std::vector<RetryRequest>{request});
  }
}

TEST_F(RetryEngineTest, AppendedRequestsFromTwoProcessesAreAllTaken) {
  const auto file = files().requests;
  const pid_t child = fork();
  if (child == 0) {
    for (int i = 0; i < 200; ++i)
      RetryRequest::append(RetryRequest::item("c" + std::to_string(i)), file);
    _exit(0);
  }
  std::vector<RetryRequest> taken;
  for (int i = 0; i < 200; ++i) {
    RetryRequest::append(RetryRequest::profile("p" + std::to_string(i)), file);
    // Takes at 0, 50, 100 and 150, while the child may be in the middle of an append. A line
    // written to a file that had already been moved and read would be lost, and the total would
    // fall short of 400.
    if (i % 50 == 0) {
      auto part = RetryRequest::take(file);
      taken.insert(taken.end(), part.begin(), part.end());
    }
  }
  int status = 0;
  // The last take has to come after the child's exit, or lines it had yet to write would be
  // missed.
  waitpid(child, &status, 0);
  auto rest = RetryRequest::take(file);
  taken.insert(taken.end(), rest.begin(), rest.end());
  EXPECT_EQ(taken.size(), 400u);
  EXPECT_FALSE(fs::exists(file));
  // Whatever is still in the folder is a file that a take moved aside and didn't remove, and each
  // one fails the test.
  for (const auto& entry : fs::directory_iterator(folder_)) ADD_FAILURE() << entry.path();
}

TEST_F(RetryEngineTest, OwnerAppliesRequestsAndSavesNonOwnerHandsThemOn) {
  writeState({item("a", 100, RetryItem::Status::waiting), item("b", 200, RetryItem::Status::failed),
              item("b", 300, RetryItem::Status::waiting, "work"),
              item("c", 400, RetryItem::Status::verifying)});

  RetryEngine other(false, files());
  other.load();
  // Without ownership the request only reaches the file; the item in memory keeps its old reset
  // time until an owner acts.
  other.request(RetryRequest::all());
  EXPECT_TRUE(fs::exists(files().requests));
  EXPECT_NE(other.items()[0].resetsAt, RetryEngine::forcedAt);

  RetryEngine owner(true, files());
  owner.load();
  owner.takeRequests();
  EXPECT_EQ(owner.items()[0].resetsAt, RetryEngine::forcedAt);
  EXPECT_EQ(owner.items()[1].status, RetryItem::Status::failed);  // "all" leaves failed items

  EXPECT_TRUE(owner.retryNowSession("b"));  // the newest waiting-or-failed item of the chat
  EXPECT_EQ(owner.items()[2].resetsAt, RetryEngine::forcedAt);
  // Naming an item revives it even after it failed, with its attempts back at zero. An item being
  // verified, such as c@400, is refused.
  EXPECT_TRUE(owner.retryNowItem("b@200"));
  EXPECT_EQ(owner.items()[1].status, RetryItem::Status::waiting);
  EXPECT_EQ(owner.items()[1].note, "Retrying now");
  EXPECT_EQ(owner.items()[1].attempts, 0);
  EXPECT_FALSE(owner.retryNowItem("c@400"));
  owner.dismiss("a@100");

  // The test never calls saveState, so what this engine finds was saved by the owner's own
  // actions. With a@100 dismissed, index 0 is now b@200.
  RetryEngine reader(false, files());
  reader.load();
  ASSERT_EQ(reader.items().size(), 3u);
  EXPECT_EQ(reader.items()[0].resetsAt, RetryEngine::forcedAt);  // the marker survives the file
}

TEST_F(RetryEngineTest, AnUndecodableStateIsSetAsideBeforeTheOwnersFirstSave) {
  auto bytes = json::encode(EngineState{{item("a", 1, RetryItem::Status::waiting)}},
                            json::Style::enginePretty());
  ASSERT_TRUE(bytes);
  std::string later = *bytes;
  later.replace(later.find("\"waiting\""), 9, "\"paused\"");  // a status of a later version
  // One text is valid JSON with a status the engine doesn't know, the other is cut in half and
  // isn't JSON at all. Both must be kept whole.
  const std::string cases[] = {later, bytes->substr(0, bytes->size() / 2)};
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    for (const auto& name : files_test::namesIn(folder_)) fs::remove(folder_ / name);
    files_test::putFile(files().state, text);
    // This takes the name that a copy set aside in the current second would get, so the owner must
    // find another name instead of replacing the earlier copy.
    files_test::putFile(fs::path(files().state.string() + ".corrupt-" +
                                 std::to_string(static_cast<long long>(std::time(nullptr)))),
                        "an earlier one");
    RetryEngine owner(true, files());
    owner.load();
    ASSERT_TRUE(owner.stateSetAside());
    owner.saveState();
    EXPECT_EQ(readWholeFile(*owner.stateSetAside()).valueOr(""), text);
    EXPECT_EQ(owner.stateSetAside()->filename().string().rfind("state.json.corrupt-", 0), 0u);
    std::vector<std::string> texts;
    for (const auto& name : files_test::namesIn(folder_)) {
      texts.push_back(readWholeFile(folder_ / name).valueOr(""));
    }
    EXPECT_EQ(texts.size(), 3u);  // the earlier copy, this one and the new state
    EXPECT_NE(std::find(texts.begin(), texts.end(), "an earlier one"), texts.end());
  }
}

TEST_F(RetryEngineTest, UnreadableStateKeepsItemsAndIsNotOverwrittenByNonOwners) {
  std::ofstream(files().state) << "{ not json";
  // The function maps each loaded profile id, which is why "default" is seen as "default!" below.
  RetryEngine engine(false, files(), [](const std::string& id) { return id + "!"; });
  engine.load();
  EXPECT_TRUE(engine.items().empty());
  engine.saveState();
  ASSERT_TRUE(engine.stateSetAside());
  EXPECT_EQ(readWholeFile(*engine.stateSetAside()).valueOr(""), "{ not json");
  // The non-owner's save has put no new state where the bad one was.
  EXPECT_FALSE(fs::exists(files().state));

  writeState({item("a", 1, RetryItem::Status::waiting)});
  engine.refreshState();
  ASSERT_EQ(engine.items().size(), 1u);
  EXPECT_EQ(engine.items()[0].profileId, "default!");
  // A missing file is not read as an empty state: the items already loaded stay.
  fs::remove(files().state);
  engine.refreshState();
  EXPECT_EQ(engine.items().size(), 1u);
}

TEST_F(RetryEngineTest, OnlyOneProcessOwnsTheEngineLock) {
  const auto lock = folder_ / "lockdir" / "engine.lock";
  // The first pipe carries the child's result to the test, the second tells the child when to
  // exit. Until then the child sits in read() and keeps the lock.
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t child = fork();
  if (child == 0) {
    const char result = EngineLock::acquire(lock) ? '1' : '0';
    (void)!write(ready[1], &result, 1);
    char wait;
    (void)!read(done[0], &wait, 1);
    _exit(0);
  }
  char childResult = 0;
  // Blocks until the child has tried for the lock, so the second process can't get there first.
  ASSERT_EQ(read(ready[0], &childResult, 1), 1);
  EXPECT_EQ(childResult, '1');
  // The child holds it, so a second process cannot own the engine; this test process
  // never takes the lock for real, so other tests are not affected.
  const pid_t second = fork();
  // Exit code 0 stands for the hoped-for result, so it means refused here and acquired in the
  // third process.
  if (second == 0) _exit(EngineLock::acquire(lock) ? 1 : 0);
  int status = 0;
  waitpid(second, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  (void)!write(done[1], "x", 1);
  // The holder must be gone before the third process tries, since its exit is what frees the lock.
  waitpid(child, &status, 0);
  const pid_t third = fork();
  if (third == 0) _exit(EngineLock::acquire(lock) ? 0 : 1);
  waitpid(third, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);  // free again once the owner exited
}

}  // namespace
}  // namespace nimbrel::retry_engine_test
