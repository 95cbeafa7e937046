/*
 * Tests resuming a chat by starting the `claude` command line tool, from the lookup of the program
 * to the retry engine that triggers it. The fixture builds a temporary home with a shell script in
 * place of the tool; the script writes down how it was called, and the tests read those records.
 * Sending returns before the child has finished, so a test must wait for the script's `done` file
 * before it reads them. The remaining tests cover the order of failures, the order of install
 * places, and the flags, environment and log names. The last one takes a chat through the engine
 * from a rate limit to a resumed state.
 */
#include "NimbrelCore/Retry/CLIRetry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "NimbrelCore/CoreTestSupport.hpp"
#include "NimbrelCore/Base/Config.hpp"
#include "NimbrelCore/Retry/RetryEngine.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/WaitSupport.hpp"

namespace nimbrel::cli_retry_test {
namespace {

namespace fs = std::filesystem;
using core_test::contentOf;
using core_test::EnvScope;
using core_test::TestHome;

constexpr std::string_view sessionUuid = "0b5e6c1e-1111-4222-8333-944445555666";

void putFile(const fs::path& file, const std::string& content) {
  fs::create_directories(file.parent_path());
  core_test::putFile(file, content);
}

// A `claude` that records its arguments, environment and working folder, then appends an
// assistant line that ends the turn to the transcript the test names.
void writeFakeClaude(const fs::path& path) {
  // `done` is touched last, so once it exists the records and the transcript line are complete.
  // The greeting goes to standard output, which is how a test can tell that output ends up in the
  // log.
  putFile(path,
          "#!/bin/sh\n"
          "rec=\"$FAKE_CLAUDE_RECORD\"\n"
          "printf '%s\\n' \"$@\" > \"$rec/argv\"\n"
          "env > \"$rec/env\"\n"
          "pwd > \"$rec/cwd\"\n"
          "echo 'claude says hello'\n"
          "printf '%s\\n' '{\"type\":\"assistant\",\"timestamp\":\"2027-01-15T08:00:05.000Z\","
          "\"message\":{\"role\":\"assistant\",\"stop_reason\":\"end_turn\",\"content\":[]}}' "
          ">> \"$FAKE_CLAUDE_TRANSCRIPT\"\n"
          "touch \"$rec/done\"\n");
  // Without the execute permission the lookup would pass this file over.
  fs::permissions(path, fs::perms::owner_all);
}

// Splits at line feeds and drops a last piece that has none: "a\nb" gives just "a". The records
// all end with a line feed, so nothing is lost from them.
std::vector<std::string> linesOf(const fs::path& file) {
  std::vector<std::string> lines;
  std::string text = contentOf(file), line;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line.push_back(c);
    }
  }
  return lines;
}

class CLIRetryTest : public ::testing::Test {
 protected:
  // The environment mixes variables the child needs, such as the two the script reads, with ones
  // that must not reach it, such as the API key and `CLAUDECODE`. `CLAUDE_CONFIG_DIR` is there
  // because it must survive the filter despite its prefix.
  CLIRetryTest()
      : env_({{"FAKE_CLAUDE_RECORD", record().string()},
              {"FAKE_CLAUDE_TRANSCRIPT", (home.home() / "transcript.jsonl").string()},
              {"CLAUDE_CODE_ENTRYPOINT", "cli"},
              {"ANTHROPIC_API_KEY", "sk-secret"},
              {"CLAUDECODE", "1"},
              {"CLAUDE_CONFIG_DIR", "/somewhere/.claude-work"}}) {
    fs::create_directories(record());
    fs::create_directories(logs());
    writeFakeClaude(home.home() / "bin" / "claude");
    // A login shell reads this file, which puts the script's folder at the front of its PATH. That
    // is how the default lookup finds the script.
    putFile(home.home() / ".profile", "PATH=\"" + (home.home() / "bin").string() + ":$PATH\"\n");
    profile.id = "work";
    profile.name = "Work";
    profile.dataDir = Url::file(home.home() / "Claude-Profiles" / "work", true);
    // The dots, slash and space must not get into a file name; the log for this id is expected to
    // start with `local_xy`.
    session.id = "local_../x y";
    session.cliSessionId = std::string(sessionUuid);
    session.cwd = home.home().string();
    session.permissionMode = "plan";
  }

