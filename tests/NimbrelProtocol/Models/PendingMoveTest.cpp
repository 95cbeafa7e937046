/*
 * Pins down how a PendingMove builds its id, how it is written as JSON and read back, and which
 * texts the decoder refuses. One sample move between two fixed locations feeds the encoding,
 * decoding and comparison tests, and a test that changes it works on its own fresh copy. The
 * decoding failures start from the encoded sample, so they depend on the exact wire text checked
 * here.
 */
#include "NimbrelProtocol/Models/PendingMove.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <regex>

namespace nimbrel::pending_move_test {
namespace {

using Status = PendingMove::Status;

// The two places differ in every field, so a swapped from and to would show in the expected text.
const ChatLocation a{"default", "acct-a", "org-a", "Claude", "Claude · A", 4};
const ChatLocation b{"work", "acct-b", "org-b", "Work", "Work · B", 0};

// The .25 is exact in a double, so the time can be compared as text.
PendingMove pendingMove() {
  return {"mv-1700000000-ab12", "local_1", "Fix it", a, b, Date{1700000000.25}, Status::pending};
}

// Seconds are cut toward zero, so 100.9 gives 100 and -1.5 gives -1. Then come at most four
// characters of the uuid in lower case; a shorter one is not padded. A time that is NaN or too
// large for whole seconds counts as 0.
TEST(PendingMove, IdFromTheWholeSecondsAndAUuid) {
  struct Case {
    double seconds;
    const char* uuid;
    const char* expected;
  } cases[] = {
      {100.9, "AB12CD34-0000-0000-0000-000000000000", "mv-100-ab12"},
      {1700000000.999, "0f9e", "mv-1700000000-0f9e"},
      {-1.5, "ABCD", "mv--1-abcd"},
      {std::nan(""), "ABCD-1", "mv-0-abcd"},
      {1e300, "ab", "mv-0-ab"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PendingMove::makeId(Date{c.seconds}, c.uuid), c.expected) << c.seconds;
  }
  EXPECT_TRUE(
      std::regex_match(PendingMove::makeId(Date{100.9}, "9F8E7D6C-1111-2222-3333-444444444444"),
                       std::regex("mv-100-[0-9a-f]{4}")));
}

TEST(PendingMove, PendingMoveLeavesOutOptionalFieldsAndRoundTrips) {
  auto bytes = json::encode(pendingMove(), json::Style::wire());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(
      *bytes,
      R"({"createdAt":1700000000.25,"from":{"accountUuid":"acct-a","chatCount":4,)"
      R"("label":"Claude · A","orgUuid":"org-a","profileId":"default","profileName":"Claude"},)"
      R"("id":"mv-1700000000-ab12","sessionId":"local_1","status":"pending","title":"Fix it",)"
      R"("to":{"accountUuid":"acct-b","chatCount":0,"label":"Work · B","orgUuid":"org-b",)"
      R"("profileId":"work","profileName":"Work"}})");
  // A failed decode becomes a default move, which differs from the sample, so it is reported as a
  // mismatch.
  EXPECT_EQ(json::decode<PendingMove>(*bytes).valueOr({}), pendingMove());

  PendingMove finished = pendingMove();
  finished.createdAt = Date{1700000000};  // ISO 8601 keeps whole seconds
  finished.status = Status::undone;
  finished.finishedAt = Date{1700000100};
  finished.note = "folder moved to /home/a/new";
  finished.backupDir = "/home/a/.local/share/nimbrel/moves/mv-1";
  finished.undoOf = "mv-1-0000";
  for (const auto& style : {json::Style::wire(), json::Style::status()}) {
    auto text = json::encode(finished, style);
    ASSERT_TRUE(text);
    // The reader must be told the date form the style wrote, since one style gives numbers and the
    // other ISO text.
    EXPECT_EQ(json::decode<PendingMove>(*text, style.dates).valueOr({}), finished) << *text;
  }
}

TEST(PendingMove, StatusStringsAreExact) {
  for (auto [status, raw] :
       std::initializer_list<std::pair<Status, const char*>>{{Status::pending, "pending"},
                                                             {Status::done, "done"},
                                                             {Status::failed, "failed"},
                                                             {Status::conflict, "conflict"},
                                                             {Status::undone, "undone"}}) {
    EXPECT_EQ(json::rawValue(status), raw);
    EXPECT_EQ(json::fromRaw<Status>(raw), status);
  }
  EXPECT_FALSE(json::fromRaw<Status>("cancelled"));
  EXPECT_FALSE(json::fromRaw<Status>("Done"));
}

TEST(PendingMove, DecodeFailures) {
  const std::string good = *json::encode(pendingMove(), json::Style::wire());
  // The text to replace must occur in the sample: otherwise find gives npos and replace throws, so
  // a stale case cannot pass unnoticed.
  auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::string failing[] = {
      replaced(R"("status":"pending")", R"("status":"cancelled")"),
      replaced(R"("status":"pending")", R"("status":null)"),
      replaced(R"("title":"Fix it",)", ""),
      replaced(R"("createdAt":1700000000.25)", R"("createdAt":"now")"),
      replaced(R"(,"to":{"accountUuid":"acct-b","chatCount":0,"label":"Work · B",)"
               R"("orgUuid":"org-b","profileId":"work","profileName":"Work"})",
               ""),
      replaced(R"("chatCount":0)", R"("chatCount":null)"),
      replaced(R"("id":"mv-1700000000-ab12")", R"("id":7)"),
  };
  for (const auto& text : failing) EXPECT_FALSE(json::decode<PendingMove>(text)) << text;

  // Equality reaches into the nested locations: a count of 1 instead of 0 is enough to differ.
  PendingMove otherCount = pendingMove();
  otherCount.to.chatCount = 1;
  EXPECT_NE(otherCount, pendingMove());
}

}  // namespace
}  // namespace nimbrel::pending_move_test
