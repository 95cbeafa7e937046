/*
 * Feeds single transcript lines to a WorkTracker and checks which tools, agents and background
 * shells it then holds. Calls in an assistant line are recorded under their call id; later
 * results, attachments, notifications and prompts end them, turn them into shells or drop them.
 * The live snapshot applies age limits for a given date and leaves the tracker as it is. Tests
 * that loop over cases put in a new tracker for each one, since state would otherwise carry over.
 * The remaining tests cover the text helpers and the persisted JSON form.
 */
#include "NimbrelCore/Transcripts/WorkTracker.hpp"

#include <gtest/gtest.h>

#include "NimbrelCore/Transcripts/TranscriptTestSupport.hpp"

namespace nimbrel::work_tracker_test {
namespace {

using namespace transcript_test;
using Status = LiveWorkStatus;

class WorkTrackerTest : public ::testing::Test {
 protected:
  // Each call parses into the same Parsed object, which ends the life of the line before it, so
  // whatever the tracker keeps must not point into that line.
  void feed(const Json& line) { tracker.consume(parsed(line)); }
  // A prompt that starts a new turn.
  void prompt(double at, const std::string& text = "do the next thing") {
    feed(userPrompt(at, text));
  }
  // Gives null for an unknown id. The pointer leads into tracker.shells, so look the shell up
  // again after each feed instead of keeping it.
  const BackgroundShell* shell(const std::string& id) const {
    for (const auto& s : tracker.shells) {
      if (s.id == id) return &s;
    }
    return nullptr;
  }

