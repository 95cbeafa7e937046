// The real `nimbrel watch` in a tmux server of its own, read with capture-pane and typed into
// with send-keys.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "CliTestSupport.hpp"
#include "Platform/Subprocess.hpp"

namespace nimbrel::cli::dashboard_test {
namespace {

namespace fs = std::filesystem;
using cli_test::CliHome;
using cli_test::contentOf;
using cli_test::putFile;

const std::string keyLine = "q quit \u00b7 r refresh \u00b7 R retry due chats now";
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
  explicit Tmux(const CliHome& home) : home_(home) {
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
             const std::string& redirect = "") {
    const std::string line = "env -i HOME=" + home_.home().string() + " PATH=" + bin().string() +
                             ":/usr/bin:/bin TERM=xterm-256color " + environment + " " +
                             NIMBREL_BINARY + " watch" + redirect + "; " + probe;
    if (!started_) {
      started_ = true;
      ASSERT_TRUE(tmux({"-f", "/dev/null", "new-session", "-d", "-x", "100", "-y", "40", "-s", "t",
                        "-n", window, "bash", "-c", line}));
    } else {
      ASSERT_TRUE(tmux({"new-window", "-d", "-t", "t", "-n", window, "bash", "-c", line}));
    }
  }

  // The dashboard typed into an interactive shell of a new window, with job control as a
  // person has it; the probe follows once it has ended.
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
    // In a subshell, so that the probe waits for the stopped dashboard; from a file, so that
    // the shell's echo of the command holds none of the probe's words.
    putFile(bin() / "check", probe + "\n");
    keys(window, {"-l", "(" + std::string(NIMBREL_BINARY) + " watch; . " +
                            (bin() / "check").string() + ")"});
    keys(window, {"Enter"});
  }

  std::string screen(const std::string& window, bool escapes = false) {
    std::vector<std::string> arguments{"capture-pane", "-p", "-t", "t:" + window};
    if (escapes) arguments.push_back("-e");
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
  std::string socket_;
  bool started_ = false;
};

// Holds the retry engine's lock, as a dashboard running elsewhere would.
class EngineHeldElsewhere {
 public:
  explicit EngineHeldElsewhere(const CliHome& home) {
    fd_ = ::open((home.support() / "engine.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~EngineHeldElsewhere() { ::close(fd_); }

 private:
  int fd_ = -1;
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

// Every other signal that ends the process leaves the terminal as it was too, before it ends
// the process as it would have (a core dump included).
TEST(Dashboard, EveryEndingSignalPutsTheTerminalBack) {
  CliHome home;
  Tmux tmux(home);
  const std::vector<std::pair<std::string, int>> endings{{"hup", SIGHUP},   {"quit", SIGQUIT},
                                                         {"pipe", SIGPIPE}, {"usr1", SIGUSR1},
                                                         {"alrm", SIGALRM}, {"abrt", SIGABRT}};
  for (const auto& [window, signal] : endings) tmux.start(window);
  for (const auto& [window, signal] : endings) {
    ASSERT_TRUE(tmux.waitFor(window, keyLine));
    const pid_t dashboard = tmux.dashboardPid(window);
    ASSERT_GT(dashboard, 0);
    ASSERT_EQ(::kill(dashboard, signal), 0);
  }
  for (const auto& [window, signal] : endings) {
    ASSERT_TRUE(tmux.waitFor(window, "probed"));
    const std::string after = tmux.screen(window);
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

}  // namespace
}  // namespace nimbrel::cli::dashboard_test
