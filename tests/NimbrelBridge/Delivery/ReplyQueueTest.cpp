/*
 * Exercises a queue of replies grouped by chat and mirrored to a JSON file. Replies move from
 * waiting to taken, come back marked as failed, and wait again after a retry. The tests compare
 * the queue in memory with the raw file text and with a second queue opened on the same path,
 * which shows what would survive a restart. The fixture supplies a scratch folder, a path in a
 * subfolder that does not exist yet and a clock moved by hand.
 */
#include <gtest/gtest.h>

#include "NimbrelBridge/Delivery/DeliveryStoreTestSupport.hpp"
#include "NimbrelBridge/Delivery/ReplyQueue.hpp"

namespace nimbrel::reply_queue_test {
namespace {

using bridge::ReplyQueue;
using namespace delivery_store_test;

// Keeps queue order and adds "!" to a reply that carries an error, so one comparison checks order
// and failure together: a failed "one" reads "one!".
std::vector<std::string> texts(const std::vector<QueuedReply>& replies) {
  std::vector<std::string> out;
  for (const auto& reply : replies) out.push_back(reply.text + (reply.error ? "!" : ""));
  return out;
}

class ReplyQueueTest : public ::testing::Test {
 protected:
  prompt_test::ShortFolder folder;
  std::filesystem::path file = folder.path() / "support/reply-queue.json";
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1000);
};

TEST_F(ReplyQueueTest, TakeFailRetryAndRemoveKeepTheirOrder) {
  ReplyQueue queue(file, clock);
  const QueuedReply a1 = queue.add("A", "one");
  clock->advance(1);
  const QueuedReply a2 = queue.add("A", "two");
  queue.add("B", "three");
  // The id has the length of a dashed UUID, and its hex letters, if it has any, must be upper
  // case.
  EXPECT_EQ(a1.id.size(), 36u);
  EXPECT_EQ(a1.id.find_first_of("abcdef"), std::string::npos);
  EXPECT_EQ(a2.at, Date{1001});
  EXPECT_EQ(queue.waitingChats(), (std::set<std::string>{"A", "B"}));

  const auto taken = queue.take("A");
  EXPECT_EQ(texts(taken), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(texts(queue.all()), (std::vector<std::string>{"three"}));
  // A fresh queue on the same path sees only "three", so take has already written the removal
  // before the taken replies are settled.
  EXPECT_EQ(ReplyQueue(file).all().size(), 1u);

  queue.fail(taken, "Couldn't type it");
  // Failed replies return ahead of "three" and in their own order, each marked with the error.
  EXPECT_EQ(texts(queue.all()), (std::vector<std::string>{"one!", "two!", "three"}));
  EXPECT_EQ(queue.all()[0].error, "Couldn't type it");
  // A failed reply stays in the queue but no longer waits: has, waitingChats and take all pass
  // over it until it is retried.
  EXPECT_FALSE(queue.has("A"));
  EXPECT_TRUE(queue.has("B"));
  EXPECT_EQ(queue.waitingChats(), (std::set<std::string>{"B"}));
  EXPECT_TRUE(queue.take("A").empty());

  queue.retry(a1.id);
  // Retry clears the error and moves the reply to the end but keeps its id and time, so queue
  // order need not follow the times.
  EXPECT_EQ(texts(queue.all()), (std::vector<std::string>{"two!", "three", "one"}));
  EXPECT_EQ(queue.all()[2].at, a1.at);
  const auto again = queue.take("A");
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].id, a1.id);

  queue.retry("missing");
  EXPECT_FALSE(queue.remove("missing"));
  EXPECT_TRUE(queue.remove(a2.id));
  EXPECT_EQ(texts(queue.all()), (std::vector<std::string>{"three"}));
  EXPECT_EQ(ReplyQueue(file).all(), queue.all());
}

TEST_F(ReplyQueueTest, TheFileIsWireCodedAndOwnerOnly) {
  ReplyQueue queue(file, clock);
  const auto reply = queue.add("c/1", "a \"quote\"\n");
  EXPECT_EQ(fileText(file),
            R"([{"at":1000,"chatId":"c\/1","id":")" + reply.id + R"(","text":"a \"quote\"\n"}])");
  EXPECT_EQ(permissions(file), 0600u);
  EXPECT_EQ(permissions(file.parent_path()), 0700u);
  queue.fail({reply}, "e");
  EXPECT_NE(fileText(file).find(R"("error":"e")"), std::string::npos);
  // The only reply has failed, so this take finds nothing waiting and must leave it in the file.
  queue.take("c/1");
  EXPECT_EQ(ReplyQueue(file).all().size(), 1u);
}

TEST_F(ReplyQueueTest, CombinedJoinsWithABlankLine) {
  auto reply = [](std::string text) { return QueuedReply{"i", "c", std::move(text), {}, {}}; };
  EXPECT_EQ(ReplyQueue::combined({}), "");
  EXPECT_EQ(ReplyQueue::combined({reply(" X ")}), " X ");
  EXPECT_EQ(ReplyQueue::combined({reply("X"), reply("Y\n")}), "X\n\nY\n");
}

TEST_F(ReplyQueueTest, WithoutAFileNothingIsWritten) {
  ReplyQueue queue(std::nullopt, clock);
  queue.add("A", "x");
  queue.take("A");
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

TEST_F(ReplyQueueTest, AnUnreadableFileIsSetAsideBeforeTheFirstWrite) {
  std::filesystem::create_directories(file.parent_path());
  // One is valid JSON of the wrong shape, one an array whose entry has a numeric id and lacks the
  // other fields, and one is not JSON at all.
  const std::vector<std::string> bad{R"({"not":"an array"})", "[{\"id\":1}]", "\xff garbage"};
  for (const auto& content : bad) {
    SCOPED_TRACE(content);
    writeText(file, content);
    ReplyQueue queue(file, clock);
    EXPECT_TRUE(queue.all().empty());
    EXPECT_EQ(fileText(file), content);  // nothing is written at load
    // A take that finds nothing still writes, which makes it the first write: the bad file is
    // renamed and "[]" takes its place.
    queue.take("none");
    EXPECT_EQ(fileText(file), "[]");
    const auto aside = otherNames(file.parent_path(), "reply-queue.json");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(aside[0].starts_with("reply-queue.json.corrupt-"));
    EXPECT_EQ(fileText(file.parent_path() / aside[0]), content);
    queue.add("A", "x");  // set aside once only
    EXPECT_EQ(otherNames(file.parent_path(), "reply-queue.json").size(), 1u);
    // The next round expects exactly one file set aside, so this one has to go first.
    std::filesystem::remove(file.parent_path() / aside[0]);
  }
}

}  // namespace
}  // namespace nimbrel::reply_queue_test
