// The move and moves commands through the real binary: what they print and their exit status.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "nimbrel/CliTestSupport.hpp"

namespace nimbrel::move_commands_test {
namespace {

using namespace cli_test;
namespace fs = std::filesystem;

class MoveCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    chat(home_.home() / ".config/Claude", "acct", "orgdefault", "local_d1", "Deploy default");
    chat(profile("work"), "acct", "orgaaaaaaaa1", "local_w1", "Fix login");
    chat(profile("work"), "acct", "orgaaaaaaaa1", "local_w2", "Fix logout");
    chat(profile("claude-work-2"), "acct", "orgbbbbbbbb", "local_x1", "Extra chat");
    for (const char* org : {"orgab111111", "orgab222222", "orgcd333333"}) {
      fs::create_directories(profile("home") / "claude-code-sessions/acct" / org);
    }
  }
  fs::path profile(const std::string& id) {
    const fs::path folder = home_.home() / "Claude-Profiles" / id;
    fs::create_directories(folder);
    putFile(folder / "config.json", "{}");
    return folder;
  }
  void chat(const fs::path& data, const std::string& account, const std::string& org,
            const std::string& id, const std::string& title) {
    const fs::path folder = data / "claude-code-sessions" / account / org;
    fs::create_directories(folder);
    putFile(folder / (id + ".json"),
            nlohmann::json{{"sessionId", id}, {"title", title}, {"lastActivityAt", 1000}}.dump());
  }

  CliHome home_;
};

TEST_F(MoveCommands, FindsTheChatAndTheDestinationOrSaysWhy) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> lines;  // leading lines expected, exactly
    std::size_t lineCount;
  };
  const std::vector<Case> cases = {
      {{"move", "nothing", "--to", "home"}, 1, {"No chat matches \u201Cnothing\u201D."}, 1},
      {{"move", "Deploy", "--to", "home"}, 1, {"No chat matches \u201CDeploy\u201D."}, 1},
      {{"move", "fix", "--to", "home"},
       1,
       {"Several chats match. Use the chat id (and --from <profile>):"},
       3},
      {{"move", "Fix", "login", "--to", "home"},
       1,
       {"Pick one with <profile>:<org>:", "  home:orgab111  home \u00B7 orgab111",
        "  home:orgab222  home \u00B7 orgab222", "  home:orgcd333  home \u00B7 orgcd333"},
       4},
      {{"move", "local_w1", "--to", "home:orgab"}, 1, {"Pick one with <profile>:<org>:"}, 3},
      {{"move", "local_w1", "--to", "nowhere:"},
       1,
       {"No destination matches \u201Cnowhere:\u201D. Options:"},
       5},
      {{"move", "Deploy", "--from", "default", "--to", "home:orgcd"}, 0, {}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args.back());
    const auto result = home_.run(c.args);
    EXPECT_EQ(result.exitCode, c.status);
    const auto lines = linesOf(result.out);
    EXPECT_EQ(lines.size(), c.lineCount) << result.out;
    for (std::size_t i = 0; i < c.lines.size() && i < lines.size(); ++i) {
      EXPECT_EQ(lines[i], c.lines[i]);
    }
  }
  for (const std::vector<std::string>& args : {std::vector<std::string>{"move"},
                                               {"move", "Fix", "login"},
                                               {"move", "Fix", "--to"},
                                               {"move", "--to", "home"}}) {
    const auto result = home_.run(args);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_NE(result.out.find("nimbrel move <chat>"), std::string::npos);
  }
}

