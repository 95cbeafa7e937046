// The real `nimbrel watch` in a tmux server of its own, read with capture-pane and typed into
// with send-keys.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "CliTestSupport.hpp"
#include "NimbrelCore/Prompts/PromptTestSupport.hpp"
#include "Platform/Subprocess.hpp"
#include "nimbrel/TextStyle.hpp"
#include "tests/Platform/SanitizerSupport.hpp"

namespace nimbrel::cli::dashboard_test {
namespace {

namespace fs = std::filesystem;
using cli_test::CliHome;
using cli_test::contentOf;
using cli_test::EngineHeldElsewhere;
using cli_test::putFile;

const std::string keyLine = "q quit \u00b7 r refresh \u00b7 R retry waiting chats now";
constexpr auto patience = std::chrono::seconds(60);

// Runs in bash, which, like an interactive shell, outlives an interrupt its child handled. Prints,
// after the dashboard has ended, its exit status, whether line editing and echo are on
// and whether standard input is non-blocking.
const std::string probe =
    "echo \"exit=$?\"; s=$(stty -a); "
    "case \"$s\" in *-icanon*) echo 'icanon=off';; *) echo 'icanon=on';; esac; "
    "case \"$s\" in *-echo\\ *) echo 'echo=off';; *) echo 'echo=on';; esac; "
    "f=$(grep ^flags /proc/self/fdinfo/0 | tr -dc 0-7); "
    "if [ $(( 0$f & 04000 )) -ne 0 ]; then echo nonblock=on; else echo nonblock=off; fi; "
    "echo probed; exec sleep 600";

class Tmux {
 public:
  explicit Tmux(const CliHome& home, int rows = 40, int columns = 100)
      : home_(home), rows_(rows), columns_(columns) {
    static std::atomic<int> counter{0};
    socket_ = "/tmp/nbw-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    fs::create_directories(bin());
    putFile(bin() / "notify-send",
            "#!/bin/sh\necho \"$@\" >> " + (bin() / "notified").string() + "\n");
    ::chmod((bin() / "notify-send").c_str(), 0755);
  }
  ~Tmux() {
    (void)tmux({"kill-server"});
    ::unlink(socket_.c_str());
  }

  fs::path bin() const { return home_.home() / "bin"; }

  // Starts the dashboard in a new window; `redirect` follows it on the shell line.
  void start(const std::string& window, const std::string& environment = "",
             const std::string& redirect = "", const std::string& command = "watch") {
    const std::string line = "env -i HOME=" + home_.home().string() + " PATH=" + bin().string() +
                             ":/usr/bin:/bin TERM=xterm-256color " + environment + " " +
                             NIMBREL_BINARY + " " + command + redirect + "; " + probe;
    if (!started_) {
      started_ = true;
      ASSERT_TRUE(tmux({"-f", "/dev/null", "new-session", "-d", "-x", std::to_string(columns_),
                        "-y", std::to_string(rows_), "-s", "t", "-n", window, "bash", "-c", line}));
    } else {
      ASSERT_TRUE(tmux({"new-window", "-d", "-t", "t", "-n", window, "bash", "-c", line}));
    }
  }

  // The dashboard typed into an interactive shell of a new window, with job control as a
  // person has it: the dashboard alone is the shell's job, so the shell tells of it stopping
  // only once it has stopped. `typeProbe` runs the probe in that shell afterwards.
  void startTyped(const std::string& window) {
    const std::string shell = "env -i HOME=" + home_.home().string() + " PATH=" + bin().string() +
                              ":/usr/bin:/bin TERM=xterm-256color PS1='$ ' " +
                              "bash --norc --noprofile -i";
    if (!started_) {
      started_ = true;
      ASSERT_TRUE(tmux({"-f", "/dev/null", "new-session", "-d", "-x", "100", "-y", "40", "-s", "t",
                        "-n", window, "bash", "-c", shell}));
    } else {
      ASSERT_TRUE(tmux({"new-window", "-d", "-t", "t", "-n", window, "bash", "-c", shell}));
    }
    // From a file, so that the shell's echo of the command holds none of the probe's words.
    putFile(bin() / "check", probe + "\n");
    keys(window, {"-l", std::string(NIMBREL_BINARY) + " watch"});
    keys(window, {"Enter"});
  }

