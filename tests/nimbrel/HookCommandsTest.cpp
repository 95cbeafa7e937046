#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>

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
  // Claude Code's input as it wrote it, every field kept.
  const std::string input =
      "{\"session_id\":\"s\", \"hook_event_name\":\"Stop\",\"prompt\":\"p\\u00e9\","
      "\"cwd\":\"/w\",\"n\":1.50}\n";
  const auto run = runWithInput(home.path(), {"hook-event"}, input);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "");
  const std::string received = server.received();
  EXPECT_TRUE(received.ends_with("\r\nContent-Length: " + std::to_string(input.size()) +
                                 "\r\nConnection: close\r\n\r\n" + input))
      << received;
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

TEST(ProbeCommands, TheUiDryRunSaysWhatRetriesHereAfterTheProfilesMode) {
  ShortFolder home;
  const auto profile = home.path() / "Claude-Profiles/work";
  const auto folder = profile / "claude-code-sessions/acct/org1";
  std::filesystem::create_directories(folder);
  std::ofstream(profile / "config.json") << "{}";
  std::ofstream(folder / "local_w1.json")
      << R"({"sessionId":"local_w1","title":"Fix the bug","lastActivityAt":1000})";
  const std::string unavailable =
      "Typing into the Claude desktop app isn't available on this system; ";
  const struct {
    const char* mode;  // set first; nullptr: the default, cli
    std::string said;
  } cases[] = {
      {nullptr, unavailable + "this profile's retry mode is cli, which is what retries its chats "
                              "here (through `claude`)."},
      {"ui", unavailable + "switch this profile to the cli retry mode (nimbrel mode work cli)."},
      {"cli", unavailable + "this profile's retry mode is cli, which is what retries its chats "
                            "here (through `claude`)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode ? c.mode : "default");
    if (c.mode) {
      ASSERT_EQ(runWithInput(home.path(), {"mode", "work", c.mode}, "").exitCode, 0);
    }
    const auto run = runWithInput(home.path(), {"probe", "work"}, "");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "Probing work with \u201cFix the bug\u201d\u2026\n" + c.said + "\n");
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

struct Outcome {
  int exitCode = -1;  // -1 when it had to be killed
  std::string out;
  std::string err;
  double seconds = 0;
  long peakKilobytes = 0;
};

// Runs the real binary with `input` as its standard input (kept open by the caller as it
// likes), and the descriptors in `closed` closed; killed after a minute.
Outcome runOn(const std::filesystem::path& home, const std::vector<std::string>& args, int input,
              const std::vector<int>& closed = {}) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  std::vector<std::string> argText{NIMBREL_BINARY};
  argText.insert(argText.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& text : argText) argv.push_back(text.data());
  argv.push_back(nullptr);
  std::string homeVariable = "HOME=" + home.string();
  std::string pathVariable = "PATH=/usr/bin:/bin";
  char* envp[] = {homeVariable.data(), pathVariable.data(), nullptr};
  const auto started = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    ::dup2(input, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for (int fd : closed) ::close(fd);
    ::chdir(home.c_str());
    ::execve(argv[0], argv.data(), envp);
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  Outcome result;
  auto drain = [](int fd, std::string& into) {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) into.append(buffer, static_cast<size_t>(n));
  };
  std::thread errReader([&] { drain(err[0], result.err); });
  const auto deadline = started + std::chrono::seconds(60);
  bool killed = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      ::kill(child, SIGKILL);
      killed = true;
      break;
    }
    pollfd watch{out[0], POLLIN, 0};
    if (::poll(&watch, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    result.out.append(buffer, static_cast<size_t>(n));
  }
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  errReader.join();
  ::close(out[0]);
  ::close(err[0]);
  if (!killed && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  result.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  result.peakKilobytes = usage.ru_maxrss;
  return result;
}

// The parent of process `pid`, from its stat line; -1 when it cannot be read.
pid_t parentOf(const std::string& pid) {
  const std::string stat = prompt_test::readAll("/proc/" + pid + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return -1;
  return static_cast<pid_t>(std::atoi(stat.c_str() + close + 4));
}

// A broker that never answers in time: one byte every 0.9 s, or a reply line without end.
TEST(PromptHookCommand, ASlowOrEndlessReplyEndsTheHookAtItsWaitPrintingNothing) {
  ShortFolder home;
  const std::vector<std::pair<std::string, FakeBroker::Script>> brokers{
      {"a byte every 0.9 s",
       [](FakeBroker& b, int fd) {
         b.line(fd);
         for (int i = 0; i < 60; ++i) {
           if (::send(fd, "{", 1, MSG_NOSIGNAL) != 1) return;
           std::this_thread::sleep_for(std::chrono::milliseconds(900));
         }
       }},
      {"128 MB without a line feed",
       [](FakeBroker& b, int fd) {
         b.line(fd);
         const std::string piece(1 << 20, 'x');
         for (int i = 0; i < 128; ++i) {
           if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) <= 0) return;
         }
       }},
  };
  for (const auto& [name, script] : brokers) {
    SCOPED_TRACE(name);
    FakeBroker broker(script);
    const auto started = std::chrono::steady_clock::now();
    const auto run = runWithInput(
        home.path(), {"prompt-hook", "--socket", broker.path(), "--wait", "1"}, kHookInput);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_LT(seconds, 30) << "the wait plus 5 s bounds the whole exchange";
  }
}

// Input past 1 MiB, without end, or held open without more: the hook commands do nothing,
// print nothing and end.
TEST(HookCommands, TooMuchOrUnendingInputIsNoInput) {
  ShortFolder home;
  FakeBroker broker([](FakeBroker& b, int fd) {
    b.line(fd);
    sendAll(fd, "{\"decision\":\"allow\"}\n");
  });
  prompt_test::FakeHookServer server("HTTP/1.1 204 No Content\r\n\r\n");
  const auto support = home.path() / ".local/share/nimbrel";
  std::filesystem::create_directories(support);
  std::ofstream(support / "config.json") << "{\"bridgePort\":" << server.port() << "}";
  std::ofstream(support / "hook-token") << std::string(48, 'a');
  const std::string padded = kHookInput.substr(0, kHookInput.size() - 1) + ",\"pad\":\"" +
                             std::string(2 << 20, 'p') + "\"}";
  const std::vector<std::vector<std::string>> commands{
      {"prompt-hook", "--socket", broker.path(), "--wait", "1"}, {"hook-event"}};
  for (const auto& command : commands) {
    for (const std::string input : {"too much", "endless", "held open"}) {
      SCOPED_TRACE(command[0] + " with input " + input);
      int pipeEnds[2];
      ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
      int source = pipeEnds[0];
      std::thread writer;
      if (input == "endless") {
        ::close(pipeEnds[0]);
        ::close(pipeEnds[1]);
        source = ::open("/dev/zero", O_RDONLY | O_CLOEXEC);
      } else if (input == "too much") {
        writer = std::thread([fd = pipeEnds[1], &padded] {
          ::signal(SIGPIPE, SIG_IGN);
          (void)!::write(fd, padded.data(), padded.size());
          ::close(fd);
        });
      }
      const auto run = runOn(home.path(), command, source);
      ::close(source);  // what the command left unread goes nowhere
      if (writer.joinable()) writer.join();
      if (input == "held open") ::close(pipeEnds[1]);
      EXPECT_EQ(run.exitCode, 0);
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, "");
      EXPECT_LT(run.seconds, 30);
      EXPECT_LT(run.peakKilobytes, 512 * 1024);
    }
  }
  EXPECT_EQ(broker.connections(), 0);
  EXPECT_EQ(server.connections(), 0);
}

