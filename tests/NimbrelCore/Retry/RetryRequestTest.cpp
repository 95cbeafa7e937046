#include "NimbrelCore/Retry/RetryRequest.hpp"

#include <gtest/gtest.h>

#include <string>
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

}  // namespace
}  // namespace nimbrel::retry_request_test