  void typeProbe(const std::string& window) {
    keys(window, {"-l", ". " + (bin() / "check").string()});
    keys(window, {"Enter"});
  }

  std::string screen(const std::string& window, bool escapes = false, bool joined = false) {
    std::vector<std::string> arguments{"capture-pane", "-p", "-t", "t:" + window};
    if (escapes) arguments.push_back("-e");
    if (joined) arguments.push_back("-J");
    auto result = tmux(arguments);
    return result ? *result : "";
  }

  bool waitFor(const std::string& window, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
      if (screen(window).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "no \"" << text << "\" in:\n" << screen(window);
    return false;
  }

  void keys(const std::string& window, const std::vector<std::string>& keys) {
    std::vector<std::string> arguments{"send-keys", "-t", "t:" + window};
    arguments.insert(arguments.end(), keys.begin(), keys.end());
    ASSERT_TRUE(tmux(arguments));
  }

  // The process running in the window's shell (the dashboard while it runs).
  pid_t dashboardPid(const std::string& window) {
    auto shell = tmux({"list-panes", "-t", "t:" + window, "-F", "#{pane_pid}"});
    if (!shell) return -1;
    const std::string pid = std::to_string(std::stoi(*shell));
    std::istringstream children(contentOf("/proc/" + pid + "/task/" + pid + "/children"));
    for (pid_t child; children >> child;) {
      if (contentOf("/proc/" + std::to_string(child) + "/comm") == "nimbrel\n") return child;
    }
    return -1;
  }

 private:
  std::optional<std::string> tmux(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"-S", socket_});
    SubprocessOptions options;
    options.timeout = 30;
    auto result = runSubprocess("/usr/bin/tmux", arguments, options);
    if (!result || result->exitCode != 0) return std::nullopt;
    return result->output;
  }

