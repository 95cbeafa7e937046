/*
 * Checks how HeadlessRunner builds the arguments, environment and log name of a `claude` run,
 * which calls it refuses, and how a run starts, ends and is stopped. The process tests put a shell
 * script in place of `claude`; it leaves its arguments, environment and signals as files in a
 * scratch folder, which the test reads back. Exits arrive through the callback given to setOnExit,
 * so a test waits for the callback before it looks at those files. The reply test also runs the
 * real prompt tool against a fake broker.
 */
#include "NimbrelCore/Prompts/HeadlessRunner.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "NimbrelCore/Prompts/PromptTestSupport.hpp"
#include "NimbrelCore/Retry/CLIRetry.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "Platform/ProcessTestSupport.hpp"
#include "Platform/WaitSupport.hpp"

namespace nimbrel::headless_runner_test {
namespace {

namespace fs = std::filesystem;
using process_test::EnvScope;
using prompt_test::FakeBroker;
using prompt_test::readAll;
using prompt_test::ShortFolder;

Profile profileOf(const std::string& id, const fs::path& dataDir) {
  return Profile{id, "Work", Url::file(dataDir, true), std::nullopt};
}

// Splits at line feeds and drops what follows the last one: "a\nb\n" and "a\nb\nc" both give {"a",
// "b"}. The script ends its lines with a line feed, so nothing it writes is lost.
std::vector<std::string> linesOf(const fs::path& file) {
  std::vector<std::string> lines;
  std::string text = readAll(file);
  std::size_t start = 0;
  for (auto end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A `claude` that records its arguments, environment and folder, asks the permission-prompt
// tool of its --mcp-config about one tool use, and, for the prompt "hang", waits for signals.
fs::path writeFakeClaude(const fs::path& folder) {
  // The folder is pasted between single quotes and the tool's arguments are split at commas and
  // spaces, so neither the folder nor a tool argument may contain those characters. The loop
  // sleeps briefly because a shell runs a trap only after its current command has ended.
  const fs::path script = folder / "claude";
  // The stream is a temporary, closed at the end of this statement; Linux refuses to execute a
  // file that is still open for writing.
  std::ofstream(script) << "#!/bin/sh\n"
                        << "d='" << folder.string() << "'\n"
                        << R"SH(for a in "$@"; do printf '%s\n' "$a"; done > "$d/args"
env > "$d/env"
pwd > "$d/cwd"
cfg=""; prev=""; last=""
for a in "$@"; do [ "$prev" = "--mcp-config" ] && cfg="$a"; prev="$a"; last="$a"; done
if [ "$last" = "hang" ]; then
  trap 'echo int >> "$d/signals"' INT
  trap 'echo term >> "$d/signals"; exit 3' TERM
  echo ready > "$d/ready"
  while :; do sleep 0.05; done
fi
if [ -n "$cfg" ]; then
  cmd=$(printf '%s' "$cfg" | sed 's/.*"command":"\([^"]*\)".*/\1/')
  args=$(printf '%s' "$cfg" | sed 's/.*"args":\[\([^]]*\)\].*/\1/' | tr ',' ' ' | tr -d '"')
  printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"arguments":{"tool_name":"Bash","input":{"command":"ls"}}}}' | $cmd $args > "$d/tool"
fi
echo '{"result":"done"}'
)SH";
  ::chmod(script.c_str(), 0700);
  return script;
}

TEST(HeadlessRunner, ArgumentsPutThePhonesTextLast) {
  const std::vector<std::string> tool{"/bin/nimbrel", "prompt-tool", "--socket"};
  // Compared as exact text, hence the keys in alphabetical order and no spaces.
  const std::string mcp =
      R"({"mcpServers":{"nimbrel":{"args":["prompt-tool","--socket"],"command":"/bin/nimbrel"}}})";
  // The prompt "-rf /" begins like an option, so it has to come after the "--" that ends the
  // options.
  EXPECT_EQ(HeadlessRunner::arguments("cli-1", "-rf /", "plan", tool),
            (std::vector<std::string>{"--resume", "cli-1", "-p", "--output-format", "json",
                                      "--permission-mode", "plan", "--mcp-config", mcp,
                                      "--permission-prompt-tool", "mcp__nimbrel__approve", "--",
                                      "-rf /"}));
  // With bypassPermissions the same tool is passed in, yet neither the MCP config nor the
  // permission-prompt tool appears in the arguments.
  EXPECT_EQ(HeadlessRunner::arguments("cli-1", "hi", "bypassPermissions", tool),
            (std::vector<std::string>{"--resume", "cli-1", "-p", "--output-format", "json",
                                      "--permission-mode", "bypassPermissions",
                                      "--allow-dangerously-skip-permissions", "--", "hi"}));
  // --add-dir takes a list of folders, so here "--" also keeps "go" from being read as a third
  // one. Without a permission mode, no such option is written.
  EXPECT_EQ(HeadlessRunner::newChatArguments("go", "sid", std::nullopt, {"/a", "/b"}),
            (std::vector<std::string>{"-p", "--session-id", "sid", "--output-format", "json",
                                      "--add-dir", "/a", "/b", "--", "go"}));
  // Dots, slashes and spaces are dropped from the id, so it can't lead out of the log folder:
  // "../a b-c_9" becomes "ab-c_9".
  EXPECT_EQ(HeadlessRunner::logName("../a b-c_9", 12), "remote-ab-c_9-12.log");
}

TEST(HeadlessRunner, EnvironmentRules) {
  ShortFolder home;
  fs::create_directories(home.path() / ".claude");
  fs::create_directories(home.path() / ".claude-work");
  const HeadlessRunner::Environment base{{"PATH", "/bin"},
                                         {"CLAUDE_CODE_ENTRYPOINT", "cli"},
                                         {"CLAUDE_CODE_OAUTH_TOKEN", "host"},
                                         {"ANTHROPIC_API_KEY", "k"},
                                         {"CLAUDECODE", "1"},
                                         {"CLAUDE_CONFIG_DIR", "/elsewhere"}};
  // Without a profile the inherited config folder stays and the given token replaces the host's.
  // The entry point, the API key and the CLAUDECODE mark are removed.
  const auto desktop = HeadlessRunner::environment(base, std::nullopt, "tok", home.path());
  EXPECT_EQ(desktop, (HeadlessRunner::Environment{{"PATH", "/bin"},
                                                  {"CLAUDE_CODE_OAUTH_TOKEN", "tok"},
                                                  {"CLAUDE_CONFIG_DIR", "/elsewhere"},
                                                  {"NIMBREL_HEADLESS", "1"}}));
  // The plain "terminal" profile keeps the inherited CLAUDE_CONFIG_DIR even though its own folder
  // is another one. With no token given, the host's is removed rather than passed on.
  const auto plain = HeadlessRunner::environment(
      base, profileOf("terminal", home.path() / ".claude"), std::nullopt, home.path());
  EXPECT_EQ(plain.at("CLAUDE_CONFIG_DIR"), "/elsewhere");
  EXPECT_FALSE(plain.count("CLAUDE_CODE_OAUTH_TOKEN"));
  const auto work = HeadlessRunner::environment(
      base, profileOf("terminal:claude-work", home.path() / ".claude-work"), std::nullopt,
      home.path());
  EXPECT_EQ(work.at("CLAUDE_CONFIG_DIR"), (home.path() / ".claude-work").string());
  // For the default ~/.claude folder the variable is removed altogether, although the base
  // environment sets it.
  const auto dotClaude = HeadlessRunner::environment(
      base, profileOf("terminal:claude", home.path() / ".claude"), std::nullopt, home.path());
  EXPECT_FALSE(dotClaude.count("CLAUDE_CONFIG_DIR"));
}

TEST(HeadlessRunner, RefusalsAndTheirFlags) {
  ShortFolder folder;
  const Profile work = profileOf("work", folder.path());
  std::optional<std::string> token = "tok";
  std::optional<std::string> binary = "/nonexistent/claude";
  // The first two callbacks read `binary` and `token` by reference, so changing those variables
  // below changes what the next call finds.
  HeadlessRunner runner([&](const Profile&) { return binary; },
                        [&](const std::string&) { return token; },
                        [](const std::string&) { return std::nullopt; }, folder.path());
  SessionInfo chat;
  chat.id = "chat-1";
  chat.profileId = "work";
  using A = SessionStatus::Activity;
  // std::get throws if the call succeeded after all, which fails the test.
  auto error = [](const auto& result) { return std::get<RetryError>(result); };

  // The chat has no CLI session yet either, so this shows that the activity is checked first. In
  // these cases the second field is false only when the launch itself fails, and the third is true
  // only for the missing token.
  EXPECT_EQ(
      error(runner.reply("hi", chat, work, A::working)),
      (RetryError{"Claude is still working on this chat. Stop it first, or wait.", true, false}));
  EXPECT_EQ(error(runner.reply("hi", chat, work, A::idle)),
            (RetryError{"This chat has no CLI session yet", true, false}));
  chat.cliSessionId = "cli-1";
  // A copy, so that the later checks still have a chat of the "work" profile.
  SessionInfo terminalChat = chat;
  terminalChat.profileId = "terminal";
  EXPECT_EQ(error(runner.reply("hi", terminalChat, work, A::idle)),
            (RetryError{"This terminal chat's CLI config dir wasn't found", true, false}));
  token.reset();
  EXPECT_EQ(
      error(runner.reply("hi", chat, work, A::idle)),
      (RetryError{"No CLI token for Work. On the Mac run: nimbrel set-token work", true, true}));
  token = "tok";
  // The binary doesn't exist either, but the folder is refused before a launch is tried.
  EXPECT_EQ(error(runner.start("go", "relative/folder", work, {})),
            (RetryError{"No such folder on the Mac: relative/folder", true, false}));
  EXPECT_EQ(error(runner.reply("hi", chat, work, A::idle)),
            (RetryError{"Couldn't start claude: No such file or directory", false, false}));
  binary.reset();
  EXPECT_EQ(error(runner.reply("hi", chat, work, A::idle)),
            (RetryError{CLIRetry::notFoundMessage(work), true, false}));
  // None of the calls above may leave the chat marked as running.
  EXPECT_FALSE(runner.isRunning("chat-1"));
  EXPECT_FALSE(runner.stop("chat-1"));
}

// Collects exits reported by the callback while the test polls count(), hence the lock. The tests
// read `seen` directly once count() has reached 1, when their only run has ended.
struct Exits {
  std::mutex lock;
  std::vector<std::pair<std::string, std::int32_t>> seen;
  void add(const std::string& id, std::int32_t status) {
    std::lock_guard guard(lock);
    seen.emplace_back(id, status);
  }
  std::size_t count() {
    std::lock_guard guard(lock);
    return seen.size();
  }
};

TEST(HeadlessRunner, AReplyRunsClaudeWhoseToolReachesTheBroker) {
  ShortFolder folder;
  const fs::path claude = writeFakeClaude(folder.path());
  // Reads the request line before answering, so the request is complete when the tool gets its
  // decision.
  FakeBroker broker([](FakeBroker& b, int fd) {
    b.line(fd);
    prompt_test::sendAll(fd, "{\"decision\":\"allow\"}\n");
  });
  // The port variable is set here so that the check on the recorded environment can show it was
  // filtered out.
  EnvScope env({{"CLAUDE_CODE_SSE_PORT", "1"}, {"CLAUDE_CONFIG_DIR", std::nullopt}});
  HeadlessRunner runner([&](const Profile&) { return claude.string(); },
                        [](const std::string&) { return "tok"; },
                        [&](const std::string& chat) {
                          return std::vector<std::string>{NIMBREL_BINARY, "prompt-tool", "--socket",
                                                          broker.path(),  "--session",   chat};
                        },
                        folder.path());
  Exits exits;
  runner.setOnExit([&](const std::string& id, std::int32_t status) { exits.add(id, status); });
  SessionInfo chat;
  chat.id = "chat-1";
  chat.profileId = "work";
  chat.cliSessionId = "cli-1";
  chat.cwd = folder.path().string();
  chat.permissionMode = "plan";
  const auto pid = runner.reply("--help me", chat, profileOf("work", folder.path()),
                                SessionStatus::Activity::idle);
  ASSERT_TRUE(std::holds_alternative<pid_t>(pid));
  // The script writes its files while it runs, so they are complete only after the exit has been
  // reported.
  ASSERT_TRUE(wait_test::eventually([&] { return exits.count() == 1; }));
  EXPECT_EQ(exits.seen[0], (std::pair<std::string, std::int32_t>{"chat-1", 0}));
  EXPECT_FALSE(runner.isRunning("chat-1"));

  const auto args = linesOf(folder.path() / "args");
  // The iterator arithmetic below needs at least this many entries.
  ASSERT_GE(args.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 3),
            (std::vector<std::string>{"--resume", "cli-1", "-p"}));
  EXPECT_EQ(std::vector<std::string>(args.end() - 2, args.end()),
            (std::vector<std::string>{"--", "--help me"}));
  const auto envLines = linesOf(folder.path() / "env");
  std::vector<std::string> claudeCode;
  for (const auto& line : envLines) {
    if (line.starts_with("CLAUDE_CODE_")) claudeCode.push_back(line);
  }
  EXPECT_EQ(claudeCode, std::vector<std::string>{"CLAUDE_CODE_OAUTH_TOKEN=tok"});
  EXPECT_NE(std::find(envLines.begin(), envLines.end(), "NIMBREL_HEADLESS=1"), envLines.end());
  EXPECT_EQ(readAll(folder.path() / "cwd"), fs::canonical(folder.path()).string() + "\n");