TEST_F(MoveCommands, ManyMatchesListTwenty) {
  for (int n = 0; n < 25; ++n) {
    chat(profile("work"), "acct", "orgaaaaaaaa1", "local_m" + std::to_string(n), "Many");
  }
  const auto result = home_.run({"move", "many", "--to", "home"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(linesOf(result.out).size(), 21u);
}

TEST_F(MoveCommands, QueuesListsCancelsAndRefusesUndo) {
  auto queued = home_.run({"move", "Extra", "--from", "work", "--to", "home:orgcd"});
  ASSERT_EQ(queued.exitCode, 0) << queued.out;
  auto lines = linesOf(queued.out);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("Queued mv-", 0), 0u);
  const std::string id = lines[0].substr(7, lines[0].find(':') - 7);
  EXPECT_EQ(lines[0].substr(lines[0].find(':')),
            ": \u201CExtra chat\u201D  claude-work-2 \u00B7 orgbbbbb \u2192 home \u00B7 orgcd333");
  EXPECT_EQ(lines[1],
            "It runs once both windows are closed (the retry engine's owner, `nimbrel watch`, "
            "does it). Add --now to restart them now.");

  auto again = home_.run({"move", "local_x1", "--from", "claude-work-2", "--to", "home:orgcd"});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_EQ(linesOf(again.out),
            std::vector<std::string>{"Couldn't queue it: the chat already has a pending move (see "
                                     "`nimbrel moves`), or moves.json couldn't be saved."});

  auto listed = home_.run({"moves"});
  EXPECT_EQ(listed.exitCode, 0);
  ASSERT_EQ(linesOf(listed.out).size(), 1u);
  EXPECT_EQ(linesOf(listed.out)[0].rfind("\u2026 " + id + "  Extra chat", 0), 0u);

  const std::vector<std::tuple<std::vector<std::string>, int, std::string>> table = {
      {{"moves", "--undo", id}, 1, "No finished move " + id + ", or it couldn't be queued."},
      {{"moves", "--cancel", "mv-unknown"}, 1, "No pending move mv-unknown."},
      {{"moves", "--cancel", id}, 0, "Cancelled " + id + "."},
      {{"moves", "--cancel", id}, 1, "No pending move " + id + "."},
      {{"moves", "--now", "--undo"}, 0, "No pending moves."},
  };
  for (const auto& [args, status, line] : table) {
    const auto result = home_.run(args);
    EXPECT_EQ(result.exitCode, status) << line;
    EXPECT_EQ(linesOf(result.out), std::vector<std::string>{line});
  }
}

TEST_F(MoveCommands, RefusesToRestartWhileChatsOfTheProfilesWork) {
  // A chat whose transcript was written a moment ago is working.
  auto busyChat = [&](int n) {
    const std::string cli = "aaaaaaaa-0000-4000-8000-00000000000" + std::to_string(n);
    const std::string id = "local_busy" + std::to_string(n);
    const fs::path folder = profile("work") / "claude-code-sessions/acct/orgaaaaaaaa1";
    putFile(folder / (id + ".json"), nlohmann::json{{"sessionId", id},
                                                    {"title", "Busy " + std::to_string(n)},
                                                    {"cwd", "/srv/app"},
                                                    {"cliSessionId", cli},
                                                    {"lastActivityAt", 1000}}
                                         .dump());
    const fs::path transcript = home_.home() / ".claude/projects/-srv-app" / (cli + ".jsonl");
    fs::create_directories(transcript.parent_path());
    putFile(
        transcript,
        R"({"type":"user","message":{"role":"user","content":"go"},"timestamp":"2026-01-01T00:00:00Z"})"
        "\n");
  };
  busyChat(0);
  const auto one = home_.run({"move", "local_w1", "--to", "home:orgcd", "--now"});
  EXPECT_EQ(one.exitCode, 0);
  auto lines = linesOf(one.out);
  ASSERT_EQ(lines.size(), 4u) << one.out;
  EXPECT_EQ(lines[1], "Not restarting: 1 chat is still working:");
  EXPECT_EQ(lines[2], "  \u25B8 Busy 0");
  EXPECT_EQ(lines[3],
            "The move stays queued and runs once both windows are closed. Add --force to quit "
            "them anyway.");

  for (int n = 1; n < 7; ++n) busyChat(n);
  const auto seven = home_.run({"moves", "--now"});
  EXPECT_EQ(seven.exitCode, 0);
  lines = linesOf(seven.out);
  ASSERT_EQ(lines.size(), 7u) << seven.out;
  EXPECT_EQ(lines[0], "Not restarting: 7 chats are still working:");
  EXPECT_EQ(lines[1].rfind("  \u25B8 Busy ", 0), 0u);

  const auto forced = home_.run({"moves", "--now", "--force"});
  EXPECT_EQ(forced.exitCode, 0) << forced.err;
  EXPECT_EQ(linesOf(forced.out), (std::vector<std::string>{"Restarting home and work\u2026",
                                                           "\u2713 moved \u201CFix login\u201D"}));
  EXPECT_TRUE(fs::exists(profile("home") / "claude-code-sessions/acct/orgcd333333/local_w1.json"));
}

TEST_F(MoveCommands, ListsTheLastThirtyMovesWithTheirMarks) {
  const char* statuses[] = {"pending", "done", "failed", "conflict", "undone"};
  nlohmann::json moves = nlohmann::json::array();
  nlohmann::json location{{"profileId", "work"},   {"accountUuid", "a"}, {"orgUuid", "o"},
                          {"profileName", "Work"}, {"label", "Work"},    {"chatCount", 0}};
  for (int n = 0; n < 40; ++n) {
    nlohmann::json move{{"id", "mv-" + std::to_string(n)},
                        {"sessionId", "local_" + std::to_string(n)},
                        {"title", "T" + std::to_string(n)},
                        {"from", location},
                        {"to", location},
                        {"createdAt", 1},
                        {"status", statuses[n % 5]}};
    if (n == 39) move["note"] = "why";
    moves.push_back(move);
  }
  putFile(home_.support() / "moves.json", nlohmann::json{{"moves", moves}}.dump());
  const auto result = home_.run({"moves"});
  EXPECT_EQ(result.exitCode, 0);
  const auto lines = linesOf(result.out);
  ASSERT_EQ(lines.size(), 30u);
  EXPECT_EQ(lines[0], "\u2026 mv-10  T10" + std::string(34, ' ') + "Work \u2192 Work");
  const std::vector<std::string> marks = {"\u2713 mv-11 ", "\u2717 mv-12 ", "! mv-13 ",
                                          "\u21BA mv-14 "};
  for (std::size_t i = 0; i < marks.size(); ++i) EXPECT_EQ(lines[i + 1].rfind(marks[i], 0), 0u);
  EXPECT_EQ(lines[29].substr(lines[29].size() - 7), " \u00B7 why");
}

}  // namespace
}  // namespace nimbrel::move_commands_test
