/*
 * Covers a job's life on the wire: which statuses are final, how jobs are encoded, how their ids
 * are scoped, and how a request id is drawn from a command body. Most job tests start from
 * sampleJob, which has neither target nor reason, and fill in what they need.
 */
#include "NimbrelProtocol/Api/Jobs.hpp"

#include <gtest/gtest.h>

#include "NimbrelProtocol/Models/MacScope.hpp"
#include "WireTestSupport.hpp"

namespace nimbrel::jobs_test {
namespace {

using testing::reads;
using testing::wire;

Job sampleJob() {
  return Job{"job-1a2b3c4d-e5f", "r1", "stop", std::nullopt, JobStatus::accepted, std::nullopt,
             Date{1700000000.5}};
}

TEST(JobStatus, FinalStates) {
  for (auto [status, final] : {std::pair{JobStatus::accepted, false},
                               {JobStatus::running, false},
                               {JobStatus::done, true},
                               {JobStatus::failed, true},
                               {JobStatus::blocked, true}}) {
    EXPECT_EQ(isFinal(status), final) << json::rawValue(status);
  }
}

TEST(Job, WireFormRoundTrips) {
  Job job = sampleJob();
  const std::string bytes = wire(job);
  // Keys come out in alphabetical order, and the unset target and reason are left out rather than
  // written as null.
  EXPECT_EQ(bytes,
            R"({"at":1700000000.5,"command":"stop","id":"job-1a2b3c4d-e5f","requestId":"r1",)"
            R"("status":"accepted"})");
  EXPECT_EQ(json::decode<Job>(bytes).valueOr({}), job);

  job.target = "chat/1";
  job.status = JobStatus::failed;
  job.reason = "Nope";
  EXPECT_EQ(wire(Accepted{job}),
            R"({"job":{"at":1700000000.5,"command":"stop","id":"job-1a2b3c4d-e5f",)"
            R"("reason":"Nope","requestId":"r1","status":"failed","target":"chat\/1"}})");
  EXPECT_EQ(json::decode<Accepted>(wire(Accepted{job})).valueOr({}).job, job);
}

TEST(Job, StatusMustBeKnown) {
  // Left open after "status": so that each case can append its value and the closing brace.
  const std::string base = R"({"at":1,"command":"c","id":"j","requestId":"r","status":)";
  auto blocked = json::decode<Job>(base + R"("blocked"})");
  ASSERT_TRUE(blocked);
  EXPECT_TRUE(isFinal(blocked->status));
  EXPECT_FALSE(reads<Job>(base + R"("cancelled"})"));
  // Status names are case-sensitive, so "Done" fails although "done" is known.
  EXPECT_FALSE(reads<Job>(base + R"("Done"})"));
  EXPECT_FALSE(reads<Job>(R"({"command":"c","id":"j","requestId":"r","status":"done"})"));
  EXPECT_FALSE(reads<Accepted>("{}"));
}

TEST(Job, Scoped) {
  Job job = sampleJob();
  job.id = "job-abc";
  job.target = "chat-1";
  const Job scoped = job.scoped("m1");
  // Scoping puts the scope between the bytes 0x1f and 0x1e in front of both id and target; the
  // request id and time stay as they were.
  EXPECT_EQ(scoped.id, "\x1fm1\x1ejob-abc");
  // The literal is split because a hex escape takes in every hex digit that follows: the "c" of
  // "chat" would otherwise become part of \x1e.
  EXPECT_EQ(scoped.target,
            "\x1fm1\x1e"
            "chat-1");
  EXPECT_EQ(scoped.requestId, job.requestId);
  EXPECT_EQ(scoped.at, job.at);
  EXPECT_EQ(scoped.scoped("m1"), scoped);
  // An id that already carries a scope is kept, even when a different one is asked for, so
  // prefixes never stack.
  EXPECT_EQ(scoped.scoped("m2"), scoped);
  // A missing or empty scope leaves the job unchanged.
  EXPECT_EQ(job.scoped(std::nullopt), job);
  EXPECT_EQ(job.scoped(""), job);
  EXPECT_EQ(sampleJob().scoped("m1").target, std::nullopt);
}

TEST(PlainCommand, RequestIdOfAnyBody) {
  // A fixed generator makes the fallback visible: it is used when the id is absent, empty or not a
  // string, or when the body isn't a JSON object.
  const auto fresh = [] { return std::string("fresh-uuid"); };
  struct Case {
    std::string body;
    std::string requestId;
  } cases[] = {
      {R"({"requestId":"r1","text":"hi"})", "r1"},
      {R"({"requestId":""})", "fresh-uuid"},
      {R"({"text":"hi"})", "fresh-uuid"},
      {R"({"requestId":5})", "fresh-uuid"},
      {"", "fresh-uuid"},
      {"[]", "fresh-uuid"},
  };
  for (const auto& c : cases) EXPECT_EQ(PlainCommand::requestIdOf(c.body, fresh), c.requestId);
  EXPECT_EQ(wire(PlainCommand{"r1"}), R"({"requestId":"r1"})");
}

}  // namespace
}  // namespace nimbrel::jobs_test