  const CliHome& home_;
  int rows_;
  int columns_;
  std::string socket_;
  bool started_ = false;
};

TEST(Dashboard, DrawsOwnsTheEngineAndQuitsOnlyOnLowerQWithTheTerminalPutBack) {
  CliHome home;
  Tmux tmux(home);
  tmux.start("a");
  ASSERT_TRUE(tmux.waitFor("a", keyLine));
  ASSERT_TRUE(tmux.waitFor("a", "retry engine: here"));
  const std::string drawn = tmux.screen("a", true);
  EXPECT_NE(drawn.find("\u273b"), std::string::npos);

  // Capital Q and other keys do nothing; r and R are taken in order; q quits.
  tmux.keys("a", {"Q", "x", "r", "R"});
  tmux.keys("a", {"q"});
  ASSERT_TRUE(tmux.waitFor("a", "probed"));
  const std::string after = tmux.screen("a");
  EXPECT_NE(after.find("exit=0"), std::string::npos) << after;
  EXPECT_NE(after.find("icanon=on"), std::string::npos) << after;
  EXPECT_NE(after.find("echo=on"), std::string::npos) << after;
  EXPECT_NE(after.find("nonblock=off"), std::string::npos) << after;
  // The owner saved its state on the way out.
  EXPECT_TRUE(fs::exists(home.support() / "state.json"));
}

TEST(Dashboard, InterruptAndTerminationPutTheTerminalBack) {
  CliHome home;
  Tmux tmux(home);
  tmux.start("int");
  tmux.start("term");
  ASSERT_TRUE(tmux.waitFor("int", keyLine));
  ASSERT_TRUE(tmux.waitFor("term", keyLine));

  tmux.keys("int", {"C-c"});
  const pid_t dashboard = tmux.dashboardPid("term");
  ASSERT_GT(dashboard, 0);
  ASSERT_EQ(::kill(dashboard, SIGTERM), 0);

  for (const std::string window : {"int", "term"}) {
    ASSERT_TRUE(tmux.waitFor(window, "probed"));
    const std::string after = tmux.screen(window);
    EXPECT_NE(after.find("exit=0"), std::string::npos) << window << after;
    EXPECT_NE(after.find("icanon=on"), std::string::npos) << window << after;
    EXPECT_NE(after.find("echo=on"), std::string::npos) << window << after;
    EXPECT_NE(after.find("nonblock=off"), std::string::npos) << window << after;
    EXPECT_EQ(after.find(keyLine), std::string::npos) << "alternate screen left: " << after;
  }
}

// Every other signal whose default action ends the process leaves the terminal as it was too,
// then ends the process as it would have (a core dump included). A fault signal sent by another
// process ends it like any other.
TEST(Dashboard, EveryEndingSignalPutsTheTerminalBackAndEndsTheProcess) {
  CliHome home;
  Tmux tmux(home);
  // Window names in capitals: tmux would take a window named "t..." for the session "t".
  const std::vector<std::pair<std::string, int>> endings{
      {"HUP", SIGHUP},     {"QUIT", SIGQUIT}, {"PIPE", SIGPIPE},   {"USR1", SIGUSR1},
      {"ALRM", SIGALRM},   {"ABRT", SIGABRT}, {"TRAP", SIGTRAP},   {"STKFLT", SIGSTKFLT},
      {"IO", SIGIO},       {"PWR", SIGPWR},   {"RTMIN", SIGRTMIN}, {"RTMIN5", SIGRTMIN + 5},
      {"RTMAX", SIGRTMAX}, {"SEGV", SIGSEGV}, {"BUS", SIGBUS},     {"FPE", SIGFPE},
      {"ILL", SIGILL}};
  for (const auto& [window, signal] : endings) tmux.start(window);
  for (const auto& [window, signal] : endings) {
    ASSERT_TRUE(tmux.waitFor(window, keyLine));
    const pid_t dashboard = tmux.dashboardPid(window);
    ASSERT_GT(dashboard, 0);
    ASSERT_EQ(::kill(dashboard, signal), 0);
  }
  for (const auto& [window, signal] : endings) {
    // The probe runs once the dashboard has ended.
    ASSERT_TRUE(tmux.waitFor(window, "probed"));
    const std::string after = tmux.screen(window);
    // The address sanitizer's own handler of fault signals reports them and exits.
    const bool statusKnown =
        !sanitizer_test::addressSanitizer ||
        (signal != SIGSEGV && signal != SIGBUS && signal != SIGFPE && signal != SIGILL);
    if (statusKnown) {
      EXPECT_NE(after.find("exit=" + std::to_string(128 + signal)), std::string::npos)
          << window << after;
    }
    EXPECT_NE(after.find("icanon=on"), std::string::npos) << window << after;
    EXPECT_NE(after.find("echo=on"), std::string::npos) << window << after;
    EXPECT_NE(after.find("nonblock=off"), std::string::npos) << window << after;
    EXPECT_EQ(after.find(keyLine), std::string::npos) << "alternate screen left: " << after;
  }
}

// Ctrl-Z gives the shell its terminal back; "fg" has the dashboard take it again and draw.
TEST(Dashboard, CtrlZGivesTheTerminalBackAndFgDrawsAgain) {
  CliHome home;
  Tmux tmux(home);
  tmux.startTyped("z");
  ASSERT_TRUE(tmux.waitFor("z", keyLine));
  tmux.keys("z", {"C-z"});
  ASSERT_TRUE(tmux.waitFor("z", "Stopped"));
  EXPECT_EQ(tmux.screen("z").find(keyLine), std::string::npos) << "main screen while stopped";
  tmux.keys("z", {"-l", "fg"});
  tmux.keys("z", {"Enter"});
  ASSERT_TRUE(tmux.waitFor("z", keyLine));
  tmux.keys("z", {"q"});
  // Once the dashboard has left its screen, the shell has the terminal again.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (tmux.screen("z").find(keyLine) != std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  tmux.typeProbe("z");
  ASSERT_TRUE(tmux.waitFor("z", "probed"));
  const std::string after = tmux.screen("z");
  EXPECT_NE(after.find("exit=0"), std::string::npos) << after;
  EXPECT_NE(after.find("icanon=on"), std::string::npos) << after;
  EXPECT_NE(after.find("echo=on"), std::string::npos) << after;
  EXPECT_NE(after.find("nonblock=off"), std::string::npos) << after;
}

TEST(Dashboard, WithoutTheEngineItsRetryGoesToTheOwnerAndColourFollowsNoColor) {
  CliHome home;
  EngineHeldElsewhere owner(home);
  Tmux tmux(home);
  tmux.start("b", "NO_COLOR=1");
  ASSERT_TRUE(tmux.waitFor("b", "retry engine: other process"));
  EXPECT_EQ(tmux.screen("b", true).find("\x1b[2m"), std::string::npos);

  // Keys typed together are all taken, in order, before the quit that ends them.
  tmux.keys("b", {"R", "Q", "R", "q", "R"});
  ASSERT_TRUE(tmux.waitFor("b", "probed"));
  EXPECT_EQ(contentOf(home.support() / "retry-request"), "*\n*\n");
  EXPECT_FALSE(fs::exists(tmux.bin() / "notified"));
}

TEST(Dashboard, AnIdlePipeOnStandardInputNeverStallsTheFrames) {
  CliHome home;
  Tmux tmux(home);
  // A pipe that is open for writing and never written to.
  const fs::path idle = home.home() / "idle";
  ASSERT_EQ(::mkfifo(idle.c_str(), 0600), 0);
  tmux.start("pipe", "", " 0<>" + idle.string());
  ASSERT_TRUE(tmux.waitFor("pipe", "retry engine: here"));
  const pid_t dashboard = tmux.dashboardPid("pipe");
  ASSERT_GT(dashboard, 0);
  ASSERT_EQ(::kill(dashboard, SIGTERM), 0);
  ASSERT_TRUE(tmux.waitFor("pipe", "probed"));
  EXPECT_NE(tmux.screen("pipe").find("exit=0"), std::string::npos);
}

// A file and the folders above it.
void putNew(const fs::path& file, const std::string& content) {
  fs::create_directories(file.parent_path());
  putFile(file, content);
}

// "2026-12-19T15:00:00.000Z" for seconds since 1970.
std::string iso(double seconds) {
  const auto whole = static_cast<time_t>(seconds);
  std::tm parts{};
  ::gmtime_r(&whole, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &parts);
  return text;
}

// A desktop chat stopped on the five-hour limit two hours ago, the limit reset an hour ago, and
// a stand-in `claude` only where Claude Code's installer puts it: it records its arguments in
// "argv", adds a line to "calls" for each run, and answers in the transcript.
struct LimitedDesktopChat {
  std::string chat = "local_0b5e6c1e-2222-4222-8333-944445555666";
  std::string cli = "0b5e6c1e-1111-4222-8333-944445555666";
};

LimitedDesktopChat putLimitedDesktopChat(const CliHome& home) {
  LimitedDesktopChat made;
  const std::string& chat = made.chat;
  const std::string& cli = made.cli;
  const double now = std::floor(static_cast<double>(::time(nullptr)));
  const fs::path transcript = home.home() / ".claude/projects/-work" / (cli + ".jsonl");
  putNew(transcript,
         R"({"type":"user","cwd":")" + home.home().string() + R"(","timestamp":")" +
             iso(now - 7210) +
             R"(","message":{"role":"user","content":"Refactor the parser"}})"
             "\n"
             R"({"type":"assistant","timestamp":")" +
             iso(now - 7200) +
             R"(","isApiErrorMessage":true,"error":"rate_limit",)"
             R"("quotaLimits":{"resetsAt":)" +
             std::to_string(static_cast<long long>(now - 3600)) +
             R"(,"rateLimitType":"five_hour"},"message":{"role":"assistant",)"
             R"("model":"<synthetic>","stop_reason":"stop_sequence","content":[{"type":"text",)"
             R"("text":"5-hour limit reached \u2219 resets 3pm"}]}})"
             "\n");
  putNew(home.home() / ".config/Claude/claude-code-sessions/acct/org" / (chat + ".json"),
         R"({"sessionId":")" + chat + R"(","cliSessionId":")" + cli + R"(","cwd":")" +
             home.home().string() + R"(","title":"Parser","lastActivityAt":)" +
             std::to_string(static_cast<long long>(now - 7200) * 1000) + "}");
  const fs::path claude = home.home() / ".local/bin/claude";
  putNew(claude, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (home.home() / "argv").string() + "'\n" +
                     "echo run >> '" + (home.home() / "calls").string() + "'\n" +
                     R"sh(at=$(date -u -d '+2 seconds' +%Y-%m-%dT%H:%M:%S.000Z)
printf '{"type":"assistant","timestamp":"%s","message":{"role":"assistant",)sh"
                     R"sh("stop_reason":"end_turn","content":[]}}\n' "$at" >> ')sh" +
                     transcript.string() + "'\n");
  ::chmod(claude.c_str(), 0755);
  return made;
}

