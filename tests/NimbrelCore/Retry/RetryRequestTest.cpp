#include "NimbrelCore/Retry/RetryRequest.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace nimbrel::retry_request_test