  WorkTracker tracker;
  Parsed parsed;
};

TEST_F(WorkTrackerTest, BackgroundBashBecomesARunningShellUnlessTheCallFailed) {
  const std::string longDescription(100, 'd');
  feed(assistantCalls(t0, Json::array({toolUse("b1", "Bash",
                                               {{"command", "sleep 100"},
                                                {"description", longDescription},
                                                {"run_in_background", true}}),
                                       toolUse("b2", "Bash", {{"command", "make"}})})));
  ASSERT_EQ(tracker.tools.size(), 2u);
  // The tool's summary comes from the command, while the label kept for the shell comes from the
  // description, cut from 100 characters to 80 plus an ellipsis.
  EXPECT_EQ(tracker.tools.at("b1").summary, "Bash: sleep 100");
  EXPECT_EQ(tracker.shellLabels.at("b1"), std::string(80, 'd') + "\u2026");

  // The result turns the call into a shell: its id is the backgroundTaskId, not the call id b1,
  // and it starts at the time of the result. The second result carries a task id too, but as an
  // error it starts nothing.
  feed(toolResult(t0 + 1, "b1", false, {{"backgroundTaskId", "task-7"}}));
  feed(toolResult(t0 + 2, "b2", true, {{"backgroundTaskId", "task-8"}}));

  ASSERT_EQ(tracker.shells.size(), 1u);
  const auto& started = tracker.shells[0];
  EXPECT_EQ(started.id, "task-7");
  EXPECT_EQ(started.kind, BackgroundShell::Kind::shell);
  EXPECT_EQ(started.summary, std::string(80, 'd') + "\u2026");
  EXPECT_EQ(started.status, Status::running);
  EXPECT_EQ(started.startedAt, Date{t0 + 1});
  EXPECT_TRUE(tracker.tools.empty());
  EXPECT_TRUE(tracker.shellLabels.empty()) << "the failed call's label is dropped too";
}

TEST_F(WorkTrackerTest, MonitorsExpireByTheirTimeOut) {
  struct Case {
    const char* name;
    Json input;
    // Seconds from the tool result to the expiry; empty for a monitor that gets no expiry at all.
    std::optional<double> expiresAfter;
  };
  const Case cases[] = {
      {"persistent", {{"command", "tail -f log"}, {"persistent", true}}, std::nullopt},
      {"a minute", {{"command", "tail -f log"}, {"timeout_ms", 60000}}, 60},
      {"default", {{"description", "watch the build"}}, 300},
  };
  // The last case must stay last, because the check after the loop reads the summary it leaves
  // behind.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tracker = WorkTracker{};
    feed(assistantCalls(t0, Json::array({toolUse("m1", "Monitor", c.input)})));
    // The time-out counts from this result, not from the call: 60000 ms gives t0 + 70.
    feed(toolResult(t0 + 10, "m1", false, {{"taskId", "mon-1"}}));
    ASSERT_EQ(tracker.shells.size(), 1u);
    EXPECT_EQ(tracker.shells[0].kind, BackgroundShell::Kind::monitor);
    if (!c.expiresAfter) {
      EXPECT_FALSE(tracker.expires.contains("mon-1"));
      EXPECT_EQ(tracker.live(Date{t0 + 40000}).shells.size(), 1u);
      continue;
    }
    EXPECT_EQ(tracker.expires.at("mon-1"), Date{t0 + 10 + *c.expiresAfter});
    // The expiry moment itself still counts as live, so the one-minute monitor shows at t0 + 70
    // and is gone at t0 + 71.
    EXPECT_EQ(tracker.live(Date{t0 + 10 + *c.expiresAfter}).shells.size(), 1u);
    EXPECT_TRUE(tracker.live(Date{t0 + 11 + *c.expiresAfter}).shells.empty());
    EXPECT_EQ(tracker.shells.size(), 1u) << "the snapshot changes nothing";
  }
  EXPECT_EQ(tracker.shells[0].summary, "watch the build");
}

TEST_F(WorkTrackerTest, TaskStopEndsItsTargetOnlyWhenItSucceeds) {
  feed(assistantCalls(t0, Json::array({toolUse("b1", "Bash", {{"command", "serve"}})})));
  // The call did not ask for the background; the backgroundTaskId in the result is enough to make
  // a shell.
  feed(toolResult(t0 + 1, "b1", false, {{"backgroundTaskId", "shell-1"}}));
  feed(assistantCalls(t0 + 2, Json::array({toolUse("s1", "TaskStop", {{"task_id", "shell-1"}})})));
  // The target waits under the id of the stop call until the result tells whether the stop worked.
  EXPECT_EQ(tracker.stops.at("s1"), "shell-1");
  feed(toolResult(t0 + 3, "s1", true));
  EXPECT_EQ(shell("shell-1")->status, Status::running);

  // KillShell with shell_id works like TaskStop with task_id.
  feed(
      assistantCalls(t0 + 4, Json::array({toolUse("s2", "KillShell", {{"shell_id", "shell-1"}})})));
  feed(toolResult(t0 + 5, "s2", false));
  EXPECT_EQ(shell("shell-1")->status, Status::stopped);
  EXPECT_EQ(shell("shell-1")->endedAt, Date{t0 + 5});
  // Both stop calls have had their results by now, and the failed one left no entry behind either.
  EXPECT_TRUE(tracker.stops.empty());
}

TEST_F(WorkTrackerTest, AsyncAgentRunsInTheBackgroundUntilItsNotification) {
  feed(assistantCalls(t0, Json::array({toolUse("a1", "Agent",
                                               {{"description", "Explore the repo"},
                                                {"prompt", "look around"},
                                                {"subagent_type", "Explore"}})})));
  ASSERT_EQ(tracker.agents.size(), 1u);
  EXPECT_TRUE(tracker.tools.empty()) << "agents are not running tools";
  // A result with async_launched does not end the agent. It marks it as background and links the
  // agent's own id, sub42, to the call id a1.
  feed(toolResult(t0 + 1, "a1", false, {{"status", "async_launched"}, {"agentId", "sub42"}}));

  ASSERT_EQ(tracker.agents.size(), 1u);
  EXPECT_EQ(tracker.agents[0].status, Status::running);
  EXPECT_TRUE(tracker.agents[0].background);
  EXPECT_EQ(tracker.agentIds.at("sub42"), "a1");

  prompt(t0 + 2);
  ASSERT_EQ(tracker.agents.size(), 1u) << "a running background agent survives a new turn";

  // The notification names sub42, so it reaches the agent through agentIds. Though it comes as a
  // user line it must not start a new turn, which would drop the ended agent checked below.
  feed(userPrompt(t0 + 3,
                  "<task-notification>\n<task-id>sub42</task-id>\n<status>completed</status>\n"
                  "<usage><total_tokens>12345</total_tokens><tool_uses>17</tool_uses></usage>\n"
                  "</task-notification>"));
  const auto& run = tracker.agents[0];
  EXPECT_EQ(run.status, Status::done);
  EXPECT_EQ(run.endedAt, Date{t0 + 3});
  EXPECT_EQ(run.steps, 17);
  EXPECT_EQ(run.tokens, 12345);

  const auto live = tracker.live(Date{t0 + 4});
  ASSERT_EQ(live.agents.size(), 1u);
  EXPECT_EQ(live.agents[0].agentId, "sub42");
  EXPECT_EQ(live.agents[0].type, "Explore");
  EXPECT_EQ(live.agents[0].description, "Explore the repo");
}

TEST_F(WorkTrackerTest, NotificationCountsAreWholeNumbers) {
  struct Case {
    const char* toolUses;
    const char* totalTokens;
    std::int64_t steps;
    std::optional<std::int64_t> tokens;
  };
  // A count may have blanks around it and one sign, but the whole text must be a number that fits
  // 64 bits, so 2x does not read as 2. Unreadable tokens stay empty and unreadable steps become 0.
  // A negative count is kept for tokens (-5) but gives 0 for steps (-3).
  const Case cases[] = {
      {"+20", "1e3", 20, std::nullopt},
      {" 7 ", "-5", 7, -5},
      {"2x", "+-4", 0, std::nullopt},
      {"-3", "99999999999999999999", 0, std::nullopt},
      {"", "9223372036854775807", 0, 9223372036854775807},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toolUses);
    tracker = WorkTracker{};
    feed(assistantCalls(t0, Json::array({toolUse("a1", "Agent", {{"description", "d"}})})));
    // The tool-use-id tag names the call itself, so no agentIds link is needed here.
    feed(userPrompt(t0 + 1, std::string("<task-notification><tool-use-id>a1</tool-use-id>") +
                                "<status>killed</status><tool_uses>" + c.toolUses +
                                "</tool_uses><total_tokens>" + c.totalTokens +
                                "</total_tokens></task-notification>"));
    EXPECT_EQ(tracker.agents[0].status, Status::stopped);
    EXPECT_EQ(tracker.agents[0].steps, c.steps);
    EXPECT_EQ(tracker.agents[0].tokens, c.tokens);
  }
}

