/*
 * Checks the JSON form of each live frame, both reading and writing, together with the command,
 * ack and hello bodies. Two helpers wrap LiveCodec so that tables can compare plain values: `read`
 * gives nullopt for any refusal, and `write` gives the JSON text or the error in angle brackets.
 * The tables fix which fields may be missing, and most written frames are read back to show that
 * nothing was lost.
 */
#include "NimbrelProtocol/LiveSync/LiveFrame.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "NimbrelProtocol/Api/ChatBodies.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "NimbrelProtocol/LiveSync/LiveCodec.hpp"

namespace nimbrel::live_frame_test {
namespace {

std::optional<LiveFrame> read(std::string_view json) {
  auto decoded = LiveCodec::decodeJson(json);
  if (!decoded) return std::nullopt;
  return *decoded;
}

// The bracketed error equals no expected text and is no JSON, so a failed write also fails a later
// `read`, with its cause visible in the comparison.
std::string write(const LiveFrame& frame) {
  auto data = LiveCodec::data(frame);
  return data ? *data : "<" + data.error().message + ">";
}

TEST(LiveFrame, ReadsAndRefuses) {
  // An empty optional stands for a refusal, so one comparison covers both outcomes.
  const std::optional<LiveFrame> fails;
  struct Case {
    std::string json;
    std::optional<LiveFrame> expected;
  } cases[] = {
      {R"({"t":"hb"})", LiveFrame{LiveFrame::Heartbeat{0}}},
      {R"({"t":"hb","s":null})", LiveFrame{LiveFrame::Heartbeat{0}}},
      {R"({"t":"hb","s":-1})", fails},
      {R"({"t":"hb","s":1.5})", fails},
      {R"({"t":"sub","chat":"c","cursors":null})", LiveFrame{LiveFrame::Sub{"c", std::nullopt}}},
      {R"({"t":"sub"})", fails},
      {R"({"t":"unsub","chat":"c","extra":1})", LiveFrame{LiveFrame::Unsub{"c"}}},
      {R"({"t":"Hello","proto":5})", LiveFrame{LiveFrame::Unknown{"Hello"}}},
      {R"({"t":"later","whatever":[1,{}]})", LiveFrame{LiveFrame::Unknown{"later"}}},
      {R"({"proto":5})", fails},
      {R"({"t":5})", fails},
      {R"([{"t":"hb"}])", fails},
      {R"({"t":"hello","proto":5})", fails},
      {R"({"t":"hello","proto":5,"caps":[]})", LiveFrame{LiveHello{5, {}, {}, {}, {}, {}}}},
      {R"({"t":"ack","cid":"c","st":"failed"})",
       LiveFrame{LiveAck{"c", std::nullopt, JobStatus::failed, std::nullopt}}},
      {R"({"t":"ack","cid":"c","st":"lost"})", fails},
      {R"({"t":"cmd","cid":"c","m":"POST","p":"/v1/x"})",
       LiveFrame{LiveCommand{"c", "POST", "/v1/x", std::nullopt}}},
      {R"({"t":"cmd","cid":"c","m":"POST","p":"/v1/x","b":null})",
       LiveFrame{LiveCommand{"c", "POST", "/v1/x", std::nullopt}}},
      {R"({"t":"d","s":3,"ops":[]})", LiveFrame{LiveDelta{3, {}, std::nullopt}}},
      {R"({"t":"d","s":3})", fails},
      {R"({"t":"resume","epoch":"e","from":4,"to":3})", LiveFrame{LiveResume{"e", 4, 3}}},
      {R"({"t":"resync"})", LiveFrame{LiveResync{}}},
      {R"({"t":"watchSystem","chat":1})", LiveFrame{LiveFrame::WatchSystem{}}},
      {R"({"t":"snap","epoch":"e","seq":2,"state":{}})", LiveFrame{LiveSnap{"e", 2, {}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.json), c.expected) << c.json;
}

TEST(LiveFrame, WritesSortedKeysAndOnlyWhatIsPresent) {
  struct Case {
    LiveFrame frame;
    std::string json;
  } cases[] = {
      {{LiveFrame::Heartbeat{7}}, R"({"s":7,"t":"hb"})"},
      {{LiveFrame::Sub{"c", std::nullopt}}, R"({"chat":"c","t":"sub"})"},
      {{LiveFrame::Unknown{"later"}}, R"({"t":"later"})"},
      {{LiveHello{5, std::nullopt, 3, {"z"}, std::nullopt, std::nullopt}},
       R"({"caps":["z"],"proto":5,"seq":3,"t":"hello"})"},
      {{LiveDelta{1, {}, std::vector<std::string>{}}}, R"({"c":[],"ops":[],"s":1,"t":"d"})"},
      {{LiveFrame::UnwatchSystem{}}, R"({"t":"unwatchSystem"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write(c.frame), c.json);
    EXPECT_EQ(read(c.json), c.frame) << c.json;
  }
}

TEST(LiveFrame, CommandsAndTheirBodies) {
  ReplyBody body{"req-1", "hi/there", std::nullopt};
  auto command = LiveCommand::with("cid-1", "post", "/v1/chats/a/reply", body);
  ASSERT_TRUE(command);
  // The unset third field is left out, and the slash is escaped as \/ in the encoded text.
  EXPECT_EQ(command->bodyData().valueOr(""), R"({"requestId":"req-1","text":"hi\/there"})");
  EXPECT_EQ(read(write(LiveFrame{*command})), LiveFrame{*command});
  // A command without a body still gives an empty JSON object, so whoever handles it can always
  // parse something.
  EXPECT_EQ(LiveCommand{}.bodyData().valueOr(""), "{}");

  Job job{"j", "cid-1", "reply", std::nullopt, JobStatus::running, std::nullopt, Date{1.5}};
  auto dated = LiveCommand::with("cid-2", "POST", "/x", job);
  ASSERT_TRUE(dated);
  // A date travels as a plain number with its fraction, not as a formatted string.
  EXPECT_EQ(dated->b->node().at("at"), 1.5);

  // A free value: numbers stay numbers and text that looks like one stays text.
  auto value = json::Value::parse(R"([1,"12",true,null,{"k":[]}])");
  ASSERT_TRUE(value);
  LiveFrame withValue{LiveCommand{"c", "POST", "/x", *value}};
  EXPECT_EQ(read(write(withValue)), withValue);
  auto infinite = json::Value::parse("[1]");
  json::Node node = infinite->node();
  // JSON has no form for infinity, so the value is put into the tree by hand. Encoding must report
  // an error and not write something else.
  node[0] = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(LiveCodec::data(LiveFrame{LiveCommand{"c", "POST", "/x", json::Value(node)}}));

  const LiveAck ack = LiveAck::of(Job{"j", "cid-1", "x", {}, JobStatus::blocked, "no", {}});
  // The ack has the command's id first and the job's own id second, the reverse of their order in
  // Job.
  EXPECT_EQ(ack, (LiveAck{"cid-1", "j", JobStatus::blocked, "no"}));
  EXPECT_TRUE(ack.refused());
  const LiveHello hello{5, {}, {}, {"z", "patch"}, {}, {}};
  EXPECT_TRUE(hello.has(LiveCaps::patch));
  EXPECT_FALSE(hello.has("Patch"));
  const LiveHello upper{5, {}, {}, {"Z"}, {}, {}};
  // Capabilities are matched by exact case, so a peer that sends "Z" does not get compression.
  EXPECT_FALSE(upper.has(LiveCaps::zlib));
}

}  // namespace
}  // namespace nimbrel::live_frame_test