  fs::path record() const { return home.scratch().path() / "record"; }
  fs::path logs() const { return home.scratch().path() / "logs"; }

  // Builds the dependencies that sending takes from outside. The token function reads the
  // fixture's `token` when it is called, so clearing the member later also affects an environment
  // that was built earlier. Environments must not outlive the fixture.
  CLIRetry::Environment environment() {
    CLIRetry::Environment env;
    env.token = [this](const std::string& id) -> std::optional<std::string> {
      if (!token) return std::nullopt;
      return *token + "-for-" + id;
    };
    env.binary = [](const Profile& p) { return CLIRetry::binary(p); };
    env.logs = logs();
    // A fixed clock makes the log name predictable; the fraction is there to show that it gets cut
    // off, giving 1800000000.
    env.now = [] { return 1'800'000'000.75; };
    return env;
  }

  // Must stay declared before `env_`: members are built in this order, and the initializer of
  // `env_` already uses the home's paths.
  TestHome home;
  EnvScope env_;
  Profile profile;
  SessionInfo session;
  std::optional<std::string> token = "tok";
};

TEST_F(CLIRetryTest, RunsClaudeWithTheChatsSessionTokenAndFolder) {
  const auto result = CLIRetry::send("continue", session, profile, {}, environment());
  ASSERT_TRUE(result.ok()) << result.error().message;
  // The process id differs from run to run, so the text is checked by its two ends.
  EXPECT_TRUE(result.text().starts_with("pid "));
  EXPECT_TRUE(result.text().ends_with(", log local_xy-1800000000.log"));
  ASSERT_TRUE(wait_test::eventually([&] { return fs::exists(record() / "done"); }));

  EXPECT_EQ(linesOf(record() / "argv"),
            (std::vector<std::string>{"--resume", std::string(sessionUuid), "-p", "continue",
                                      "--output-format", "json", "--permission-mode", "plan"}));
  const auto environmentLines = linesOf(record() / "env");
  auto has = [&](const std::string& entry) {
    return std::find(environmentLines.begin(), environmentLines.end(), entry) !=
           environmentLines.end();
  };
  // The suffix proves that the token was asked for with the profile's id and not with its name,
  // `Work`.
  EXPECT_TRUE(has("CLAUDE_CODE_OAUTH_TOKEN=tok-for-work"));
  EXPECT_TRUE(has("CLAUDE_CONFIG_DIR=/somewhere/.claude-work"));
  // The whole list is searched, so one leftover variable is enough to fail, and the message shows
  // which one.
  for (const auto& line : environmentLines) {
    EXPECT_FALSE(line.starts_with("CLAUDE_CODE_ENTRYPOINT=") || line.starts_with("ANTHROPIC_") ||
                 line.starts_with("CLAUDECODE="))
        << line;
  }
  EXPECT_EQ(linesOf(record() / "cwd"), std::vector<std::string>{home.home().string()});
  const fs::path log = logs() / "local_xy-1800000000.log";
  ASSERT_TRUE(wait_test::eventually([&] { return contentOf(log) == "claude says hello\n"; }));
  // Readable and writable by the owner alone, since a log can hold parts of a chat.
  EXPECT_EQ(core_test::permissionsOf(log), 0600);
}

TEST_F(CLIRetryTest, ExtraArgumentsReplaceThePermissionFlagsAndAGoneFolderFallsBack) {
  // This folder is never created, so the child can't start in it and is expected in the test
  // process's own working folder instead.
  session.cwd = (home.home() / "deleted").string();
  session.permissionMode = "bypassPermissions";
  ASSERT_TRUE(CLIRetry::send("go on", session, profile, {"--model", "opus"}, environment()).ok());
  ASSERT_TRUE(wait_test::eventually([&] { return fs::exists(record() / "done"); }));
  // `bypassPermissions` would normally add two flags. None of them may appear here, because the
  // caller's extra arguments take their place.
  EXPECT_EQ(linesOf(record() / "argv"),
            (std::vector<std::string>{"--resume", std::string(sessionUuid), "-p", "go on",
                                      "--output-format", "json", "--model", "opus"}));
  EXPECT_EQ(linesOf(record() / "cwd"), std::vector<std::string>{fs::current_path().string()});
}

// Several things can be wrong at once, and the user should hear of the earliest in a fixed order:
// session id, token, program, start.
TEST_F(CLIRetryTest, FailuresComeInTheirOrder) {
  struct Case {
    std::function<void(SessionInfo&, CLIRetry::Environment&)> fault;
    RetryError expected;
  };
  // An id of `--help` counts as missing; passed along, it would stand on the command line as an
  // option. The last case gets past the lookup and fails at the start of the process, which is why
  // its message carries the system's error text.
  const std::vector<Case> cases{
      {[](SessionInfo& s, CLIRetry::Environment&) { s.cliSessionId.reset(); },
       {"Session has no CLI id", true, false}},
      {[](SessionInfo& s, CLIRetry::Environment&) { s.cliSessionId = "--help"; },
       {"Session has no CLI id", true, false}},
      {[this](SessionInfo&, CLIRetry::Environment&) { token.reset(); },
       {"No CLI token for Work. Run: nimbrel set-token work", true, false}},
      {[](SessionInfo&, CLIRetry::Environment& e) {
         e.binary = [](const Profile&) { return std::nullopt; };
       },
       {"claude CLI not found (looked in " +
            (home.home() / "Claude-Profiles/work/claude-code").string() +
            ", the login shell, PATH, ~/.local/bin and ~/.claude/local)",
        true, false}},
      {[](SessionInfo&, CLIRetry::Environment& e) {
         e.binary = [](const Profile&) {
           return std::optional<std::string>("/nonexistent/claude");
         };
       },
       {"Couldn't start claude: No such file or directory", false, false}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // The token fault clears a member of the fixture, which would otherwise stay cleared for the
    // next round.
    token = "tok";
    SessionInfo s = session;
    auto env = environment();
    // Applies this fault and all later ones, and the result must still be this one's error. Going
    // backwards lets the earlier fault win where two set the same field: for index 3, index 4
    // first sets a path that doesn't exist, then index 3 replaces it with a lookup that finds
    // nothing.
    for (size_t j = cases.size(); j-- > i;) cases[j].fault(s, env);
    const auto result = CLIRetry::send("continue", s, profile, {}, env);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().message, cases[i].expected.message);
    EXPECT_EQ(result.error(), cases[i].expected);
  }
}

// Starts with no program anywhere, then adds places from the lowest rank to the highest. After
// each addition the new place must win over those already there.
TEST_F(CLIRetryTest, FindsClaudeWhereItIsInstalledInItsOrder) {
  const fs::path h = home.home();
  // The login shell could otherwise still find the fixture's script.
  fs::remove(h / "bin" / "claude");
  // The one useful entry of the PATH set below. Around it stand a relative entry, an empty one and
  // a folder that doesn't exist, and the search has to get past them.
  const fs::path pathFolder = home.scratch().path() / "path-bin";
  // A shell that prints nothing: the later places decide.
  EnvScope quietShell({{"SHELL", "/bin/false"},
                       {"PATH", "relative-bin::" + pathFolder.string() + ":/nonexistent"}});
  // Creates a candidate and returns its path as text, ready to compare with the lookup's result.
  // With `executable` false the file can be read but not run.
  auto place = [](const fs::path& file, bool executable = true) {
    putFile(file, "#!/bin/sh\n");
    fs::permissions(file, executable ? fs::perms::owner_all : fs::perms::owner_read);
    return file.string();
  };
  EXPECT_EQ(CLIRetry::binary(profile), std::nullopt);
  EXPECT_EQ(CLIRetry::notFoundMessage(profile),
            "claude CLI not found (looked in " + (h / "Claude-Profiles/work/claude-code").string() +
                ", the login shell, PATH, ~/.local/bin and ~/.claude/local)");

  // A folder or a file that can't run is passed over.
  fs::create_directories(h / ".local/bin/claude");
  place(pathFolder / "claude", false);
  const auto local = place(h / ".claude/local/claude");
  // The PATH folder holds a file that can't run and `.local/bin/claude` is a folder, so the search
  // falls through to the last place.
  EXPECT_EQ(CLIRetry::binary(profile), local);
  fs::remove(h / ".local/bin/claude");
  const auto installed = place(h / ".local/bin/claude");
  EXPECT_EQ(CLIRetry::binary(profile), installed);
  const auto onPath = place(pathFolder / "claude");
  EXPECT_EQ(CLIRetry::binary(profile), onPath);

  // The login shell's answer comes before this process's PATH.
  const auto shells = place(h / "bin" / "claude");
  // A real shell now reads the `.profile`, whose first PATH entry is the home's `bin`.
  quietShell.set("SHELL", "/bin/sh");
  EXPECT_EQ(CLIRetry::binary(profile), shells);

  // The desktop app's copies come first, newest version first.
  const fs::path versions = h / "Claude-Profiles" / "work" / "claude-code";
  // 2.1.10 is newer but can't run yet, and `latest` is no version number, so 2.1.9 is chosen.
  const auto nine = place(versions / "2.1.9" / "claude");
  place(versions / "2.1.10" / "claude", false);
  place(versions / "latest" / "claude");
  EXPECT_EQ(CLIRetry::binary(profile), nine);
  // Once it can run, 2.1.10 wins. This needs the parts compared as numbers, since as text "2.1.9"
  // would sort after "2.1.10".
  const auto ten = place(versions / "2.1.10" / "claude");
  EXPECT_EQ(CLIRetry::bundledBinary(profile.dataDir.filePath()), ten);

  // A shell answer that is no executable path (an alias) finds nothing.
  putFile(h / ".profile", "alias claude='echo hi'\n");
  // Runnable copies are still in the other places, so the empty result comes from the alias and
  // not from a lack of programs.
  EXPECT_EQ(CLIRetry::loginShellBinary(), std::nullopt);
}

TEST(CLIRetryArguments, PermissionFlagsAndEnvironment) {
  // No mode, an empty one and an unknown one such as `yolo` add nothing, so an unexpected value
  // from a session never reaches the command line. Bypassing takes a second flag besides the mode.
  const std::vector<std::pair<std::optional<std::string>, std::vector<std::string>>> table{
      {std::nullopt, {}},
      {"acceptEdits", {"--permission-mode", "acceptEdits"}},
      {"plan", {"--permission-mode", "plan"}},
      {"auto", {"--permission-mode", "auto"}},
      {"default", {"--permission-mode", "default"}},
      {"bypassPermissions",
       {"--permission-mode", "bypassPermissions", "--allow-dangerously-skip-permissions"}},
      {"", {}},
      {"yolo", {}},
  };
  for (const auto& [mode, flags] : table) EXPECT_EQ(CLIRetry::permissionArgs(mode), flags);
  // Filtering by the prefix `CLAUDE_` alone would lose the config folder, so that variable has to
  // be exempt. The others keep their order, and the token is added at the end.
  EXPECT_EQ(
      CLIRetry::childEnvironment({"PATH=/bin", "CLAUDE_CODE_X=1", "CLAUDECODE=1",
                                  "ANTHROPIC_API_KEY=k", "CLAUDE_CONFIG_DIR=/c"},
                                 "t"),
      (std::vector<std::string>{"PATH=/bin", "CLAUDE_CONFIG_DIR=/c", "CLAUDE_CODE_OAUTH_TOKEN=t"}));
  // Slash, dots and line feed are dropped from the id, and the time is cut and not rounded, so
  // 99.9 gives 99.
  EXPECT_EQ(CLIRetry::logName("local_ab/../c\n", 99.9), "local_abc-99.log");
}

TEST_F(CLIRetryTest, EngineSendsThroughClaudeAndSeesTheAnswer) {
  session.id = "local_e2e";
  RetryEngine::Senders senders;
  // Always fails, so the item can't reach the verifying state below if the engine picks this
  // sender over the command line one.
  senders.ui = [](const std::string&, const SessionInfo&, const Profile&) {
    return RetryResult(RetryError{"no ui here"});
  };
  senders.cli = [this](const std::string& message, const SessionInfo& s, const Profile& p,
                       const std::vector<std::string>& extra) {
    return CLIRetry::send(message, s, p, extra, environment());
  };
  const fs::path folder = home.scratch().path() / "engine";
  fs::create_directories(folder);
  RetryEngine engine(true,
                     {folder / "state.json", folder / "retry-request", folder / "retry-log.jsonl"},
                     {}, senders);
  Config config;
  AccountStatus account;
  account.profile = profile;
  account.memberProfileIds = {"work"};
  // This setting decides which sender is used.
  account.retryMode = RetryMode::cli;
  const double stopAt = 1'800'000'000;
  SessionStatus status;
  status.info = session;
  status.info.profileId = "work";
  status.activity = SessionStatus::Activity::failed;
  status.tail.last = TranscriptTail::Last::rateLimited;
  status.tail.lastAt = Date{stopAt};
  // The limit is hit at `stopAt` and ends 100 seconds later. The updates below are timed against
  // that end.
  status.tail.lastRateLimit =
      RateLimitHit{Date{stopAt}, Date{stopAt + 100}, LimitKind::fiveHour, "limit"};

  // At 10 seconds the limit still holds, so the chat is queued but nothing is sent.
  engine.update({status}, {account}, {profile}, config, Date{stopAt + 10});
  ASSERT_EQ(engine.items().size(), 1u);
  EXPECT_EQ(engine.items()[0].status, RetryItem::Status::waiting);
  // At 160 seconds the limit has been over for 60, and this call does the sending. The item isn't
  // done yet: a started process proves no answer.
  engine.update({status}, {account}, {profile}, config, Date{stopAt + 160});
  EXPECT_EQ(engine.items()[0].status, RetryItem::Status::verifying);
  EXPECT_EQ(engine.items()[0].note, "Sent via CLI");
  ASSERT_TRUE(wait_test::eventually([&] { return fs::exists(record() / "done"); }));

  // The transcript now ends with the assistant's answer.
  ASSERT_NE(contentOf(home.home() / "transcript.jsonl").find("end_turn"), std::string::npos);
  // The engine sees the chat through the status passed in, so the test updates it by hand to match
  // the transcript. The answer's time must be later than the send at 160 to count as a response to
  // it.
  status.activity = SessionStatus::Activity::idle;
  status.tail.last = TranscriptTail::Last::assistantDone;
  status.tail.lastAt = Date{stopAt + 165};
  engine.update({status}, {account}, {profile}, config, Date{stopAt + 170});
  EXPECT_EQ(engine.items()[0].status, RetryItem::Status::done);
  EXPECT_EQ(engine.items()[0].note, "Resumed");
  const auto stats = RetryEngine::stats(folder / "retry-log.jsonl");
  ASSERT_EQ(stats.size(), 1u);
  // The final 5.0 is the time from the send at 160 seconds to the answer at 165. Measured to the
  // update that noticed it, at 170, it would be 10.
  EXPECT_EQ(stats[0], (RetryEngine::ModeStats{RetryMode::cli, 1, 0, 1, 0, 0, 5.0}));
}

}  // namespace
}  // namespace nimbrel::cli_retry_test