TEST_F(WorkTrackerTest, ForegroundAgentEndsWithItsResult) {
  feed(assistantCalls(t0, Json::array({toolUse("a1", "Task", {{"prompt", "fix it"}}),
                                       toolUse("a2", "Agent", Json::object())})));
  // Without a description the prompt is used, and without either the text is "subtask".
  EXPECT_EQ(tracker.agents[0].description, "fix it");
  EXPECT_EQ(tracker.agents[1].description, "subtask");
  EXPECT_FALSE(tracker.agents[1].type);
  // A plain result ends a foreground agent and brings its totals, while an error result makes it
  // failed.
  feed(toolResult(t0 + 5, "a1", false, {{"totalToolUseCount", 9}, {"totalTokens", 777}}));
  feed(toolResult(t0 + 6, "a2", true));
  EXPECT_EQ(tracker.agents[0].status, Status::done);
  EXPECT_EQ(tracker.agents[0].steps, 9);
  EXPECT_EQ(tracker.agents[0].tokens, 777);
  EXPECT_EQ(tracker.agents[1].status, Status::failed);
  EXPECT_EQ(tracker.agents[1].endedAt, Date{t0 + 6});
  // A second result changes an ended agent no more.
  feed(toolResult(t0 + 7, "a2", false, {{"totalTokens", 1}}));
  EXPECT_EQ(tracker.agents[1].status, Status::failed);
  EXPECT_FALSE(tracker.agents[1].tokens);
}

