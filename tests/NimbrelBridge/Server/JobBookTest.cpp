/*
 * Checks a bounded store of jobs through its public calls: jobs are started for a device and
 * request id, finished by job id and pushed out when room runs short. Every test builds its own
 * book and passes times in as arguments, so no outcome hangs on a real clock. Callbacks record
 * what the book reports, and the records are compared with what its lookups still find.
 */
#include "NimbrelBridge/Server/JobBook.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace nimbrel::job_book_test {
namespace {

using bridge::JobBook;

const Date kNow{1700000000};

TEST(JobBook, OneJobPerDeviceAndRequestId) {
  JobBook book;
  const auto first = book.start("r-9", "stop", "c1", "dev-1", kNow);
  EXPECT_TRUE(first.isNew);
  EXPECT_TRUE(std::regex_match(first.job.id, std::regex("job-[0-9a-f]{8}-[0-9a-f]{3}")));
  EXPECT_EQ(first.job, (Job{first.job.id, "r-9", "stop", "c1", JobStatus::accepted, {}, kNow}));

  // The repeat differs in its second and third arguments and in its time, yet the first job comes
  // back unchanged: request id and device alone decide what counts as the same job.
  const auto again = book.start("r-9", "other", std::nullopt, "dev-1", kNow + 5);
  EXPECT_FALSE(again.isNew);
  EXPECT_EQ(again.job, first.job);
  EXPECT_EQ(book.size(), 1u);

  const auto elsewhere = book.start("r-9", "stop", "c1", "dev-2", kNow);
  EXPECT_TRUE(elsewhere.isNew);
  EXPECT_NE(elsewhere.job.id, first.job.id);
}

TEST(JobBook, FinishChangesTheJobAndTellsOutsideTheLock) {
  JobBook book;
  const auto started = book.start("r1", "stop", "c1", "dev-1", kNow);
  std::vector<std::pair<Job, std::string>> told;
  book.setOnChange([&](const Job& job, const std::string& device) {
    told.emplace_back(job, device);
    EXPECT_TRUE(book.job(job.id).has_value());  // the book may be used from the callback
  });
  book.finish(started.job.id, JobStatus::failed, "no");
  const auto done = book.finish(started.job.id, JobStatus::done, std::nullopt);
  ASSERT_TRUE(done);
  // A failed job can still become done, and finishing without a reason clears the earlier "no".
  EXPECT_EQ(done->status, JobStatus::done);
  EXPECT_EQ(done->reason, std::nullopt);
  EXPECT_EQ(done->at, kNow);
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0].first.reason, "no");
  EXPECT_EQ(told[1].second, "dev-1");
  EXPECT_FALSE(book.finish("job-unknown", JobStatus::done, std::nullopt));
  EXPECT_EQ(told.size(), 2u);
}

TEST(JobBook, KeepsTheLastFiveHundred) {
  JobBook book;
  // With i % 5 the 500 jobs fall evenly, 100 to a device, and r500 lands on dev-0 beside r0, the
  // oldest.
  const auto device = [](int i) { return "dev-" + std::to_string(i % 5); };
  const auto oldest = book.start("r0", "stop", "c1", device(0), kNow);
  for (int i = 1; i < 500; ++i)
    (void)book.start("r" + std::to_string(i), "stop", "c1", device(i), kNow);
  EXPECT_TRUE(book.job(oldest.job.id));
  (void)book.start("r500", "stop", "c1", device(0), kNow);
  EXPECT_EQ(book.size(), 500u);
  EXPECT_FALSE(book.job(oldest.job.id));
  int told = 0;
  book.setOnChange([&](const Job&, const std::string&) { ++told; });
  EXPECT_FALSE(book.finish(oldest.job.id, JobStatus::done, std::nullopt));
  EXPECT_EQ(told, 0);
  const auto reborn = book.start("r0", "stop", "c1", device(0), kNow);
  EXPECT_TRUE(reborn.isNew);
  EXPECT_NE(reborn.job.id, oldest.job.id);
}

TEST(JobBook, TellsOfUnfinishedJobsThatLeaveToMakeRoom) {
  JobBook book;
  std::vector<std::string> evicted;
  book.setOnEvict([&](const Job& job) { evicted.push_back(job.requestId); });
  const auto finished = book.start("done", "stop", "c1", "dev-1", kNow);
  (void)book.finish(finished.job.id, JobStatus::done, std::nullopt);
  const auto running = book.start("running", "stop", "c1", "dev-1", kNow);
  (void)book.finish(running.job.id, JobStatus::running, std::nullopt);
  (void)book.start("accepted", "stop", "c1", "dev-1", kNow);
  // Past its share, a device's own oldest jobs make room, the finished one first.
  for (int i = 3; i < 3 + static_cast<int>(JobBook::shareOfDevice); ++i)
    (void)book.start("r" + std::to_string(i), "stop", "c1", "dev-1", kNow);
  // With a share of S, the loop adds S jobs to the three already there, so three must leave. The
  // finished one goes without a call, which is why only the other two are listed, in the order
  // they were started.
  EXPECT_EQ(evicted, (std::vector<std::string>{"running", "accepted"}));
  EXPECT_EQ(book.size(), JobBook::shareOfDevice);
}

TEST(JobBook, AnIdInUseIsDrawnAgain) {
  // The first two draws are equal, so the second job's first draw collides with the first job's id
  // and a third draw settles it.
  int calls = 0;
  JobBook book([&] {
    ++calls;
    return calls <= 2 ? std::string("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE")
                      : std::string("11111111-2222-4333-8444-555555555555");
  });
  const auto first = book.start("r1", "stop", "c1", "dev-1", kNow);
  const auto second = book.start("r2", "stop", "c2", "dev-1", kNow);
  // The job id is "job-" and the first 12 characters of the drawn text in lower case.
  EXPECT_EQ(first.job.id, "job-aaaaaaaa-bbb");
  EXPECT_EQ(second.job.id, "job-11111111-222");
  EXPECT_EQ(book.job(first.job.id)->requestId, "r1");
  EXPECT_EQ(book.job(second.job.id)->requestId, "r2");
  EXPECT_EQ(book.size(), 2u);
}

}  // namespace
}  // namespace nimbrel::job_book_test
