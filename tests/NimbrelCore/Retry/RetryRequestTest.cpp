/*
 * Checks the request file as a line protocol between writers and the owner: which requests are
 * written, which are refused, and how take() removes the file without losing a late line. The
 * reporting form of append returns a Status, and the silent form is run on the same input to show
 * that it has no more effect. The last test plays a slow writer itself, holding the file lock
 * while a second thread takes the file.
 */
#include "NimbrelCore/Retry/RetryRequest.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "NimbrelCore/CoreTestSupport.hpp"

namespace nimbrel::retry_request_test {
namespace {

namespace fs = std::filesystem;
using core_test::contentOf;
using core_test::ScratchFolder;

TEST(RetryRequest, AppendReportingTellsWhetherTheLineWasWritten) {
  ScratchFolder scratch;
  const fs::path file = scratch / "retry-request";
  EXPECT_TRUE(RetryRequest::appendReporting(RetryRequest::all(), file).ok());
  EXPECT_TRUE(RetryRequest::appendReporting(RetryRequest::item("local_a"), file).ok());
  EXPECT_EQ(contentOf(file), "*\nitem:local_a\n");

  // A folder in the file's place, or no folder for it: a sentence naming the file.
  for (const fs::path& unwritable : {scratch / "folder", scratch / "missing/retry-request"}) {
    // In the second round the folder is already there; create_directory then returns false and
    // doesn't throw.
    fs::create_directory(scratch / "folder");
    const Status status = RetryRequest::appendReporting(RetryRequest::all(), unwritable);
    ASSERT_FALSE(status.ok()) << unwritable;
    EXPECT_NE(status.error().message.find(unwritable.string()), std::string::npos)
        << status.error().message;
    // The silent form still says nothing and writes nothing.
    RetryRequest::append(RetryRequest::all(), unwritable);
  }
  EXPECT_FALSE(fs::exists(scratch / "missing"));
}

TEST(RetryRequest, AnIdWithALineBreakOrControlIsRefusedAndNothingWritten) {
  ScratchFolder scratch;
  const fs::path file = scratch / "retry-request";
  // Written as it stands, the first id would read back as three requests: the profile "terminal",
  // all, and a dismissal of X. The string with a NUL needs its length given, as the literal alone
  // would end at the NUL.
  for (const std::string& id : std::vector<std::string>{
           "terminal\n*\ndismiss:X", "a\rb", "a\x0b", "a\x0c", "a\x1b[2J", "a\x7f", "a\u0085b",
           "a\u009bb", "a\u2028b", "a\u2029b", std::string("a\0b", 3), "\t"}) {
    for (const RetryRequest& request :
         {RetryRequest::profile(id), RetryRequest::item(id), RetryRequest::dismiss(id)}) {
      const Status status = RetryRequest::appendReporting(request, file);
      ASSERT_FALSE(status.ok()) << ::testing::PrintToString(id);
      EXPECT_EQ(status.error().message, RetryRequest::idRefusal);
      RetryRequest::append(request, file);
    }
  }
  EXPECT_FALSE(fs::exists(file));
  // Text that is merely unusual goes through.
  ASSERT_TRUE(RetryRequest::appendReporting(RetryRequest::profile("w\u00f6rk \u00a0x"), file).ok());
  EXPECT_EQ(contentOf(file), "w\u00f6rk \u00a0x\n");
}

// The owner moves the file to a name of its own (the process id and a UUID) and waits there for
// a writer that still holds the lock.
TEST(RetryRequest, TakeMovesTheFileToANameWithThePidAndAUuid) {
  ScratchFolder scratch;
  const fs::path file = scratch / "retry-request";
  ASSERT_TRUE(RetryRequest::appendReporting(RetryRequest::item("local_a"), file).ok());
  // Opened before the move, this descriptor stays with the file through its rename, as that of a
  // real writer would.
  const int writer = ::open(file.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::flock(writer, LOCK_EX), 0);

  std::vector<RetryRequest> taken;
  // take() blocks until the lock is released, so it needs a thread of its own. An flock belongs to
  // the open file and not to the process, so it holds between two threads too.
  std::thread owner([&] { taken = RetryRequest::take(file); });
  std::string aside;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The time limit turns a move that never happens into a failed match below, not an endless loop.
  while (aside.empty() && std::chrono::steady_clock::now() < deadline) {
    for (const auto& entry : fs::directory_iterator(scratch.path())) {
      if (entry.path() != file) aside = entry.path().filename().string();
    }
    if (aside.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(std::regex_match(
      aside, std::regex("\\.retry-request\\." + std::to_string(::getpid()) +
                        "\\.[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
      << aside;
  // This line arrives after the rename but before the lock is released, and it must still be
  // taken, as the second request. Closing the only descriptor releases the lock.
  ASSERT_EQ(::write(writer, "*\n", 2), 2);
  ::close(writer);
  owner.join();
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[1].kind, RetryRequest::Kind::all);
  // The moved file is deleted once it has been read.
  EXPECT_TRUE(fs::is_empty(scratch.path()));
}

}  // namespace
}  // namespace nimbrel::retry_request_test
