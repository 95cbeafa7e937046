/*
 * Runs single transcript lines through a TranscriptLineReader and checks the two objects it writes
 * to: a FileScanState with the tail, the last counted message and the work tracker, and
 * TokenBuckets with token counts by time. Both carry over from one line to the next within a test;
 * assigning a fresh FileScanState clears the first, while the buckets go on adding up. Several
 * tests sit at exact byte lengths, because the length of a line decides whether it is skipped,
 * searched in part, parsed or read by bytes.
 */
#include "NimbrelCore/Transcripts/TranscriptLineReader.hpp"

#include <gtest/gtest.h>

#include "NimbrelCore/Transcripts/LoneSurrogateSupport.hpp"
#include "NimbrelCore/Transcripts/TranscriptTestSupport.hpp"

namespace nimbrel::transcript_line_reader_test {
namespace {

using namespace transcript_test;
using Last = TranscriptTail::Last;

// Tokens count only for lines dated after this moment; one dated exactly here is left out.
constexpr double horizon = t0 - 626400;

class TranscriptLineReaderTest : public ::testing::Test {
 protected:
  void line(const std::string& bytes) { reader.processLine(bytes, state, buckets, Date{horizon}); }
  void line(const Json& json) { line(json.dump()); }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(t0 + 5000);
  TranscriptLineReader reader{clock};
  FileScanState state;
  TokenBuckets buckets;
};

// Pads a JSON object with spaces before its closing brace up to `size` bytes.
std::string padded(const Json& json, std::size_t size) {
  // JSON allows spaces there, so the parsed value stays the same and only the length changes. A
  // text already that long is returned as it is.
  std::string text = json.dump();
  if (text.size() < size) text.insert(text.size() - 1, size - text.size(), ' ');
  return text;
}

Json rateLimited(double at, Json quota, Json content) {
  Json line = assistant(at, "err", usage(0, 0), "stop_sequence", content);
  line["message"]["model"] = "<synthetic>";
  line["isApiErrorMessage"] = true;
  line["error"] = "rate_limit";
  // A null quota leaves the key out altogether instead of writing a null.
  if (!quota.is_null()) line["quotaLimits"] = quota;
  return line;
}

TEST_F(TranscriptLineReaderTest, TailFollowsEveryKindOfLine) {
  // An interrupt is stored as a user line but ends the turn, so it gives assistantDone. A null
  // stop reason is treated like a tool call, as the turn is still running. Errors move the tail
  // without counting as a success.
  struct Case {
    const char* name;
    Json line;
    Last last;
    bool setsSuccess;
  };
  Json meta = userPrompt(t0, "hidden");
  meta["isMeta"] = true;
  Json queued = userPrompt(t0, "later");
  queued["queueTranscriptOnly"] = true;
  Json apiError = assistant(t0, "e", usage(0, 0), nullptr);
  apiError["isApiErrorMessage"] = true;
  apiError["error"] = "overloaded";
  const Case cases[] = {
      {"prompt", userPrompt(t0, "hello"), Last::userPrompt, false},
      {"text blocks", userPrompt(t0, Json::array({{{"type", "text"}, {"text", "hi"}}})),
       Last::userPrompt, false},
      {"tool result", toolResult(t0, "t1"), Last::toolResult, false},
      {"interrupt text", userPrompt(t0, "[Request interrupted by user]"), Last::assistantDone,
       false},
      {"interrupt block",
       userPrompt(t0, Json::array({{{"type", "text"},
                                    {"text", "[Request interrupted by user for tool use]"}}})),
       Last::assistantDone, false},
      {"end turn", assistant(t0, "m", usage(1, 1), "end_turn"), Last::assistantDone, true},
      {"stop sequence", assistant(t0, "m", usage(1, 1), "stop_sequence"), Last::assistantDone,
       true},
      {"max tokens", assistant(t0, "m", usage(1, 1), "max_tokens"), Last::assistantDone, true},
      {"refusal", assistant(t0, "m", usage(1, 1), "refusal"), Last::assistantDone, true},
      {"tool use", assistant(t0, "m", usage(1, 1), "tool_use"), Last::assistantTool, true},
      {"streaming", assistant(t0, "m", usage(1, 1), nullptr), Last::assistantTool, true},
      {"api error", apiError, Last::apiError, false},
      {"rate limit", rateLimited(t0, nullptr, Json::array()), Last::rateLimited, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state = FileScanState{};
    state.tail.last = Last::none;
    state.tail.lastSuccessAt = Date{1};
    line(c.line);
    EXPECT_EQ(state.tail.last, c.last);
    EXPECT_EQ(state.tail.lastAt, Date{t0});
    EXPECT_EQ(state.tail.lastSuccessAt, c.setsSuccess ? Date{t0} : Date{1});
  }
  // Neither line moves the tail, so a hidden or queued prompt doesn't look like the user's turn;
  // state.work is created all the same.
  for (const Json& unchanged : {meta, queued}) {
    state = FileScanState{};
    line(unchanged);
    EXPECT_EQ(state.tail, TranscriptTail{});
    EXPECT_TRUE(state.work) << "meta and queued lines still reach the tracker";
  }
}

TEST_F(TranscriptLineReaderTest, RateLimitStops) {
  // The text comes from a text block; plain string content, or a block without text, gives the
  // fixed wording. An unusable resetsAt drops only the date, while the kind is still taken from
  // rateLimitType. Read as seconds, 1.7e12 lies more than 50000 years ahead and is refused; the
  // distant future itself is still accepted.
  struct Case {
    const char* name;
    Json quota;
    Json content;
    std::optional<Date> resetsAt;
    LimitKind kind;
    std::string text;
  };
  const Case cases[] = {
      {"no quota", nullptr,
       Json::array({{{"type", "text"}, {"text", "Limit reached · resets 5pm"}}}), std::nullopt,
       LimitKind::other, "Limit reached · resets 5pm"},
      {"no text", nullptr, Json::array(), std::nullopt, LimitKind::other, "Usage limit reached"},
      {"weekly",
       {{"resetsAt", t0 + 3600}, {"rateLimitType", "seven_day_opus"}},
       "plain",
       Date{t0 + 3600},
       LimitKind::weekly,
       "Usage limit reached"},
      {"five hour",
       {{"resetsAt", "soon"}, {"rateLimitType", "five_hour"}},
       Json::array({{{"type", "text"}}}),
       std::nullopt,
       LimitKind::fiveHour,
       "Usage limit reached"},
      // Only dates the rest of the system can hold and write are taken.
      {"reset in milliseconds",
       {{"resetsAt", 1.7e12}, {"rateLimitType", "five_hour"}},
       "plain",
       std::nullopt,
       LimitKind::fiveHour,
       "Usage limit reached"},
      {"reset far away",
       {{"resetsAt", 1e15}},
       "plain",
       std::nullopt,
       LimitKind::other,
       "Usage limit reached"},
      {"reset before year 1",
       {{"resetsAt", -1e12}},
       "plain",
       std::nullopt,
       LimitKind::other,
       "Usage limit reached"},
      {"reset at the distant future",
       {{"resetsAt", Date::distantFutureSeconds}},
       "plain",
       Date::distantFuture(),
       LimitKind::other,
       "Usage limit reached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state = FileScanState{};
    line(rateLimited(t0, c.quota, c.content));
    ASSERT_TRUE(state.tail.lastRateLimit);
    EXPECT_EQ(state.tail.lastRateLimit->at, Date{t0});
    EXPECT_EQ(state.tail.lastRateLimit->resetsAt, c.resetsAt);
    EXPECT_EQ(state.tail.lastRateLimit->kind, c.kind);
    EXPECT_EQ(state.tail.lastRateLimit->text, c.text);
  }
  // Later turns leave the last stop in place.
  line(assistant(t0 + 60, "m", usage(1, 1)));
  EXPECT_EQ(state.tail.last, Last::assistantDone);
  EXPECT_TRUE(state.tail.lastRateLimit);
}

TEST_F(TranscriptLineReaderTest, StreamedMessageIsCountedOnceInItsFirstBucket) {
  // usage(10, 5) gives 10 + 5 = 15 raw tokens. In the second number the 5 counts five times: 10 +
  // 25 = 35.
  line(assistant(t0 + 299, "msg-1", usage(10, 5), nullptr));
  EXPECT_EQ(buckets.b.at(TokenBuckets::key(Date{t0})), (TokenCount{15, 35}));
  // The repeat replaces the earlier count: the bucket goes from {15, 35} to {30, 110}, not to {45,
  // 145}. It stays in the bucket of the first line, whose time is kept in lastMsgAt.
  line(assistant(t0 + 301, "msg-1", usage(10, 20), "end_turn"));
  ASSERT_EQ(buckets.b.size(), 1u) << "the second line's own time lies in the next bucket";
  EXPECT_EQ(buckets.b.at(TokenBuckets::key(Date{t0})), (TokenCount{30, 110}));
  EXPECT_EQ(state.lastMsgCount, (TokenCount{30, 110}));
  EXPECT_EQ(state.lastMsgId, "msg-1");
  EXPECT_EQ(state.lastMsgAt, Date{t0 + 299});

  // A smaller repeat lowers the bucket; a new id counts whole at its own time.
  line(assistant(t0 + 302, "msg-1", usage(10, 0), "end_turn"));
  EXPECT_EQ(buckets.b.at(TokenBuckets::key(Date{t0})), (TokenCount{10, 10}));
  // Raw is the plain sum, 3500. The other number works out as 1000 + 5 * 100 + 1.25 * 400 + 0.1 *
  // 2000 = 2200.
  line(assistant(t0 + 303, "msg-2", usage(1000, 100, 400, 2000), "end_turn"));
  EXPECT_EQ(buckets.b.at(TokenBuckets::key(Date{t0 + 300})), (TokenCount{3500, 2200}));
  EXPECT_EQ(state.lastMsgAt, Date{t0 + 303});
}

TEST_F(TranscriptLineReaderTest, LinesThatCountNoTokens) {
  // A synthetic line must not take over lastMsgId, or a real message streamed around it would no
  // longer be known as a repeat and would be added twice.
  state.lastMsgId = "before";
  Json synthetic = assistant(t0, "syn", usage(50, 50), "tool_use");
  synthetic["message"]["model"] = "<synthetic>";
  line(synthetic);
  EXPECT_TRUE(buckets.empty());
  EXPECT_EQ(state.lastMsgId, "before");
  EXPECT_EQ(state.tail.last, Last::assistantTool);

  line(assistant(horizon, "old", usage(50, 50)));
  EXPECT_TRUE(buckets.empty()) << "a line exactly at the horizon";
  line(assistant(horizon + 1, "new", usage(50, 50)));
  EXPECT_EQ(buckets.sum(Date::distantPast(), Date::distantFuture()), (TokenCount{100, 300}));
}

TEST_F(TranscriptLineReaderTest, MissingTimestampCountsNow) {
  Json undated = assistant(t0, "m", usage(1, 1));
  undated.erase("timestamp");
  // Bucket and tail both fall back to the clock. An oversized user line behaves differently:
  // without a time it leaves lastAt as it was.
  line(undated);
  EXPECT_TRUE(buckets.b.contains(TokenBuckets::key(Date{clock->now()})));
  EXPECT_EQ(state.tail.lastAt, Date{clock->now()});
}

TEST_F(TranscriptLineReaderTest, SubagentTranscriptsAndSideChainsCountTokensOnly) {
  state.isMain = false;
  line(userPrompt(t0, "hello"));
  line(assistant(t0, "m", usage(2, 2)));
  // Its user lines are not parsed; an assistant line holding the user pattern before its own
  // type, as Claude Code writes the type after the message, still counts.
  Json quoting = assistant(t0, "q", usage(3, 0));
  quoting["message"]["content"] = Json::array(
      {{{"type", "tool_use"}, {"id", "toolu_q"}, {"name", "Bash"}, {"input", {{"type", "user"}}}}});
  std::string typeLast = quoting.dump();
  const std::string typeKey = R"("type":"assistant",)";
  ASSERT_EQ(typeLast.find(typeKey), 1u);
  typeLast.erase(1, typeKey.size());
  typeLast.insert(typeLast.size() - 1, R"(,"type":"assistant")");
  line(typeLast);
  EXPECT_EQ(state.tail, TranscriptTail{});
  EXPECT_FALSE(state.work);
  // The sum is 2 + 2 from the first assistant line and 3 from the quoting one.
  EXPECT_EQ(buckets.sum(Date::distantPast(), Date::distantFuture()).raw, 7);

  // The buckets aren't cleared here, so the side chain's 1 + 1 tokens raise the sum from 7 to 9.
  state = FileScanState{};
  Json side = userPrompt(t0, "hello");
  side["isSidechain"] = true;
  line(side);
  Json sideAssistant = assistant(t0, "s", usage(1, 1));
  sideAssistant["isSidechain"] = true;
  line(sideAssistant);
  EXPECT_EQ(state.tail, TranscriptTail{});
  EXPECT_FALSE(state.work);
  EXPECT_EQ(buckets.sum(Date::distantPast(), Date::distantFuture()).raw, 9);
}

// A text cut inside an emoji leaves a lone surrogate escape; the rest of the line still counts.
TEST_F(TranscriptLineReaderTest, LinesWithLoneSurrogatesAreRead) {
  const Json text = Json::array({{{"type", "text"}, {"text", lone_surrogate::high}}});
  line(lone_surrogate::escaped(assistant(t0, "m", usage(2, 3), "tool_use", text).dump()));
  EXPECT_EQ(buckets.sum(Date::distantPast(), Date::distantFuture()), (TokenCount{5, 17}));
  EXPECT_EQ(state.tail.last, Last::assistantTool);
  EXPECT_EQ(state.lastMsgId, "m");

  line(lone_surrogate::escaped(
      toolResult(t0 + 1, "t1", false, nullptr, "output cut " + std::string(lone_surrogate::low))
          .dump()));
  EXPECT_EQ(state.tail.last, Last::toolResult);
  EXPECT_EQ(state.tail.lastAt, Date{t0 + 1});

  // simdjson may read past the end of its input, so the bytes after the line must belong to the
  // same buffer. The string holds line and padding, and the view passed on ends before the
  // padding.
  const std::string padding(TranscriptLineReader::padding, ' ');
  const std::string done =
      lone_surrogate::escaped(assistant(t0 + 2, "n", usage(1, 0), "end_turn", text).dump()) +
      padding;
  reader.processPaddedLine(std::string_view(done).substr(0, done.size() - padding.size()), state,
                           buckets, Date{horizon});
  EXPECT_EQ(state.tail.last, Last::assistantDone);
  EXPECT_EQ(buckets.sum(Date::distantPast(), Date::distantFuture()).raw, 6);
}

TEST_F(TranscriptLineReaderTest, ShortLinesAreIgnored) {
  const Json user = {{"type", "user"}};
  // The bare object has 15 bytes. Padded to 20 it is skipped, at 21 it is read, and a user line
  // without any message still counts as a prompt.
  line(padded(user, 20));
  EXPECT_EQ(state.tail.last, Last::none);
  line(padded(user, 21));
  EXPECT_EQ(state.tail.last, Last::userPrompt);
}

TEST_F(TranscriptLineReaderTest, OtherKindsAreProbedNotParsed) {
  // The assistant pattern inside another kind's line: parsed, then ignored.
  line(Json{{"type", "progress"}, {"data", {{"type", "assistant"}}}}.dump());
  EXPECT_FALSE(state.work);
  EXPECT_EQ(state.tail, TranscriptTail{});

  const Json status =
      attachment(t0, {{"type", "task_status"}, {"taskId", "x"}, {"status", "completed"}});
  state.isMain = false;
  line(status);
  EXPECT_FALSE(state.work) << "only a main transcript has a tracker";
  state.isMain = true;
  line(status);
  EXPECT_TRUE(state.work);
  // The line looks like a task status but isn't valid JSON. No check follows, so all that is
  // tested is that the call returns.
  line(std::string(R"({"type":"attachment","attachment":{"type":"task_status", broken)"));
}

TEST_F(TranscriptLineReaderTest, TypeKeyPastTheProbeOfALongLine) {
  Json late = assistant(t0, "late", usage(7, 0));
  late.erase("type");
  std::string text = late.dump();
  const std::string filler = R"("filler":")" + std::string(70000, 'x') + R"(",)";
  text.insert(1, filler);
  text.insert(text.size() - 1, R"(,"type":"assistant")");
  ASSERT_GT(text.size(), 65535u);
  line(text);
  EXPECT_TRUE(buckets.empty()) << "over 65535 bytes only the first 4096 are searched";

  std::string early = R"({"type":"assistant",)" + filler + late.dump().substr(1);
  line(early);
  EXPECT_EQ(buckets.sum(Date::distantPast(), Date::distantFuture()).raw, 7);

  // Below 65536 bytes the whole line is searched.
  std::string medium = late.dump();
  medium.insert(1, R"("filler":")" + std::string(10000, 'x') + R"(",)");
  medium.insert(medium.size() - 1, R"(,"type":"assistant")");
  // Without the reset, the same id "late" with the same usage would pass for a repeat and add
  // nothing, and the sum would stay at 7.
  state = FileScanState{};
  line(medium);
  EXPECT_EQ(buckets.sum(Date::distantPast(), Date::distantFuture()).raw, 14);
}

// In a main transcript a line's type is found wherever it stands, also where it spans the end
// that is looked at first.
TEST_F(TranscriptLineReaderTest, TheTypeOfAMainTranscriptsLineIsFoundAnywhere) {
  Json prompt = userPrompt(t0, "hello");
  prompt.erase("type");
  const std::string members = prompt.dump().substr(1, prompt.dump().size() - 2);
  constexpr std::size_t size = 3000;
  const std::string type = R"("type":"user",)";
  // The pattern has 14 bytes. At 2470 it ends before 2488, which is 512 bytes from the end; at
  // 2483 it runs across that point to 2497; at 2488 and 2491 it lies wholly behind it.
  for (const std::size_t at : {std::size_t{200}, std::size_t{1500}, size - 530, size - 517,
                               size - 512, size - 509, size - 30}) {
    std::string text = "{" + members + R"(,"a":")";
    // The 2 leaves room for the closing quote and comma, which puts the type exactly at `at`; the
    // same count below fills the line to 3000 bytes.
    text += std::string(at - text.size() - 2, 'x') + R"(",)" + type + R"("b":")";
    text += std::string(size - text.size() - 2, 'y') + R"("})";
    ASSERT_EQ(text.size(), size);
    ASSERT_EQ(text.find(type), at);
    state = FileScanState{};
    line(text);
    EXPECT_EQ(state.tail.last, Last::userPrompt) << "type at " << at;
  }
}

TEST_F(TranscriptLineReaderTest, OversizedUserLinesAreReadByBytes) {
  // A meta line tells the two paths apart: parsed, it changes no tail; read by bytes, it does.
  Json meta = toolResult(t0, "call-1", true);
  meta["isMeta"] = true;
  state.work.emplace();
  state.work->tools["call-1"] = RunningTool{"call-1", "Read", "Read x", Date{t0 - 10}};

  // 262144 bytes is the last length that is parsed, and isMeta is then respected. One byte more
  // and the flag has no effect, so the result moves the tail and ends call-1.
  line(padded(meta, 262144));
  EXPECT_EQ(state.tail.last, Last::none);
  EXPECT_EQ(state.work->tools.size(), 1u) << "meta lines do not reach the tracker";

  line(padded(meta, 262145));
  EXPECT_EQ(state.tail.last, Last::toolResult);
  EXPECT_EQ(state.tail.lastAt, Date{t0});
  EXPECT_TRUE(state.work->tools.empty()) << "the result ended the call";

  // Unlike isMeta, queueTranscriptOnly is respected at this length too, so the tail stays at
  // toolResult.
  Json queued = userPrompt(t0 + 9, "x");
  queued["queueTranscriptOnly"] = true;
  line(padded(queued, 300000));
  EXPECT_EQ(state.tail.last, Last::toolResult);

  Json prompt = userPrompt(t0 + 10, "big paste");
  prompt.erase("timestamp");
  line(padded(prompt, 300000));
  EXPECT_EQ(state.tail.last, Last::userPrompt);
  EXPECT_EQ(state.tail.lastAt, Date{t0}) << "no time found: lastAt stays";

  // An oversized result can end a call in an existing tracker, as above, but doesn't start a
  // tracker; in a subagent transcript it leaves the tail alone.
  FileScanState noTracker;
  reader.processLine(padded(toolResult(t0, "c"), 300000), noTracker, buckets, Date{horizon});
  EXPECT_FALSE(noTracker.work) << "an oversized line creates no tracker";
  FileScanState subagent;
  subagent.isMain = false;
  reader.processLine(padded(toolResult(t0, "c"), 300000), subagent, buckets, Date{horizon});
  EXPECT_EQ(subagent.tail, TranscriptTail{});
}

TEST_F(TranscriptLineReaderTest, MalformedLinesChangeNothing) {
  // None of these is a single valid JSON object: one is cut off, one is an array, one has text
  // behind it and one ends in a byte that is not UTF-8. That byte stands in its own literal, since
  // a raw string would take \xff as four characters.
  const std::string cases[] = {
      R"({"type":"assistant","message":{"usage":{"input_tokens":5}})",  // cut off
      R"(["type","user","not an object"])",
      R"({"type":"assistant","message":{"id":"x","usage":{"input_tokens":5}},"timestamp":"bad"} trailing)",
      R"({"type":"user",   "message":"x"}   )"
      "\xff",
  };
  for (const auto& bytes : cases) line(bytes);
  // Comparing with a fresh state also shows that no tracker was created.
  EXPECT_EQ(state, FileScanState{});
  EXPECT_TRUE(buckets.empty());
}

TEST(TranscriptInterrupt, FindsTheInterruptText) {
  // simdjson elements point into the parser's own document, which the next parse replaces, so each
  // element is used before check() parses again.
  simdjson::dom::parser parser;
  auto check = [&](const std::string& text) {
    simdjson::dom::element content;
    EXPECT_EQ(parser.parse(text).get(content), simdjson::SUCCESS);
    return TranscriptLineReader::isInterrupt(&content);
  };
  EXPECT_TRUE(check(R"("[Request interrupted by user]")"));
  // Only the start of the text has to match, so the missing closing bracket doesn't matter, and
  // the image block is passed over.
  EXPECT_TRUE(check(R"([{"type":"image"},{"type":"text","text":"[Request interrupted by user"}])"));
  EXPECT_FALSE(check(R"([{"type":"text","text":" [Request interrupted by user"}])"));
  // One entry that isn't an object rules out the whole list, even after a matching block.
  EXPECT_FALSE(check(R"([{"type":"text","text":"[Request interrupted by user"},1])"));
  EXPECT_FALSE(check(R"({"text":"[Request interrupted by user"})"));
  EXPECT_FALSE(TranscriptLineReader::isInterrupt(nullptr));
}

}  // namespace
}  // namespace nimbrel::transcript_line_reader_test
