/*
 * Checks that HookForwarder posts a hook's input byte for byte to a local port, and how HookToken
 * makes, reads and compares the token sent with it. The forwarder takes the port from config.json
 * and the token from a second file, so both are written before a run. FakeHookServer records what
 * arrives, which lets a test compare the whole request or show that no connection was made.
 */
#include "NimbrelCore/Prompts/HookForwarder.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "NimbrelCore/Prompts/HookToken.hpp"
#include "NimbrelCore/Prompts/PromptTestSupport.hpp"
#include "Platform/WaitSupport.hpp"

namespace nimbrel::hook_forwarder_test {
namespace {

using prompt_test::FakeHookServer;
using prompt_test::ShortFolder;

// Has the form of a created token: 48 lower-case hex digits.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef";

// The host's bridge reads every field of the input: its bytes go as they came, spacing, key
// order, escapes and number forms included, and so does input that is no JSON object.
TEST(HookForwarder, SendsTheInputAsWrittenWithTheToken) {
  ShortFolder folder;
  std::ofstream(folder.path() / "hook-token") << kToken << "\n";
  const std::string inputs[] = {
      "{ \"session_id\" : \"s1\",\n  \"hook_event_name\":\"Stop\", "
      "\"transcript_path\":\"\\/t.jsonl\","
      "\"cwd\":\"/w\",\"prompt\":\"caf\\u00e9 \xE2\x9C\xBB\",\"stop_hook_active\":false,\"n\":1.50 "
      "}\n",
      "[1]"};
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input);
    FakeHookServer server("HTTP/1.1 204 No Content\r\n\r\n");
    // Each input gets a new server on a port of its own, so the config is written again every
    // time.
    std::ofstream(folder.path() / "config.json") << "{\"bridgePort\":" << server.port() << "}";
    HookForwarder::run(input, folder.path() / "config.json", folder.path() / "hook-token");
    // The token file ends in a line feed that must not reach the header. Content-Length counts
    // bytes, so the three-byte character in the first input counts as three.
    EXPECT_EQ(server.received(),
              "POST /v1/hook HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                  "\r\nContent-Type: application/json\r\nx-nimbrel-hook: " + kToken +
                  "\r\nContent-Length: " + std::to_string(input.size()) +
                  "\r\nConnection: close\r\n\r\n" + input);
  }
}

TEST(HookForwarder, SendsNothingWithoutInputOrToken) {
  ShortFolder folder;
  FakeHookServer server("HTTP/1.1 204 No Content\r\n\r\n");
  std::ofstream(folder.path() / "config.json") << "{\"bridgePort\":" << server.port() << "}";
  // Only 15 characters remain once the spaces are trimmed, too few to be taken as a token.
  std::ofstream(folder.path() / "short") << "  0123456789abcde \n";
  const auto config = folder.path() / "config.json";
  HookForwarder::run("", config, folder.path() / "short");
  HookForwarder::run("{\"session_id\":\"s\"}", config, folder.path() / "short");
  HookForwarder::run("{\"session_id\":\"s\"}", config, folder.path() / "missing");
  // Forwarding only reads the token; unlike loadOrCreate, it must not make the file.
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "missing"));
  EXPECT_EQ(server.connections(), 0);
}

TEST(HookForwarder, PostGivesTheStatusAndEndsByTheTimeOut) {
  {
    FakeHookServer server("HTTP/1.1 204 No Content\r\n\r\n");
    EXPECT_EQ(HookForwarder::post("{}", server.port(), kToken, 1), 204);
  }
  {
    // This server gives no answer, so only the time-out of 1 can end the call.
    FakeHookServer silent("");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(HookForwarder::post("{}", silent.port(), kToken, 1), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, wait_test::kPatience);
  }
  // Two spaces before the status are accepted and give 204; a missing status or a word in its
  // place gives none.
  for (const char* answer : {"HTTP/1.1", "HTTP/1.1 OK 200", "HTTP/1.1  204 No"}) {
    SCOPED_TRACE(answer);
    EXPECT_EQ(HookForwarder::statusCode(answer),
              std::string_view(answer).ends_with("No") ? std::optional<int>(204) : std::nullopt);
  }
}

TEST(HookToken, CreatesReadsAndCompares) {
  ShortFolder folder;
  // The "sub" folder doesn't exist yet, so loadOrCreate has to make it as well.
  const auto file = folder.path() / "sub" / "hook-token";
  const auto token = HookToken::loadOrCreate(file);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 48u);
  EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The second call finds the file and has to return its token instead of making a new one.
  EXPECT_EQ(HookToken::loadOrCreate(file), token);
  EXPECT_EQ(HookToken::read(file), token);

  // An absent token matches nothing, not even empty text, whereas an empty one that is present
  // equals it.
  EXPECT_FALSE(HookToken::matches(std::nullopt, ""));
  EXPECT_TRUE(HookToken::matches(std::string(), ""));
  EXPECT_TRUE(HookToken::matches(*token, *token));
  std::string last = *token;
  // Picks a character that differs from the present one whatever the random token ends in.
  last.back() = last.back() == 'a' ? 'b' : 'a';
  EXPECT_FALSE(HookToken::matches(last, *token));
  EXPECT_FALSE(HookToken::matches(*token + "0", *token));
}

}  // namespace
}  // namespace nimbrel::hook_forwarder_test
