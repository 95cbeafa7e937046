/*
 * Checks a log that appends one JSON object per line to a file and keeps the latest entry in
 * memory for display. A lookup function passed to the log turns a known failure reason into an
 * issue name and advice, which are added to the line. The tests read the file back as text, so key
 * order and omitted fields count as part of the format.
 */
#include "NimbrelBridge/Server/AuditLog.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "NimbrelProtocol/Models/DeliveryIssue.hpp"
#include "Platform/FilesTestSupport.hpp"

namespace nimbrel::audit_log_test {
namespace {

using bridge::AuditLog;

std::vector<std::string> linesOf(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::istringstream in(files_test::contentOf(file));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Knows one reason, as the delivery-issue table does.
std::optional<bridge::IssueNote> lookup(std::string_view reason) {
  if (reason.starts_with("The Mac is locked.")) return bridge::IssueNote{"macLocked", "Unlock it."};
  return std::nullopt;
}

TEST(AuditLog, LinesKeysAndLast) {
  files_test::ScratchFolder folder;
  // With the umask at zero nothing is masked off, so the 0600 checked below has to come from the
  // log itself.
  const files_test::UmaskScope open(0);
  AuditLog log(folder / "remote-log.jsonl", lookup);
  EXPECT_FALSE(log.last());
  log.append("Phone 1", "stop", std::nullopt, "accepted", std::nullopt, Date{12.5});
  ASSERT_TRUE(log.last());
  EXPECT_EQ(log.last()->at, Date{12.5});
  EXPECT_EQ(log.last()->text, "stop accepted \u00B7 Phone 1");
  EXPECT_EQ(files_test::permissionsOf(folder / "remote-log.jsonl"), 0600u);

  log.append("Phone 1", "reply", std::string("chat-1"), "failed",
             std::string("The Mac is locked. Try later."), Date{13});
  // The same reason with the result "done" gets no issue or advice, as the third expected line
  // shows; here only the failed entry carries the note.
  log.append("Phone 1", "reply", std::string("chat-1"), "done",
             std::string("The Mac is locked. Try later."), Date{14});
  // Keys are in alphabetical order, values that were not given leave no key behind, and a whole
  // time such as 13 is written without a fraction.
  EXPECT_EQ(
      linesOf(folder / "remote-log.jsonl"),
      (std::vector<std::string>{
          R"({"at":12.5,"command":"stop","device":"Phone 1","result":"accepted"})",
          R"({"advice":"Unlock it.","at":13,"command":"reply","device":"Phone 1","issue":"macLocked","reason":"The Mac is locked. Try later.","result":"failed","target":"chat-1"})",
          R"({"at":14,"command":"reply","device":"Phone 1","reason":"The Mac is locked. Try later.","result":"done","target":"chat-1"})",
      }));

  // Deleting the file between appends checks that the next append creates it again instead of
  // writing on to the deleted one.
  std::filesystem::remove(folder / "remote-log.jsonl");
  log.append("Phone 2", "pair", std::string("dev-1"), "done", std::nullopt, Date{15});
  EXPECT_EQ(linesOf(folder / "remote-log.jsonl").size(), 1u);
}

TEST(AuditLog, KnownDeliveryReasonsNameTheirIssue) {
  const std::string locked(reason(DeliveryIssue::macLocked));
  // The reason is recognised by how it begins, so detail added after it does not hide the issue.
  const auto note = bridge::deliveryIssueNote(locked + " \u00B7 detail");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->issue, "macLocked");
  EXPECT_EQ(note->advice, advice(DeliveryIssue::macLocked));
  // Being a DeliveryIssue is not enough for a note: this one has a reason text but yields none.
  EXPECT_FALSE(bridge::deliveryIssueNote(reason(DeliveryIssue::alreadyAnswered)));
  EXPECT_FALSE(bridge::deliveryIssueNote("Something else went wrong."));
  EXPECT_FALSE(bridge::deliveryIssueNote(""));
}

TEST(AuditLog, ThreadsWriteWholeLinesAndAMissingFolderLosesOnlyTheFile) {
  files_test::ScratchFolder folder;
  AuditLog log(folder / "log.jsonl");
  // Lines of 100,000 bytes make it likely that two unguarded writers would mix their output. Two
  // threads with 50 entries each must leave exactly 100 lines, each starting and ending with a
  // brace.
  const std::string longReason(100000, 'r');
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        log.append("Phone " + std::to_string(t), "reply", std::nullopt, "failed", longReason,
                   Date{static_cast<double>(i)});
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto lines = linesOf(folder / "log.jsonl");
  ASSERT_EQ(lines.size(), 100u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.front(), '{');
    EXPECT_EQ(line.back(), '}');
  }

  // The folder for this path does not exist, so the entry cannot reach a file there; append must
  // still return and last must still report it.
  AuditLog lost(folder / "missing" / "log.jsonl");
  lost.append("Phone", "stop", std::nullopt, "accepted", std::nullopt, Date{1});
  EXPECT_EQ(lost.last()->text, "stop accepted \u00B7 Phone");
}

}  // namespace
}  // namespace nimbrel::audit_log_test