// The peak resident memory of a running process, in kilobytes; 0 when it cannot be read.
long peakOf(pid_t pid) {
  const std::string status = prompt_test::readAll("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::atol(status.c_str() + at + 6);
}

// A request line longer than 1 MiB is skipped as a line that is not JSON is, and never held:
// the tool's peak memory stays where it was before the line came.
TEST(PromptToolCommand, ARequestLinePastTheCapIsSkippedUnheld) {
  ShortFolder home;
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  std::string binary = NIMBREL_BINARY, word = "prompt-tool", socketFlag = "--socket",
              socket = "none", sessionFlag = "--session", session = "c";
  char* argv[] = {binary.data(),  word.data(), socketFlag.data(), socket.data(), sessionFlag.data(),
                  session.data(), nullptr};
  std::string homeVariable = "HOME=" + home.path().string();
  char* envp[] = {homeVariable.data(), nullptr};
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execve(argv[0], argv, envp);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::signal(SIGPIPE, SIG_IGN);
  const auto ping = [&](int id) {
    const std::string line = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                             R"(,"method":"ping"})"
                             "\n";
    (void)!::write(in[1], line.data(), line.size());
    std::string reply;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') reply.push_back(c);
    return reply;
  };
  EXPECT_EQ(ping(1), R"({"id":1,"jsonrpc":"2.0","result":{}})");
  const long before = peakOf(child);
  const std::string piece(1 << 20, 'x');
  for (int i = 0; i < 48; ++i) (void)!::write(in[1], piece.data(), piece.size());
  (void)!::write(in[1], "\n", 1);
  EXPECT_EQ(ping(2), R"({"id":2,"jsonrpc":"2.0","result":{}})") << "the long line got no reply";
  const long after = peakOf(child);
  ::close(in[1]);
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_GT(before, 0);
  EXPECT_LT(after - before, 16 * 1024) << "kilobytes";
}

// Descriptors closed by whoever started a command are on /dev/null before it opens anything.
TEST(Commands, ClosedStandardStreamsAreOpenedOnDevNull) {
  ShortFolder home;
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  std::string links[2];
  std::thread run([&] {
    (void)runOn(home.path(), {"prompt-tool", "--socket", "none", "--session", "c"}, ends[0],
                {1, 2});
  });
  // The command waits on its input meanwhile; its streams are looked at from outside.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string pid = entry.path().filename();
      if (prompt_test::readAll("/proc/" + pid + "/comm") != "nimbrel\n") continue;
      if (parentOf(pid) != ::getpid()) continue;
      std::error_code error;
      links[0] = std::filesystem::read_symlink("/proc/" + pid + "/fd/1", error).string();
      links[1] = std::filesystem::read_symlink("/proc/" + pid + "/fd/2", error).string();
    }
    if (!links[0].empty() && !links[1].empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::close(ends[1]);
  run.join();
  ::close(ends[0]);
  EXPECT_EQ(links[0], "/dev/null");
  EXPECT_EQ(links[1], "/dev/null");
}

// A paste longer than the secret store keeps could never be used: it is refused, not stored.
TEST(SetTokenCommand, ATokenLongerThanTheStoreKeepsIsRefused) {
  ShortFolder home;
  const auto run =
      runWithInput(home.path(), {"set-token", "work"}, std::string((1 << 20) + 1, 't') + "\n");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.out.find("That is longer than the secret store keeps (1048576 bytes): nothing "
                         "stored.\n"),
            std::string::npos)
      << run.out;
  const auto secrets = home.path() / ".local/share/nimbrel/secrets";
  EXPECT_TRUE(!std::filesystem::exists(secrets) || std::filesystem::is_empty(secrets));
}

