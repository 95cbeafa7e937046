/*
 * Checks the record of live work, made up of running tools, agents and background shells, both as
 * JSON and as the short texts derived from it. Three small builders supply elements with fixed ids
 * and times, so calls with equal arguments compare equal. Decoding treats the record as a unit:
 * one malformed element refuses it all. The other tests turn on status, since finished agents and
 * shells stay in the record but drop out of its active views.
 */
#include "NimbrelProtocol/Models/LiveWork.hpp"

#include <gtest/gtest.h>

namespace nimbrel::live_work_test {
namespace {

using Status = LiveWork::Status;

RunningTool tool(std::string summary, double at = 100) {
  // Braced initialisers run left to right, so the id is built from summary before the third one
  // moves it away. Parentheses would not guarantee that order.
  return RunningTool{"toolu_" + summary, "Bash", std::move(summary), Date{at}};
}

// Keeps the rule that an end time goes with work that is no longer running: done gets 60, running
// gets none.
AgentRun agent(Status status, std::string description = "find the bug") {
  AgentRun run{.id = "toolu_agent",
               .description = std::move(description),
               .status = status,
               .startedAt = Date{50}};
  if (status != Status::running) run.endedAt = Date{60};
  return run;
}

BackgroundShell shell(Status status) {
  BackgroundShell result{"bash_1", BackgroundShell::Kind::shell, "npm run dev", status, Date{40}};
  if (status != Status::running) result.endedAt = Date{45};
  return result;
}

// Missing and null lists both read as empty, but writing is not symmetric: all three keys appear
// even with nothing in them.
TEST(LiveWork, EmptyObjectReadsAsEmptyListsAndWritesAllThree) {
  for (const char* text : {R"({})", R"({"running":null,"agents":null,"shells":null})"}) {
    auto work = json::decode<LiveWork>(text);
    ASSERT_TRUE(work) << text;
    EXPECT_EQ(*work, LiveWork{}) << text;
  }
  auto bytes = json::encode(LiveWork{}, json::Style::wire());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, R"({"agents":[],"running":[],"shells":[]})");
}

TEST(LiveWork, WireFormRoundTrips) {
  AgentRun full{"toolu_1", "review the diff", "code-reviewer", Status::done, true, "Read a.cpp",
                7,         Date{10},          Date{20.5},      "agent-abc",  12345};
  LiveWork work{{tool("ls /tmp")}, {full, agent(Status::running)}, {shell(Status::failed)}};
  auto bytes = json::encode(work, json::Style::wire());
  ASSERT_TRUE(bytes);
  // The first agent has its optional fields set and the second does not, so the text shows both
  // forms: unset optionals have no key, while background false and steps 0 are written. Slashes
  // come out escaped.
  EXPECT_EQ(
      *bytes,
      R"({"agents":[{"agentId":"agent-abc","background":true,"description":"review the diff",)"
      R"("endedAt":20.5,"id":"toolu_1","startedAt":10,"status":"done","step":"Read a.cpp",)"
      R"("steps":7,"tokens":12345,"type":"code-reviewer"},)"
      R"({"background":false,"description":"find the bug","id":"toolu_agent",)"
      R"("startedAt":50,"status":"running","steps":0}],)"
      R"("running":[{"id":"toolu_ls \/tmp","name":"Bash","startedAt":100,)"
      R"("summary":"ls \/tmp"}],)"
      R"("shells":[{"endedAt":45,"id":"bash_1","kind":"shell","startedAt":40,)"
      R"("status":"failed","summary":"npm run dev"}]})");
  EXPECT_EQ(json::decode<LiveWork>(*bytes).valueOr({}), work);
}

TEST(LiveWork, OneBadElementFailsTheWhole) {
  const std::string agentOk =
      R"("id":"a","description":"d","background":false,"steps":1,"startedAt":1)";
  const std::string shellOk = R"("id":"s","summary":"x","startedAt":1)";
  // Shows that the shared fragments decode as they stand, so the refusals built on them below come
  // from what is added.
  ASSERT_TRUE(json::decode<LiveWork>(R"({"agents":[{)" + agentOk + R"(,"status":"running"}],)" +
                                     R"("shells":[{)" + shellOk + R"(,"kind":"monitor",)" +
                                     R"("status":"running"}]})"));
  // Status names are exact about case, background is required, and counts must be whole numbers
  // that fit: 1.5 and 1e300 are refused rather than rounded or clamped. A stray 3 after a valid
  // tool sinks the list, and the record with it.
  const std::string texts[] = {
      R"({"agents":[{)" + agentOk + R"(,"status":"cancelled"}]})",
      R"({"agents":[{)" + agentOk + R"(,"status":"Running"}]})",
      R"({"agents":[{"id":"a","description":"d","status":"running","steps":1,"startedAt":1}]})",
      R"({"agents":[{)" + agentOk + R"(,"status":"running","steps":1.5}]})",
      R"({"agents":[{)" + agentOk + R"(,"status":"running","steps":1e300}]})",
      R"({"agents":[{)" + agentOk + R"(,"status":"running","tokens":-1e300}]})",
      R"({"agents":[{)" + agentOk + R"(,"status":"running","tokens":"12"}]})",
      R"({"shells":[{)" + shellOk + R"(,"kind":"daemon","status":"running"}]})",
      R"({"shells":[{)" + shellOk + R"(,"kind":"shell","status":"killed"}]})",
      R"({"shells":[{)" + shellOk + R"(,"status":"running"}]})",
      R"({"running":[{"id":"t","name":"Bash","summary":"s"}]})",
      R"({"running":[{"id":"t","name":"Bash","summary":"s","startedAt":1}, 3]})",
      R"({"running":{}})",
  };
  for (const std::string& text : texts) {
    EXPECT_FALSE(json::decode<LiveWork>(text)) << text;
  }
}

TEST(LiveWork, AgentOptionalsMayBeMissing) {
  auto run = json::decode<AgentRun>(
      R"({"id":"a","description":"d","status":"stopped","background":true,"steps":3,)"
      R"("startedAt":1,"type":null,"tokens":null})");
  ASSERT_TRUE(run);
  // Tests presence, not value: a tokens count of 0 would be seen as set.
  EXPECT_FALSE(run->type || run->step || run->endedAt || run->agentId || run->tokens);
  auto bytes = json::encode(*run, json::Style::wire());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, R"({"background":true,"description":"d","id":"a","startedAt":1,)"
                    R"("status":"stopped","steps":3})");
}