// The owner's state.json: its first item, or nothing.
nlohmann::json firstItem(const CliHome& home) {
  const auto state =
      nlohmann::json::parse(contentOf(home.support() / "state.json"), nullptr, false);
  if (!state.is_object() || !state["items"].is_array() || state["items"].empty()) {
    return nlohmann::json::object();
  }
  return state["items"][0];
}

TEST(Dashboard, AsOwnerItContinuesALimitedDesktopChatThroughTheClaudeInLocalBin) {
  CliHome home;
  const auto [chat, cli] = putLimitedDesktopChat(home);
  const auto stored = prompt_test::runWithInput(home.home(), {"set-token", "default"}, "tok\n");
  ASSERT_EQ(stored.exitCode, 0) << stored.out << stored.err;

  Tmux tmux(home);
  tmux.start("owner");
  ASSERT_TRUE(tmux.waitFor("owner", "retry engine: here"));
  auto item = [&] { return firstItem(home); };
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline && item().value("status", "") != "done") {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(item().value("status", ""), "done") << item().dump() << tmux.screen("owner");
  EXPECT_EQ(item().value("note", ""), "Resumed");
  EXPECT_EQ(
      cli_test::linesOf(contentOf(home.home() / "argv")),
      (std::vector<std::string>{"--resume", cli, "-p", "continue", "--output-format", "json"}));
}