// The hook token goes only to a listener of our own user: one of another user on the port
// gets a connection and not a byte.
TEST(HookEventCommand, SendsNothingToAListenerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "a listener of another user needs root to make";
  ShortFolder home;
  int portPipe[2], bytesPipe[2];
  ASSERT_EQ(::pipe2(portPipe, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(bytesPipe, O_CLOEXEC), 0);
  const pid_t listener = ::fork();
  if (listener == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ::_exit(3);
    }
    const int port = ntohs(address.sin_port);
    (void)!::write(portPipe[1], &port, sizeof port);
    pollfd waiting{fd, POLLIN, 0};
    if (::poll(&waiting, 1, 30'000) > 0) {
      const int peer = ::accept(fd, nullptr, nullptr);
      pollfd reading{peer, POLLIN, 0};
      char buffer[4096];
      ssize_t got;
      while (::poll(&reading, 1, 5'000) > 0 && (got = ::read(peer, buffer, sizeof buffer)) > 0) {
        (void)!::write(bytesPipe[1], buffer, static_cast<size_t>(got));
      }
    }
    ::_exit(0);
  }
  ::close(portPipe[1]);
  ::close(bytesPipe[1]);
  int port = 0;
  ASSERT_EQ(::read(portPipe[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
  const auto support = home.path() / ".local/share/nimbrel";
  std::filesystem::create_directories(support);
  std::ofstream(support / "config.json") << "{\"bridgePort\":" << port << "}";
  std::ofstream(support / "hook-token") << std::string(48, 'a');
  const auto run =
      runWithInput(home.path(), {"hook-event"}, R"({"session_id":"s","hook_event_name":"Stop"})");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "");
  ::kill(listener, SIGTERM);
  int status = 0;
  ::waitpid(listener, &status, 0);
  std::string received;
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(bytesPipe[0], buffer, sizeof buffer)) > 0) received.append(buffer, got);
  ::close(portPipe[0]);
  ::close(bytesPipe[0]);
  EXPECT_EQ(received, "");
}

}  // namespace
}  // namespace nimbrel::hook_commands_test