// isEmpty counts entries of any status, whereas isActive and the texts look for running ones. A
// record of finished work is therefore neither empty nor active, and its brief and lines are
// absent.
TEST(LiveWork, EndedWorkIsContentButNotActive) {
  LiveWork ended{{}, {agent(Status::done), agent(Status::stopped)}, {shell(Status::failed)}};
  EXPECT_FALSE(ended.isEmpty());
  EXPECT_FALSE(ended.isActive());
  EXPECT_FALSE(ended.brief());
  EXPECT_FALSE(ended.line());
  EXPECT_FALSE(ended.agentsLine());
  EXPECT_TRUE(LiveWork{}.isEmpty());
  EXPECT_FALSE(LiveWork{}.isActive());
}

// line joins the agent count, the shell count and a tool summary in that order, leaving out parts
// with nothing running; agentsLine covers agents alone. Finished entries are not counted, so one
// running agent beside a done and a failed one gives "1 agent". In the last row two tools run but
// just one is shown.
TEST(LiveWork, Lines) {
  struct Case {
    LiveWork work;
    std::optional<std::string> line;
    std::optional<std::string> agentsLine;
  } cases[] = {
      {{{tool("")}, {}, {}}, "", std::nullopt},
      {{{tool("Reading a.cpp")}, {}, {}}, "Reading a.cpp", std::nullopt},
      {{{}, {agent(Status::running)}, {}}, "1 agent", "1 agent running"},
      {{{}, {agent(Status::running), agent(Status::done), agent(Status::failed)}, {}},
       "1 agent",
       "1 agent running"},
      {{{}, std::vector<AgentRun>(12, agent(Status::running)), {}},
       "12 agents",
       "12 agents running"},
      {{{}, {}, {shell(Status::running)}}, "1 shell", std::nullopt},
      {{{}, {}, {shell(Status::running), shell(Status::running), shell(Status::done)}},
       "2 shells",
       std::nullopt},
      {{{tool("old", 1), tool("newest", 2)},
        {agent(Status::running), agent(Status::running)},
        {shell(Status::running)}},
       "2 agents \u00b7 1 shell \u00b7 newest",
       "2 agents running"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.work.line(), c.line) << c.line.value_or("<nothing>");
    EXPECT_EQ(c.work.agentsLine(), c.agentsLine) << c.line.value_or("<nothing>");
    EXPECT_TRUE(c.work.isActive());
  }
}

TEST(LiveWork, BriefKeepsOnlyWhatRunsAndDropsSteps) {
  AgentRun running = agent(Status::running);
  running.step = "Grep TODO";
  running.steps = 7;
  running.tokens = 900;
  LiveWork work{{tool("a")},
                {agent(Status::done), running},
                {shell(Status::stopped), shell(Status::running)}};
  // Copied up front so that the later comparison shows brief left its source alone.
  const LiveWork before = work;

  // brief drops finished agents and shells and clears step and steps on the agents it keeps;
  // tokens stays, here at 900. activeAgents filters the same way but hands back step and steps
  // intact.
  auto brief = work.brief();
  ASSERT_TRUE(brief);
  AgentRun expectedAgent = running;
  expectedAgent.step.reset();
  expectedAgent.steps = 0;
  // The extra parentheses are needed because the preprocessor splits macro arguments at commas
  // inside braces.
  EXPECT_EQ(*brief, (LiveWork{{tool("a")}, {expectedAgent}, {shell(Status::running)}}));
  EXPECT_EQ(work, before);
  EXPECT_EQ(work.activeAgents(), std::vector<AgentRun>{running});
  EXPECT_EQ(work.activeShells(), std::vector<BackgroundShell>{shell(Status::running)});

  LiveWork toolOnly{{tool("")}, {}, {}};
  EXPECT_EQ(toolOnly.brief(), toolOnly);
}

// The type goes before the description unless it is absent or exactly general-purpose; the
// capitalised spelling is treated as an ordinary type and does show.
TEST(AgentRun, Title) {
  struct Case {
    std::optional<std::string> type;
    std::string title;
  } cases[] = {
      {std::nullopt, "find the bug"},
      {"", "find the bug"},
      {"general-purpose", "find the bug"},
      {"General-purpose", "General-purpose \u00b7 find the bug"},
      {"Explore", "Explore \u00b7 find the bug"},
  };
  for (const auto& c : cases) {
    AgentRun run = agent(Status::running);
    run.type = c.type;
    EXPECT_EQ(run.title(), c.title) << c.type.value_or("<nothing>");
  }
}

}  // namespace
}  // namespace nimbrel::live_work_test