// engine.lock removed while an owner runs: a second dashboard takes the engine, the first one
// gives it up, and a chat that comes due afterwards is sent once.
TEST(Dashboard, AnOwnerWhoseLockFileIsRemovedGivesWayAndAChatIsSentOnce) {
  CliHome home;
  // The chat's files are there from the start, its limit stop comes once the engine changed hands.
  const auto made = putLimitedDesktopChat(home);
  const fs::path transcript = home.home() / ".claude/projects/-work" / (made.cli + ".jsonl");
  const std::string lines = contentOf(transcript);
  const std::string stop = lines.substr(lines.find('\n') + 1);
  putFile(transcript, lines.substr(0, lines.find('\n') + 1));
  const auto stored = prompt_test::runWithInput(home.home(), {"set-token", "default"}, "tok\n");
  ASSERT_EQ(stored.exitCode, 0) << stored.out << stored.err;
  Tmux tmux(home);
  tmux.start("first");
  ASSERT_TRUE(tmux.waitFor("first", "retry engine: here"));
  fs::remove(home.support() / "engine.lock");
  tmux.start("second");
  ASSERT_TRUE(tmux.waitFor("second", "retry engine: here"));
  ASSERT_TRUE(tmux.waitFor("first", "retry engine: other process"));

  std::ofstream(transcript, std::ios::app | std::ios::binary) << stop;
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline &&
         firstItem(home).value("status", "") != "done") {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_EQ(firstItem(home).value("status", ""), "done") << firstItem(home).dump();
  // A few more polls of both: still one run.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  EXPECT_EQ(cli_test::linesOf(contentOf(home.home() / "calls")).size(), 1u);
}

// Waits until the owner's first queue item has the status, and gives it.
nlohmann::json waitForItem(const CliHome& home, const std::string& status) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (std::chrono::steady_clock::now() < deadline &&
         firstItem(home).value("status", "") != status) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return firstItem(home);
}

