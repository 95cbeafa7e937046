#include <gtest/gtest.h>

#include <fstream>

#include "NimbrelCore/Prompts/PromptHookInstaller.hpp"
#include "NimbrelCore/Prompts/PromptTestSupport.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel::hook_commands_test {
namespace {

using prompt_test::FakeBroker;
using prompt_test::runWithInput;
using prompt_test::sendAll;
using prompt_test::ShortFolder;

const std::string kHookInput =
    R"({"hook_event_name":"PermissionRequest","session_id":"s1","tool_name":"Bash","tool_input":{"command":"ls"}})";

TEST(PromptHookCommand, PrintsTheDecisionOrNothing) {
  ShortFolder home;
  FakeBroker broker([](FakeBroker& b, int fd) {
    b.line(fd);
    sendAll(fd, "{\"decision\":\"deny\",\"message\":\"No\"}\n");
  });
  const auto asked = runWithInput(
      home.path(), {"prompt-hook", "--socket", broker.path(), "--wait", "0.5"}, kHookInput);
  EXPECT_EQ(asked.exitCode, 0);
  EXPECT_EQ(
      asked.out,
      R"({"hookSpecificOutput":{"decision":{"behavior":"deny","message":"No"},"hookEventName":"PermissionRequest"}})"
      "\n");
  EXPECT_EQ(asked.err, "");
  ASSERT_EQ(broker.requests().size(), 1u);
  EXPECT_EQ(json::parse(broker.requests()[0]).value()["wait"], 1);

  const auto headless = runWithInput(home.path(), {"prompt-hook", "--socket", broker.path()},
                                     kHookInput, {{"NIMBREL_HEADLESS", ""}});
  const auto notJson = runWithInput(home.path(), {"prompt-hook", "--socket", broker.path()}, "\n");
  for (const auto& run : {headless, notJson}) {
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "");
  }
  EXPECT_EQ(broker.connections(), 1);
}

TEST(PromptToolCommand, ServesInOrderAndDeniesWithoutAHost) {
  ShortFolder home;
  FakeBroker broker([](FakeBroker& b, int fd) {
    b.line(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sendAll(fd, "{\"decision\":\"allow\"}\n");
  });
  const std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\nnot json\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"approve","arguments":{"tool_name":"Bash","input":{"command":"ls"}}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"ping"})";
  const auto served = runWithInput(
      home.path(), {"prompt-tool", "--socket", broker.path(), "--session", "c1"}, input);
  EXPECT_EQ(served.exitCode, 0);
  EXPECT_EQ(
      served.out,
      R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"nimbrel","version":"1"}}})"
      "\n"
      R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"{\"behavior\":\"allow\",\"updatedInput\":{\"command\":\"ls\"}}","type":"text"}]}})"
      "\n"
      R"({"id":3,"jsonrpc":"2.0","result":{}})"
      "\n");

  const auto alone = runWithInput(
      home.path(), {"prompt-tool", "--socket", (home.path() / "none").string(), "--session", "c1"},
      R"({"id":2,"method":"tools/call","params":{}})");
  EXPECT_NE(alone.out.find("Couldn't reach Nimbrel to ask for approval"), std::string::npos);

  const auto missing = runWithInput(home.path(), {"prompt-tool", "--socket", "x"}, "");
  EXPECT_EQ(missing.exitCode, 0);
  EXPECT_NE(missing.out.find("prompt-tool --socket"), std::string::npos);
}

TEST(PromptHookCommand, TheInstalledCommandLineReachesTheBrokerThroughTheShell) {
  ShortFolder home;
  FakeBroker broker(
      [](FakeBroker& b, int fd) {
        b.line(fd);
        sendAll(fd, "{\"decision\":\"allow\"}\n");
      },
      16, "o'k s/s");
  const auto binFolder = home.path() / "b'in x";
  std::filesystem::create_directories(binFolder);
  std::filesystem::create_symlink(NIMBREL_BINARY, binFolder / "nimbrel");
  const std::string command =
      PromptHookInstaller::command((binFolder / "nimbrel").string(), broker.path());
  const auto run = runWithInput(home.path(), {}, kHookInput, {}, {"/bin/sh", "-c", command});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(
      run.out,
      R"({"hookSpecificOutput":{"decision":{"behavior":"allow"},"hookEventName":"PermissionRequest"}})"
      "\n");
  EXPECT_EQ(broker.requests().size(), 1u);
}