TEST_F(WorkTrackerTest, TaskStatusAttachmentsEndShells) {
  struct Case {
    const char* status;
    // Empty for a status that does not end the shell, which is then expected to be still running.
    std::optional<Status> ends;
  };
  const Case cases[] = {{"completed", Status::done},
                        {"failed", Status::failed},
                        {"killed", Status::stopped},
                        {"running", std::nullopt},
                        {"pending", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    tracker = WorkTracker{};
    feed(assistantCalls(t0, Json::array({toolUse("b1", "Bash", {{"command", "serve"}})})));
    feed(toolResult(t0 + 1, "b1", false, {{"backgroundTaskId", "sh"}}));
    feed(attachment(t0 + 2, {{"type", "task_status"}, {"taskId", "sh"}, {"status", c.status}}));
    EXPECT_EQ(tracker.shells[0].status, c.ends.value_or(Status::running));
  }
}

TEST_F(WorkTrackerTest, QueuedTaskNotificationEndsTheTask) {
  feed(assistantCalls(t0, Json::array({toolUse("b1", "Bash", {{"command", "serve"}})})));
  feed(toolResult(t0 + 1, "b1", false, {{"backgroundTaskId", "sh"}}));
  // A queued command with ordinary text changes nothing; only the notification below ends the
  // shell, even with a line feed and a blank before its tag.
  feed(attachment(t0 + 2, {{"type", "queued_command"}, {"prompt", "  please look"}}));
  EXPECT_EQ(tracker.shells[0].status, Status::running);
  feed(attachment(t0 + 3, {{"type", "queued_command"},
                           {"prompt",
                            "\n <task-notification><task-id>sh</task-id>"
                            "<status>failed</status></task-notification>"}}));
  EXPECT_EQ(tracker.shells[0].status, Status::failed);
}

TEST_F(WorkTrackerTest, InterruptStopsForegroundWorkOnly) {
  // The call bg counts as background from its input alone, before any result, and that is what
  // spares it from the interrupt.
  feed(assistantCalls(
      t0, Json::array({toolUse("fg", "Agent", {{"description", "fg"}}),
                       toolUse("bg", "Agent", {{"description", "bg"}, {"run_in_background", true}}),
                       toolUse("b1", "Bash", {{"command", "serve"}}),
                       toolUse("r1", "Read", {{"file_path", "/a/b.txt"}})})));
  // The result moves b1 from the tools to the shells, so the interrupt finds only r1 among the
  // tools.
  feed(toolResult(t0 + 1, "b1", false, {{"backgroundTaskId", "sh"}}));
  feed(userPrompt(t0 + 2, Json::array({{{"type", "text"},
                                        {"text", "[Request interrupted by user for tool use]"}}})));
  EXPECT_TRUE(tracker.tools.empty());
  EXPECT_EQ(tracker.agents[0].status, Status::stopped);
  EXPECT_EQ(tracker.agents[0].endedAt, Date{t0 + 2});
  EXPECT_EQ(tracker.agents[1].status, Status::running);
  EXPECT_EQ(tracker.shells[0].status, Status::running);
}

TEST_F(WorkTrackerTest, OnlyARealPromptStartsANewTurn) {
  feed(assistantCalls(t0, Json::array({toolUse("a1", "Agent", {{"description", "one"}}),
                                       toolUse("b1", "Bash", {{"command", "serve"}}),
                                       toolUse("b2", "Bash", {{"command", "job"}})})));
  // Ends the agent, so that the real prompt further down has a finished one to clear.
  feed(toolResult(t0 + 1, "a1", false));
  feed(toolResult(t0 + 1, "b1", false, {{"backgroundTaskId", "running"}}));
  feed(toolResult(t0 + 1, "b2", false, {{"backgroundTaskId", "ended"}}));
  feed(attachment(t0 + 2, {{"type", "task_status"}, {"taskId", "ended"}, {"status", "completed"}}));
  feed(assistantCalls(t0 + 3, Json::array({toolUse("r1", "Read", {{"file_path", "x"}})})));

  // Tagged text and blank text come as user lines too, but must leave the finished agent, the
  // ended shell and the pending Read in place.
  for (const char* injected : {"<system-reminder>be careful</system-reminder>",
                               "<local-command-stdout>ok</local-command-stdout>", "   "}) {
    prompt(t0 + 4, injected);
  }
  EXPECT_EQ(tracker.agents.size(), 1u);
  EXPECT_EQ(tracker.shells.size(), 2u);
  EXPECT_EQ(tracker.tools.size(), 1u);

  // A real prompt clears what has ended and every pending tool, but a shell that still runs stays.
  prompt(t0 + 5, "now the tests");
  EXPECT_TRUE(tracker.agents.empty());
  ASSERT_EQ(tracker.shells.size(), 1u);
  EXPECT_EQ(tracker.shells[0].id, "running");
  EXPECT_TRUE(tracker.tools.empty());
}

TEST_F(WorkTrackerTest, AtMostEightEndedShellsStayAfterAnAddition) {
  for (int i = 0; i < 10; ++i) {
    const std::string call = "b" + std::to_string(i);
    const std::string task = "t" + std::to_string(i);
    feed(assistantCalls(t0 + i, Json::array({toolUse(call, "Bash", {{"command", "x"}})})));
    feed(toolResult(t0 + i, call, false, {{"backgroundTaskId", task}}));
    // The tenth shell gets no end, so the nine left are eight ended ones, t1 to t8, and the
    // running t9.
    if (i < 9)
      feed(
          attachment(t0 + i, {{"type", "task_status"}, {"taskId", task}, {"status", "completed"}}));
  }
  // Nine ended shells were held until the tenth shell was added: the earliest went.
  ASSERT_EQ(tracker.shells.size(), 9u);
  EXPECT_EQ(tracker.shells.front().id, "t1");
  EXPECT_EQ(tracker.shells.back().id, "t9");
}

TEST_F(WorkTrackerTest, EndTurnClearsToolsOnly) {
  feed(assistantCalls(t0, Json::array({toolUse("a1", "Agent", {{"description", "one"}}),
                                       toolUse("g1", "Grep", {{"pattern", "main"}})})));
  // The Grep call never had a result; the end_turn stop reason clears it, while the agent, also
  // without a result, stays.
  feed(assistant(t0 + 1, "m2", usage(1, 1), "end_turn"));
  EXPECT_TRUE(tracker.tools.empty());
  EXPECT_EQ(tracker.agents.size(), 1u);
}

TEST_F(WorkTrackerTest, SnapshotHidesOldWorkButKeepsIt) {
  feed(assistantCalls(t0, Json::array({toolUse("old", "Read", {{"file_path", "/src/old.cpp"}}),
                                       toolUse("agent", "Agent", {{"description", "long"}})})));
  feed(assistantCalls(t0 + 100,
                      Json::array({toolUse("new", "Read", {{"file_path", "/src/new.cpp"}})})));

  // A tool is hidden once its age reaches 3600 seconds. At t0 + 3600 the old one is exactly that
  // old and the new one 3500 seconds.
  auto live = tracker.live(Date{t0 + 3599});
  ASSERT_EQ(live.running.size(), 2u);
  EXPECT_EQ(live.running[0].id, "old") << "earliest first";
  EXPECT_EQ(live.running[0].summary, "Read old.cpp");

  live = tracker.live(Date{t0 + 3600});
  ASSERT_EQ(live.running.size(), 1u);
  EXPECT_EQ(live.running[0].id, "new");
  EXPECT_EQ(tracker.tools.size(), 2u);

  // Agents have a longer limit of 43200 seconds, again hidden when the age reaches it.
  EXPECT_EQ(tracker.live(Date{t0 + 43199}).agents.size(), 1u);
  EXPECT_TRUE(tracker.live(Date{t0 + 43200}).agents.empty());
  EXPECT_EQ(tracker.live(Date{t0 - 10}).running.size(), 2u) << "a start in the future is recent";
}

TEST_F(WorkTrackerTest, SubagentProgressGoesToTheLinkedAgent) {
  feed(assistantCalls(t0, Json::array({toolUse("a1", "Agent", {{"description", "one"}}),
                                       toolUse("a2", "Agent", {{"description", "two"}})})));
  EXPECT_EQ(tracker.runningAgents(), (std::vector<std::string>{"a1", "a2"}));
  // A link to a call that no agent has is ignored.
  tracker.link("nobody", "zz");
  EXPECT_TRUE(tracker.agentIds.empty());
  tracker.link("sub1", "a1");
  EXPECT_EQ(tracker.agentId("a1"), "sub1");
  EXPECT_FALSE(tracker.agentId("a2"));

  Parsed input;
  // Without a count each step adds one, so sub1 ends at 2. With a count the number is taken over,
  // but a lower one later does not reduce it: 5 and then 3 stays 5. An agent is found by its
  // linked id or, like a2, by its call id.
  tracker.step("sub1", "Read", input(Json{{"file_path", "/x/y.md"}}), std::nullopt);
  tracker.step("sub1", "Bash", input(Json{{"command", "ls"}}), std::nullopt);
  tracker.step("a2", "Glob", input(Json::object()), 5);
  tracker.step("a2", "Glob", input(Json::object()), 3);
  tracker.tokens("sub1", 900);
  // Tokens for an unknown agent are dropped without creating an entry.
  tracker.tokens("unknown", 1);

  EXPECT_EQ(tracker.agents[0].steps, 2);
  EXPECT_EQ(tracker.agents[0].step, "Ran ls");
  EXPECT_EQ(tracker.agents[0].tokens, 900);
  EXPECT_EQ(tracker.agents[1].steps, 5);
  EXPECT_EQ(tracker.agents[1].step, "Listed files");
}

TEST_F(WorkTrackerTest, IgnoresSidechainMetaAndMalformedLines) {
  Json side = assistantCalls(t0, Json::array({toolUse("x", "Read", Json::object())}));
  side["isSidechain"] = true;
  feed(side);
  Json meta = side;
  // Cleared again so that isMeta is the one reason left to ignore this line.
  meta["isSidechain"] = false;
  meta["isMeta"] = true;
  feed(meta);
  Json untyped = assistantCalls(t0, Json::array({toolUse("y", "Read", Json::object())}));
  untyped.erase("type");
  feed(untyped);
  // One element that is not an object makes the whole content count as empty.
  feed(assistantCalls(t0, Json::array({toolUse("z", "Read", Json::object()), 5})));
  // A task_status without a status has no effect.
  feed(attachment(t0, {{"type", "task_status"}, {"taskId", "sh"}}));
  EXPECT_EQ(tracker, WorkTracker{});
}

TEST_F(WorkTrackerTest, MissingTimestampUsesTheCurrentDate) {
  Json line = assistantCalls(t0, Json::array({toolUse("x", "Read", Json::object())}));
  line.erase("timestamp");
  feed(line);
  // Any clock later than t0 satisfies this, so the test does not depend on the exact moment it
  // runs.
  EXPECT_GT(tracker.tools.at("x").startedAt, Date{t0});
}

TEST(WorkTrackerText, Clip) {
  struct Case {
    std::string text;
    // Counts characters as a reader sees them, not bytes or code points: e with a combining accent
    // is one, and so is a four-byte emoji.
    std::size_t n;
    std::string clipped;
  };
  const std::string hundred(100, 'x');
  // The first line that is not empty is kept, with U+2028 and U+2029 breaking lines as well.
  // Dropping later lines adds no ellipsis; only cutting the line itself does, so exactly 80
  // characters stay unchanged. Text made up of line feeds alone comes back as it was.
  const Case cases[] = {
      {"a\n\nb", 80, "a"},
      {hundred, 80, std::string(80, 'x') + "\u2026"},
      {std::string(80, 'x'), 80, std::string(80, 'x')},
      {"\r\n\u2028first\u2029second", 80, "first"},
      {"\n\n", 80, "\n\n"},
      {"", 80, ""},
      {"e\u0301e\u0301e\u0301", 2, "e\u0301e\u0301\u2026"},
      {"\xF0\x9F\x91\x8D\xF0\x9F\x91\x8D\xF0\x9F\x91\x8D", 3,
       "\xF0\x9F\x91\x8D\xF0\x9F\x91\x8D\xF0\x9F\x91\x8D"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WorkTracker::clip(c.text, c.n), c.clipped) << c.text;
  }
}

TEST(WorkTrackerText, Labels) {
  Parsed input;
  EXPECT_EQ(WorkTracker::label("Bash", input(Json{{"command", "make\nmake install"}})),
            "Bash: make");
  // An empty Bash command falls back to a fixed phrase, but a Monitor without a command keeps its
  // bare prefix.
  EXPECT_EQ(WorkTracker::label("Bash", input(Json{{"command", ""}})), "Ran a command");
  EXPECT_EQ(WorkTracker::label("Monitor", input(Json{{"command", "tail -f x"}})),
            "Monitor: tail -f x");
  EXPECT_EQ(WorkTracker::label("Monitor", input(Json::object())), "Monitor: ");
  EXPECT_EQ(WorkTracker::label("Write", input(Json{{"file_path", "/a/b/c.txt"}})), "Wrote c.txt");
  // A tool without wording of its own is shown by its name.
  EXPECT_EQ(WorkTracker::label("Frobnicate", input(Json::object())), "Frobnicate");
}

TEST(WorkTrackerText, Tags) {
  // Blanks and tabs around the value are trimmed but a line feed is kept, and a tag that is never
  // closed yields nothing. Tag names are case-sensitive.
  EXPECT_EQ(WorkTracker::tags("id", "<id> a </id>x<id>\tb\n</id><id>c"),
            (std::vector<std::string>{"a", "b\n"}));
  EXPECT_TRUE(WorkTracker::tags("id", "<ID>a</ID>").empty());
}

TEST(WorkTrackerText, WorkAttachmentsAreFoundByBytes) {
  EXPECT_TRUE(WorkTracker::isWorkAttachment(
      R"({"type":"attachment","attachment":{"type":"task_status","taskId":"x"}})"));
  EXPECT_TRUE(WorkTracker::isWorkAttachment(R"({"attachment":{"type":"queued_command"}})"));
  EXPECT_FALSE(WorkTracker::isWorkAttachment(R"({"attachment":{"type":"file"}})"));
  // The match is on the compact form, so one blank after the colon is enough to miss it.
  EXPECT_FALSE(WorkTracker::isWorkAttachment(R"({"attachment": {"type":"task_status"}})"));
}

TEST_F(WorkTrackerTest, PersistedFormRoundTripsAndReadsLeniently) {
  feed(assistantCalls(t0, Json::array({toolUse("a1", "Agent", {{"description", "one"}}),
                                       toolUse("m1", "Monitor", {{"command", "watch"}}),
                                       toolUse("s1", "TaskStop", {{"task_id", "x"}})})));
  // No shell has started yet, so the key checks below also show that empty collections such as
  // shells and expires are written out.
  feed(toolResult(t0 + 1, "a1", false, {{"status", "async_launched"}, {"agentId", "sub"}}));
  auto text = json::encode(tracker, json::Style::engineCompact());
  ASSERT_TRUE(text);
  auto back = json::decode<WorkTracker>(*text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, tracker);
  for (const char* key : {"\"tools\"", "\"agents\"", "\"agentIds\"", "\"shells\"", "\"expires\"",
                          "\"shellLabels\"", "\"stops\"", "\"monitorTimeouts\""}) {
    EXPECT_NE(text->find(key), std::string::npos) << key;
  }

  // Parts that cannot be read come back empty, here the agents and the number given for stops, and
  // they do not spoil the valid shell beside them. Only a root that is not an object makes the
  // whole decoding fail.
  auto lenient = json::decode<WorkTracker>(
      R"({"agents":[{"id":"a"},{"bad":1}],"shells":[{"id":"s","kind":"shell","summary":"x",)"
      R"("status":"running","startedAt":5}],"stops":7})");
  ASSERT_TRUE(lenient);
  EXPECT_TRUE(lenient->agents.empty());
  ASSERT_EQ(lenient->shells.size(), 1u);
  EXPECT_EQ(lenient->shells[0].startedAt, Date{5});
  EXPECT_TRUE(lenient->stops.empty());
  EXPECT_FALSE(json::decode<WorkTracker>("[]"));
}

}  // namespace
}  // namespace nimbrel::work_tracker_test