// A fresh home with the Linux defaults: the chat's cli retry fails for want of a token, and the
// words `queue` prints are all it takes to see it continued.
TEST(Dashboard, AMissingTokenIsMendedByFollowingTheNotesWordsAlone) {
  CliHome home;
  putLimitedDesktopChat(home);
  Tmux tmux(home);
  tmux.start("owner");
  ASSERT_TRUE(tmux.waitFor("owner", "retry engine: here"));
  ASSERT_EQ(waitForItem(home, "failed").value("status", ""), "failed") << firstItem(home).dump();

  const auto queue = home.run({"queue"});
  ASSERT_EQ(queue.exitCode, 0);
  std::smatch said;
  ASSERT_TRUE(std::regex_search(queue.out, said,
                                std::regex("No CLI token for Claude\\. Run: nimbrel ([^,]+), then "
                                           "nimbrel (retry --item [^ \n]+)")))
      << queue.out;
  const auto words = [](const std::string& command) {
    std::vector<std::string> split;
    std::istringstream in(command);
    for (std::string word; in >> word;) split.push_back(word);
    return split;
  };
  const auto first = words(said[1]);
  const auto second = words(said[2]);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0], "set-token");
  EXPECT_EQ(second[2], firstItem(home).value("sessionId", "") + "@" +
                           std::to_string(firstItem(home).value("failedAt", 0LL)));

  const auto stored = prompt_test::runWithInput(home.home(), first, "tok\n");
  ASSERT_EQ(stored.exitCode, 0) << stored.out << stored.err;
  const auto requested = home.run(second);
  ASSERT_EQ(requested.exitCode, 0) << requested.out;
  EXPECT_EQ(requested.out,
            "Requested a retry of \u201cParser\u201d. The retry engine will pick it up on its "
            "next poll.\n");
  const auto item = waitForItem(home, "done");
  EXPECT_EQ(item.value("status", ""), "done") << item.dump() << tmux.screen("owner");
  EXPECT_EQ(item.value("note", ""), "Resumed");
}

// A dashboard that found the engine owned asks the lock table at every poll, as `status` does.
TEST(Dashboard, ADashboardWithoutTheEngineSaysSoOnceTheOwnerQuits) {
  CliHome home;
  putFile(home.support() / "config.json", R"({"pollSeconds": 3, "eventDriven": false})");
  Tmux tmux(home);
  tmux.start("owner");
  ASSERT_TRUE(tmux.waitFor("owner", "retry engine: here"));
  tmux.start("other");
  ASSERT_TRUE(tmux.waitFor("other", "retry engine: other process"));
  tmux.keys("owner", {"q"});
  ASSERT_TRUE(tmux.waitFor("owner", "probed"));
  ASSERT_TRUE(tmux.waitFor("other", "retry engine: not running"));
  const auto status = cli_test::linesOf(home.run({"status"}).out);
  ASSERT_FALSE(status.empty());
  EXPECT_TRUE(status[0].ends_with("retry engine: not running")) << status[0];
}

// The owner's frame with a failed item and its long note, and `status` beside it, in panes too
// narrow for the rendering's longest lines.
TEST(Dashboard, NarrowPanesNeitherWrapNorScroll) {
  for (const auto& [columns, rows] : {std::pair{40, 20}, std::pair{30, 10}}) {
    SCOPED_TRACE(std::to_string(columns) + "x" + std::to_string(rows));
    CliHome home;
    putLimitedDesktopChat(home);
    Tmux tmux(home, rows, columns);
    tmux.start("watch");
    ASSERT_EQ(waitForItem(home, "failed").value("status", ""), "failed");
    // The frames after the failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    tmux.start("status", "", "", "status");
    ASSERT_TRUE(tmux.waitFor("status", "probed"));

    const std::string frame = tmux.screen("watch");
    const auto lines = cli_test::linesOf(frame);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.front().starts_with("\u273b nimbrel")) << frame;
    // The key line is the frame's last row: nothing scrolled the title away.
    const auto last = std::find_if(lines.rbegin(), lines.rend(),
                                   [](const std::string& line) { return !line.empty(); });
    ASSERT_NE(last, lines.rend());
    EXPECT_TRUE(last->starts_with("q quit \u00b7 r refresh")) << frame;
    EXPECT_EQ(lines.size(), static_cast<size_t>(rows)) << frame;
    for (const auto& window : {"watch", "status"}) {
      // Joining wrapped lines changes nothing, and no line is wider than the pane.
      const std::string screen = tmux.screen(window);
      EXPECT_EQ(tmux.screen(window, false, true), screen) << window;
      for (const auto& line : cli_test::linesOf(screen)) {
        EXPECT_LE(A::visibleWidth(line), columns) << line;
      }
    }
    EXPECT_NE(tmux.screen("watch", true).find("\u2026"), std::string::npos) << "something was cut";
  }
}