  // The quotes are escaped because the decision is JSON text inside a string of the tool's JSON
  // reply.
  EXPECT_NE(readAll(folder.path() / "tool").find(R"(\"behavior\":\"allow\")"), std::string::npos);
  ASSERT_EQ(broker.requests().size(), 1u);
  const auto request = json::parse(broker.requests()[0]).value();
  EXPECT_EQ(request["sessionId"], "chat-1");
  EXPECT_FALSE(request.contains("hook"));

  bool logged = false;
  // The log's name ends in a part the test can't know, so it is found by its prefix.
  for (const auto& entry : fs::directory_iterator(folder.path())) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("remote-chat-1-")) continue;
    logged = true;
    EXPECT_EQ(readAll(entry.path()), "{\"result\":\"done\"}\n");
    EXPECT_EQ(fs::status(entry.path()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_TRUE(logged);
}

TEST(HeadlessRunner, StopInterruptsThenTerminates) {
  ShortFolder folder;
  const fs::path claude = writeFakeClaude(folder.path());
  HeadlessRunner runner([&](const Profile&) { return claude.string(); },
                        [](const std::string&) { return "tok"; },
                        [](const std::string&) { return std::nullopt; }, folder.path());
  Exits exits;
  runner.setOnExit([&](const std::string& id, std::int32_t status) { exits.add(id, status); });
  const auto started =
      runner.start("hang", folder.path().string(), profileOf("work", folder.path()), {});
  ASSERT_TRUE(std::holds_alternative<std::string>(started));
  const std::string sid = std::get<std::string>(started);
  // The new session id has the 36 characters of a UUID with its hyphens, in lower case.
  EXPECT_EQ(sid.size(), 36u);
  EXPECT_EQ(sid.find_first_of("ABCDEF"), std::string::npos);
  // The script writes "ready" after setting both traps; a signal sent earlier would end it without
  // a record.
  ASSERT_TRUE(wait_test::eventually([&] { return fs::exists(folder.path() / "ready"); }));
  EXPECT_TRUE(runner.isRunning(sid));
  // The activity passed is idle, so the refusal has to come from the runner's own record of the
  // running process.
  EXPECT_EQ(
      std::get<RetryError>(runner.reply(
                               "x",
                               [&] {
                                 SessionInfo chat;
                                 chat.id = sid;
                                 chat.cliSessionId = sid;
                                 return chat;
                               }(),
                               profileOf("work", folder.path()), SessionStatus::Activity::idle))
          .message,
      HeadlessRunner::busyMessage);
  EXPECT_TRUE(runner.stop(sid));
  ASSERT_TRUE(wait_test::eventually([&] { return exits.count() == 1; }));
  // Status 3 comes from the script's TERM trap. Its INT trap only notes the signal and carries on,
  // which forces the runner to go on to the second signal.
  EXPECT_EQ(exits.seen[0], (std::pair<std::string, std::int32_t>{sid, 3}));
  EXPECT_EQ(linesOf(folder.path() / "signals"), (std::vector<std::string>{"int", "term"}));
  EXPECT_FALSE(runner.stop(sid));
}

}  // namespace
}  // namespace nimbrel::headless_runner_test