TEST(HookEventCommand, ForwardsToTheConfiguredPort) {
  ShortFolder home;
  prompt_test::FakeHookServer server("HTTP/1.1 204 No Content\r\n\r\n");
  const auto support = home.path() / ".local/share/nimbrel";
  std::filesystem::create_directories(support);
  std::ofstream(support / "config.json") << "{\"bridgePort\":" << server.port() << "}";
  std::ofstream(support / "hook-token") << std::string(48, 'a');
  const auto run = runWithInput(home.path(), {"hook-event"},
                                R"({"session_id":"s","hook_event_name":"Stop","prompt":"p"})");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_NE(server.received().find(R"({"hook_event_name":"Stop","session_id":"s"})"),
            std::string::npos);
}

TEST(SetTokenCommand, StoresATrimmedTokenAndRefusesABlankOne) {
  ShortFolder home;
  const std::vector<std::tuple<std::string, std::string, int, std::string>> cases{
      {"work", " \t \n", 1, "Nothing stored."},
      {"work", "", 1, "Nothing stored."},
      {"work", "  sk-ant-token \n", 0, "Stored in the secret store."},
  };
  for (const auto& [profile, input, status, last] : cases) {
    SCOPED_TRACE(input);
    const auto run = runWithInput(home.path(), {"set-token", profile}, input);
    EXPECT_EQ(run.exitCode, status);
    EXPECT_NE(run.out.find("Paste the token from `claude setup-token` (signed in as the work "
                           "account), then press Return:"),
              std::string::npos);
    EXPECT_NE(run.out.find(last), std::string::npos) << run.out;
  }
  const auto secrets = home.path() / ".local/share/nimbrel/secrets";
  ASSERT_TRUE(std::filesystem::exists(secrets));
  bool found = false;
  for (const auto& entry : std::filesystem::directory_iterator(secrets)) {
    found = found || prompt_test::readAll(entry.path()) == "sk-ant-token";
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(runWithInput(home.path(), {"set-token"}, "").exitCode, 0);
}

TEST(ProbeCommands, TextsAndStatusesWithNothingToProbe) {
  ShortFolder home;
  const std::vector<std::tuple<std::vector<std::string>, int, std::string>> cases{
      {{"probe"}, 0, "nimbrel probe [profile]"},
      {{"probe-prompt"}, 1, "No chat matches \u201c\u201d\n"},
      {{"probe-prompt", "fix", "the", "bug"}, 1, "No chat matches \u201cfix the bug\u201d\n"},
  };
  for (const auto& [args, status, text] : cases) {
    SCOPED_TRACE(args.back());
    const auto run = runWithInput(home.path(), args, "");
    EXPECT_EQ(run.exitCode, status);
    EXPECT_NE(run.out.find(text), std::string::npos) << run.out;
  }
}

TEST(ProbeCommands, PromptDryRunOnAFoundChatSaysWhyNothingCanBePressedHere) {
  ShortFolder home;
  const auto folder = home.path() / ".config/Claude/claude-code-sessions/acct/org1";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "local_p1.json")
      << R"({"sessionId":"local_p1","title":"Fix the bug","lastActivityAt":1000})";
  const auto run = runWithInput(home.path(), {"probe-prompt", "fix", "the", "bug"}, "");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.out.find("Opening \u201cFix the bug\u201d in "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Typing into the Claude desktop app isn't available on this system."),
            std::string::npos)
      << run.out;
}

}  // namespace
}  // namespace nimbrel::hook_commands_test
