/*
 * Pins down how a HookSignal is built from a hook's JSON input, how it survives a trip through its
 * own JSON form, and how it corrects the activity read from a session's files. The first and last
 * tests compare the rows of a table in one loop; the middle one checks single calls. Times are
 * passed in as fixed dates, so no result depends on the real clock.
 */
#include "NimbrelCore/Prompts/HookSignal.hpp"

#include <gtest/gtest.h>

namespace nimbrel::hook_signal_test {
namespace {

using Activity = SessionStatus::Activity;
using Kind = HookSignal::Kind;
using Last = TranscriptTail::Last;

// The ages in the activity table are subtracted from this moment: an age of 10 is 1740830390, and
// a negative age lies in the future.
const Date kNow{1740830400};

TEST(HookSignal, FromHookInput) {
  const Date at{1740830000};
  struct Case {
    const char* input;
    std::optional<HookSignal> expected;
  };
  // Without a non-empty string as session_id the result is nullopt. A missing, mistyped or
  // differently cased event name still gives a signal, of kind other, and a transcript_path that
  // isn't a string is dropped.
  const Case cases[] = {
      {R"({"session_id":"s1","hook_event_name":"Stop","transcript_path":"/t/s1.jsonl","cwd":"/x"})",
       HookSignal{Kind::stop, "s1", "/t/s1.jsonl", at}},
      {R"({"session_id":"s1","hook_event_name":"UserPromptSubmit"})",
       HookSignal{Kind::userPromptSubmit, "s1", std::nullopt, at}},
      {R"({"session_id":"s1","hook_event_name":"PreToolUse","transcript_path":7})",
       HookSignal{Kind::other, "s1", std::nullopt, at}},
      {R"({"session_id":"s1","hook_event_name":"stop"})", HookSignal{Kind::other, "s1", {}, at}},
      {R"({"session_id":"s1","hook_event_name":3})", HookSignal{Kind::other, "s1", {}, at}},
      {R"({"session_id":"s1"})", HookSignal{Kind::other, "s1", {}, at}},
      {R"({"session_id":"","hook_event_name":"Stop"})", std::nullopt},
      {R"({"session_id":12,"hook_event_name":"Stop"})", std::nullopt},
      {R"({"hook_event_name":"Stop"})", std::nullopt},
      {R"(["session_id","s1"])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HookSignal::fromHookInput(c.input, at), c.expected) << c.input;
  }
}

TEST(HookSignal, JsonFormReadsUnknownKindsAsOther) {
  // The half second shows that fractions of the time survive, and the nullopt path that an absent
  // value is left out of the text, not written as null.
  const HookSignal signal{Kind::sessionEnd, "s1", std::nullopt, Date{1740830000.5}};
  auto text = json::encode(signal, json::Style::wire());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"at":1740830000.5,"kind":"SessionEnd","sessionId":"s1"})");
  EXPECT_EQ(json::decode<HookSignal>(*text).value(), signal);

  // An unlisted kind doesn't make a signal unreadable, but a missing at or sessionId does.
  auto odd = json::decode<HookSignal>(R"({"kind":"PostToolUse","sessionId":"s1","at":5})");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->kind, Kind::other);
  EXPECT_FALSE(json::decode<HookSignal>(R"({"kind":"Stop","sessionId":"s1"})"));
  EXPECT_FALSE(json::decode<HookSignal>(R"({"kind":"Stop","at":5})"));

  EXPECT_EQ(HookSignal::kindFromRaw("Notification"), Kind::notification);
  // Matching is case-sensitive, and an unknown name is nullopt here, where decoding turns it into
  // other.
  EXPECT_EQ(HookSignal::kindFromRaw("notification"), std::nullopt);
  EXPECT_TRUE(HookSignal::endsTurn(Kind::sessionEnd));
  EXPECT_FALSE(HookSignal::endsTurn(Kind::subagentStop));
}

TEST(HookSignal, ReconcilesTheActivityReadFromFiles) {
  auto hook = [](Kind kind, double age) {
    return std::optional<HookSignal>(HookSignal{kind, "s1", std::nullopt, kNow - age});
  };
  auto tail = [](Last last, std::optional<double> age) {
    TranscriptTail t;
    t.last = last;
    if (age) t.lastAt = kNow - *age;
    return t;
  };
  struct Case {
    const char* name;
    Activity read;
    std::optional<HookSignal> hook;
    TranscriptTail tail;
    Activity expected;
  };
  // A prompt hook lifts idle to working unless a finished entry stands at or after it, or it is
  // too old, as at 600 s. A stop lowers working to idle, with slack for entries written late: with
  // the hook at kNow - 10, a tool call at kNow - 9 still belongs to the ended turn, but one at
  // kNow - 8 is new work. An api error at kNow - 8 is no new work, so idle stands.
  const Case cases[] = {
      {"no hook", Activity::idle, std::nullopt, tail(Last::userPrompt, 1), Activity::idle},
      {"prompt hook, reply before it", Activity::idle, hook(Kind::userPromptSubmit, 10),
       tail(Last::assistantDone, 20), Activity::working},
      {"prompt hook, finished turn after it", Activity::idle, hook(Kind::userPromptSubmit, 10),
       tail(Last::assistantDone, 5), Activity::idle},
      {"prompt hook, finished turn at it", Activity::idle, hook(Kind::userPromptSubmit, 10),
       tail(Last::apiError, 10), Activity::idle},
      {"prompt hook, tool result after it", Activity::idle, hook(Kind::userPromptSubmit, 10),
       tail(Last::toolResult, 5), Activity::working},
      {"prompt hook, empty tail", Activity::idle, hook(Kind::userPromptSubmit, 10),
       tail(Last::none, std::nullopt), Activity::working},
      {"prompt hook 600 s old", Activity::idle, hook(Kind::userPromptSubmit, 600),
       tail(Last::assistantDone, 700), Activity::idle},
      {"prompt hook from the future", Activity::idle, hook(Kind::userPromptSubmit, -30),
       tail(Last::assistantDone, 700), Activity::working},
      {"prompt hook leaves waiting", Activity::waiting, hook(Kind::userPromptSubmit, 10),
       tail(Last::assistantDone, 20), Activity::waiting},
      {"stop, entry 1 s after it", Activity::working, hook(Kind::stop, 10),
       tail(Last::assistantTool, 9), Activity::idle},
      {"stop, tool call 2 s after it", Activity::working, hook(Kind::stop, 10),
       tail(Last::assistantTool, 8), Activity::working},
      {"stop, api error 2 s after it", Activity::working, hook(Kind::stop, 10),
       tail(Last::apiError, 8), Activity::idle},
      {"stop failure, no entry time", Activity::working, hook(Kind::stopFailure, 10),
       tail(Last::none, std::nullopt), Activity::idle},
      {"session end, prompt 5 s after it", Activity::working, hook(Kind::sessionEnd, 10),
       tail(Last::userPrompt, 5), Activity::working},
      {"stop leaves waiting", Activity::waiting, hook(Kind::stop, 10), tail(Last::none, 100),
       Activity::waiting},
      {"stop leaves failed", Activity::failed, hook(Kind::stop, 10), tail(Last::none, 100),
       Activity::failed},
      {"session start never changes", Activity::working, hook(Kind::sessionStart, 10),
       tail(Last::none, 100), Activity::working},
      {"notification never changes", Activity::idle, hook(Kind::notification, 1),
       tail(Last::userPrompt, 100), Activity::idle},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HookSignal::activity(c.read, c.hook, c.tail, kNow), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace nimbrel::hook_signal_test