TEST(Dashboard, StatusTellsARunningOwnerFromNone) {
  CliHome home;
  auto titleOf = [&] {
    const auto lines = cli_test::linesOf(home.run({"status"}).out);
    return lines.empty() ? std::string() : lines[0];
  };
  EXPECT_TRUE(titleOf().ends_with("retry engine: not running")) << titleOf();
  Tmux tmux(home);
  tmux.start("owner");
  ASSERT_TRUE(tmux.waitFor("owner", "retry engine: here"));
  EXPECT_TRUE(titleOf().ends_with("retry engine: other process")) << titleOf();
}

TEST(Dashboard, AShortPaneKeepsTheTitleAndTheKeyLine) {
  CliHome home;
  // Three configuration directories of three accounts: more lines than 12 rows hold.
  int n = 0;
  for (const std::string dir : {".claude", ".claude-work", ".claude-side"}) {
    const std::string id = std::to_string(++n);
    // The default directory's file sits in the home folder.
    putNew(dir == ".claude" ? home.home() / ".claude.json" : home.home() / dir / ".claude.json",
           R"({"oauthAccount":{"accountUuid":"11111111-1111-4111-8111-11111111111)" + id +
               R"(","organizationUuid":"22222222-2222-4222-8222-22222222222)" + id +
               R"(","emailAddress":")" + id + R"(@example.com"}})");
    // A chat that ended a minute ago.
    const double now = std::floor(static_cast<double>(::time(nullptr)));
    putNew(
        home.home() / dir / "projects/-w" / ("0b5e6c1e-3333-4222-8333-94444555566" + id + ".jsonl"),
        R"({"type":"user","cwd":"/w","timestamp":")" + iso(now - 70) +
            R"(","message":{"role":"user","content":"Go"}})"
            "\n"
            R"({"type":"assistant","timestamp":")" +
            iso(now - 60) +
            R"(","message":{"role":"assistant","stop_reason":"end_turn","content":[]}})"
            "\n");
  }
  Tmux tmux(home, 12);
  tmux.start("short");
  ASSERT_TRUE(tmux.waitFor("short", keyLine));
  ASSERT_TRUE(tmux.waitFor("short", "lines left out"));
  const std::string screen = tmux.screen("short");
  EXPECT_NE(screen.find("\u273b nimbrel"), std::string::npos) << screen;
  EXPECT_NE(screen.find(keyLine), std::string::npos) << screen;
}

TEST(Dashboard, StatusWithWideTitlesFitsAnEightyColumnPane) {
  CliHome home;
  const auto now = std::to_string(static_cast<long long>(::time(nullptr)));
  const std::string wide =
      "\u4fee\u6b63\u3059\u308b \U0001F680 \U0001F468\u200D\U0001F469\u200D\U0001F467 "
      "\u30c1\u30e3\u30c3\u30c8\u306e\u984c\u540d\u3092\u3068\u3066\u3082\u9577\u304f";
  std::string items;
  for (const std::string status : {"waiting", "failed"}) {
    if (!items.empty()) items += ",";
    items += R"({"sessionId":"local_)" + status + R"(","profileId":"elsewhere","title":")" + wide +
             R"(","cwd":"/w","failedAt":)" + now + R"(,"status":")" + status +
             R"x(","attempts":1,"note":"claude CLI not found (looked in /home/someone/.config/)x"
             R"x(Claude/claude-code, the login shell, PATH, ~/.local/bin and ~/.claude/local)"})x";
  }
  putFile(home.support() / "state.json", R"({"items":[)" + items + "]}");

  Tmux tmux(home, 40, 80);
  tmux.start("status", "", "", "status");
  ASSERT_TRUE(tmux.waitFor("status", "probed"));
  const std::string screen = tmux.screen("status");
  EXPECT_NE(screen.find("\u4fee\u6b63"), std::string::npos) << screen;
  // Nothing wrapped: joining wrapped lines changes nothing, and no line is wider than the pane.
  EXPECT_EQ(tmux.screen("status", false, true), screen);
  for (const auto& line : cli_test::linesOf(screen)) EXPECT_LE(A::visibleWidth(line), 80) << line;
}

}  // namespace
}  // namespace nimbrel::cli::dashboard_test
