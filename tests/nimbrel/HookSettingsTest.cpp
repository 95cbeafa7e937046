// The real `nimbrel watch`, owning the engine, applying the hook switches of config.json to a
// Claude Code settings.json that holds another tool's hooks and values a lossy rewrite changes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "CliTestSupport.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel::cli::hook_settings_test {
namespace {

namespace fs = std::filesystem;
using cli_test::CliHome;
using cli_test::contentOf;
using cli_test::putFile;

// Runs `nimbrel watch` on a terminal until its first frame is drawn (the hook switches are
// applied before the first snapshot), then ends it with SIGTERM.
void watchOnce(const CliHome& home) {
  std::string homeVariable = "HOME=" + home.home().string();
  std::string pathVariable = "PATH=/usr/bin:/bin";
  std::string termVariable = "TERM=xterm-256color";
  char* envp[] = {homeVariable.data(), pathVariable.data(), termVariable.data(), nullptr};
  std::string binary = NIMBREL_BINARY;
  std::string command = "watch";
  char* argv[] = {binary.data(), command.data(), nullptr};
  int screen = -1, terminal = -1;
  winsize size{};
  size.ws_col = 100;
  size.ws_row = 40;
  ASSERT_EQ(::openpty(&screen, &terminal, nullptr, nullptr, &size), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(screen);
    const int input = ::open("/dev/null", O_RDONLY);
    ::dup2(input, 0);
    ::dup2(terminal, 1);
    ::dup2(terminal, 2);
    ::chdir(home.home().c_str());
    ::execve(argv[0], argv, envp);
    ::_exit(127);
  }
  ASSERT_GT(child, 0);
  ::close(terminal);
  ::fcntl(screen, F_SETFL, ::fcntl(screen, F_GETFL) | O_NONBLOCK);
  std::string shown;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool drawn = false;
  while (!drawn && std::chrono::steady_clock::now() < deadline) {
    char buffer[4096];
    const ssize_t got = ::read(screen, buffer, sizeof buffer);
    if (got > 0) {
      shown.append(buffer, static_cast<std::size_t>(got));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    drawn = shown.find("retry engine: here") != std::string::npos;
  }
  ::kill(child, SIGTERM);
  // Drain the screen while the dashboard ends, so that its last writes never block.
  int status = 0;
  pid_t ended = 0;
  while ((ended = ::waitpid(child, &status, WNOHANG)) == 0) {
    char buffer[4096];
    if (::read(screen, buffer, sizeof buffer) <= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ::close(screen);
  ASSERT_EQ(ended, child);
  ASSERT_TRUE(drawn) << shown;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << shown;
}

std::vector<fs::path> backupsIn(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().find(".nimbrel-") != std::string::npos) {
      found.push_back(entry.path());
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::size_t count(const std::string& text, const std::string& word) {
  std::size_t n = 0;
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

TEST(HookSettings, WatchInstallsBothHooksOnceKeepingEveryOtherValueAndEveryVersion) {
  CliHome home;
  const fs::path claude = home.home() / ".claude";
  fs::create_directories(claude);
  const fs::path settings = claude / "settings.json";
  const std::string original = R"({
  "big": 123456789012345678901234567890,
  "zero": -0.0,
  "env": {"nested": {"list": [1, 2.50, {"deep": "a\/b"}]}},
  "hooks": {
    "Stop": [{"hooks": [{"type": "command", "command": "/opt/nimbrel-audit/log hook-event"}]}],
    "PermissionRequest": [{"matcher": "Bash", "hooks": [{"type": "command",
      "command": "/opt/nimbrel-guard prompt-hook --strict", "timeout": 30}]}]
  }
}
)";
  putFile(settings, original);
  putFile(home.support() / "config.json", R"({"answerTerminalPrompts":true,"activityHooks":true})");

  watchOnce(home);
  const std::string installed = contentOf(settings);
  const std::string program = fs::canonical(NIMBREL_BINARY).string();
  EXPECT_EQ(count(installed, "\"'" + program + "' hook-event\""), 7u) << installed;
  EXPECT_EQ(count(installed, "\"'" + program + "' prompt-hook --socket "), 1u) << installed;
  for (const std::string text :
       {"123456789012345678901234567890", "-0.0", "2.50", "\"/opt/nimbrel-audit/log hook-event\"",
        "\"/opt/nimbrel-guard prompt-hook --strict\""}) {
    EXPECT_NE(installed.find(text), std::string::npos) << text << " in " << installed;
  }
  auto before = json::parseExact(original);
  auto after = json::parseExact(installed);
  ASSERT_TRUE(before && after);
  for (const char* key : {"big", "zero", "env"}) EXPECT_EQ((*after)[key], (*before)[key]) << key;
  const auto backups = backupsIn(claude);
  EXPECT_TRUE(std::any_of(backups.begin(), backups.end(),
                          [&](const fs::path& backup) { return contentOf(backup) == original; }))
      << backups.size() << " backups";

  // A second run finds everything current: nothing is written.
  watchOnce(home);
  EXPECT_EQ(contentOf(settings), installed);
  EXPECT_EQ(backupsIn(claude), backups);

  // Switched off: only what was installed goes; the other tool's hooks and the backups stay.
  putFile(home.support() / "config.json",
          R"({"answerTerminalPrompts":false,"activityHooks":false})");
  watchOnce(home);
  auto removed = json::parseExact(contentOf(settings));
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, *before) << contentOf(settings);
  for (const auto& backup : backups) EXPECT_TRUE(fs::exists(backup)) << backup;
}

}  // namespace
}  // namespace nimbrel::cli::hook_settings_test
