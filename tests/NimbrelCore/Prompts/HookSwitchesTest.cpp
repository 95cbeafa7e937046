#include "NimbrelCore/Prompts/HookSwitches.hpp"

#include <gtest/gtest.h>

#include "NimbrelCore/CoreTestSupport.hpp"
#include "NimbrelCore/Engine/Monitor.hpp"
#include "NimbrelCore/Base/Paths.hpp"
#include "NimbrelCore/Prompts/ActivityHookInstaller.hpp"
#include "NimbrelCore/Prompts/PromptHookInstaller.hpp"
#include "Platform/ManualExecutor.hpp"

namespace nimbrel::hook_switches_test {
namespace {

using namespace core_test;
namespace fs = std::filesystem;

TEST(HookSwitches, TrueInstallsFalseRemovesAbsentLeavesAlone) {
  TestHome home;
  const fs::path dir = home.home() / ".claude";
  fs::create_directories(dir);
  const std::vector<CLIConfigDir> dirs{CLIConfigDir(dir, true, home.home(), std::nullopt)};
  const fs::path settings = dir / "settings.json";
  const Date now{1700000000};

  EXPECT_TRUE(HookSwitches::apply({}, dirs, "/usr/bin/nimbrel", "/tmp/s", now).empty());
  EXPECT_FALSE(fs::exists(settings));

  EXPECT_TRUE(HookSwitches::apply({true, true}, dirs, "/usr/bin/nimbrel", "/tmp/s", now).empty());
  EXPECT_TRUE(PromptHookInstaller::isCurrent(
      settings, PromptHookInstaller::command("/usr/bin/nimbrel", "/tmp/s")));
  EXPECT_TRUE(ActivityHookInstaller::isInstalled(settings, "'/usr/bin/nimbrel' hook-event"));

  EXPECT_TRUE(
      HookSwitches::apply({false, std::nullopt}, dirs, std::nullopt, "/tmp/s", now).empty());
  EXPECT_FALSE(PromptHookInstaller::isInstalled(settings));
  EXPECT_TRUE(ActivityHookInstaller::isInstalled(settings));

  EXPECT_EQ(HookSwitches::apply({true, true}, dirs, std::nullopt, "/tmp/s", now),
            (std::vector<std::string>{"nimbrel CLI not found", "nimbrel CLI not found"}));

  putFile(settings, "[]");
  const auto failures = HookSwitches::apply({true, false}, dirs, "/x/nimbrel", "/tmp/s", now);
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0], settings.string() +
                             ": settings.json couldn't be read, so it wasn't changed: it isn't a "
                             "JSON object");
  HookSwitches::log(failures, home.scratch() / "hooks.log", now);
  EXPECT_NE(contentOf(home.scratch() / "hooks.log").find("it isn't a JSON object"),
            std::string::npos);
}

TEST(HookSwitches, TheOwningMonitorAppliesThemAtStartAndOnChanges) {
  TestHome home;
  const fs::path dir = home.home() / ".claude";
  fs::create_directories(dir);
  const fs::path settings = dir / "settings.json";
  putFile(Paths::config(), R"({"answerTerminalPrompts":true,"activityHooks":true})");
  auto clock = std::make_shared<ManualClock>(1'800'000'000);
  auto queue = std::make_shared<ManualExecutor>(clock);
  auto monitor = Monitor::create({true,
                                  [&] {
                                    return std::vector<CLIConfigDir>{
                                        CLIConfigDir(dir, true, home.home(), std::nullopt)};
                                  },
                                  {},
                                  queue});
  auto pollAfterEditing = [&](const std::string& config) {
    putFile(Paths::config(), config);
    fs::last_write_time(Paths::config(),
                        fs::last_write_time(Paths::config()) + std::chrono::seconds(5));
    monitor->sync([](Monitor& m) { m.poll(); });
  };
  auto count = [](const std::string& text, const std::string& word) {
    std::size_t n = 0;
    for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
  };
  monitor->sync([](Monitor& m) { m.poll(); });
  // The tool is this test binary, so the seven activity hooks are counted by their command.
  EXPECT_TRUE(PromptHookInstaller::isInstalled(settings));
  EXPECT_EQ(count(contentOf(settings), "' hook-event\""), 7u);

  pollAfterEditing(R"({"answerTerminalPrompts":false})");
  EXPECT_FALSE(PromptHookInstaller::isInstalled(settings));
  EXPECT_EQ(count(contentOf(settings), "' hook-event\""), 7u);

  putFile(settings, "{}");
  pollAfterEditing(R"({"pollSeconds":20})");
  EXPECT_EQ(contentOf(settings), "{}");
}

}  // namespace
}  // namespace nimbrel::hook_switches_test
