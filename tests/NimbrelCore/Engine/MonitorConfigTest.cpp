#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>

#include "NimbrelCore/CoreTestSupport.hpp"
#include "NimbrelCore/Engine/Monitor.hpp"
#include "NimbrelCore/Engine/Paths.hpp"
#include "Platform/ManualExecutor.hpp"

namespace nimbrel::monitor_config_test {
namespace {

using namespace core_test;
namespace fs = std::filesystem;

std::shared_ptr<Monitor> manualMonitor() {
  auto clock = std::make_shared<ManualClock>(1'800'000'000);
  return Monitor::create({false, {}, {}, std::make_shared<ManualExecutor>(clock)});
}

TEST(MonitorConfig, ReplacingSavesOrLeavesEverythingAsItWas) {
  Config changed;
  changed.pollSeconds = 42;
  changed.eventDriven = false;
  Config unwritable = changed;
  unwritable.pollSeconds = std::numeric_limits<double>::infinity();

  struct Case {
    const char* name;
    std::function<void(const TestHome&)> prepare;  // runs once the monitor has loaded
    Config settings;
    bool saves;
  } cases[] = {
      {"missing file", [](const TestHome&) { fs::remove(Paths::config()); }, changed, true},
      {"readable file", [](const TestHome&) { putFile(Paths::config(), R"({"maxAttempts":5})"); },
       changed, true},
      {"broken file", [](const TestHome&) { putFile(Paths::config(), "{ broken"); }, changed,
       false},
      {"wrong type", [](const TestHome&) { putFile(Paths::config(), R"({"maxAttempts":"3"})"); },
       changed, false},
      {"folder in its place",
       [](const TestHome&) {
         fs::remove(Paths::config());
         fs::create_directory(Paths::config());
       },
       changed, false},
      {"dangling link",
       [](const TestHome& home) {
         fs::remove(Paths::config());
         fs::create_symlink(home.scratch() / "nowhere.json", Paths::config());
       },
       changed, false},
      {"settings that cannot be written",
       [](const TestHome&) { putFile(Paths::config(), R"({"maxAttempts":5})"); }, unwritable,
       false},
  };
  for (const auto& c : cases) {
    TestHome home;
    auto monitor = manualMonitor();
    const Config before = monitor->config();
    c.prepare(home);
    const auto type = fs::symlink_status(Paths::config()).type();
    const std::string content =
        type == fs::file_type::regular ? contentOf(Paths::config()) : std::string();

    const Status replaced = monitor->replaceConfig(c.settings);
    EXPECT_EQ(static_cast<bool>(replaced), c.saves) << c.name;
    if (c.saves) {
      EXPECT_EQ(monitor->config(), c.settings) << c.name;
      EXPECT_EQ(Config::load(Paths::config()), c.settings) << c.name;
      continue;
    }
    EXPECT_FALSE(replaced.error().message.empty()) << c.name;
    EXPECT_EQ(monitor->config(), before) << c.name;
    EXPECT_EQ(fs::symlink_status(Paths::config()).type(), type) << c.name;
    if (type == fs::file_type::regular) {
      EXPECT_EQ(contentOf(Paths::config()), content) << c.name;
    }
    if (type == fs::file_type::symlink) {
      EXPECT_FALSE(fs::exists(home.scratch() / "nowhere.json"));
    }
  }
}

TEST(MonitorConfig, UnreadableFileGivesTheReason) {
  TestHome home;
  auto monitor = manualMonitor();
  putFile(Paths::config(), "{ broken");
  const Status replaced = monitor->replaceConfig(Config());
  ASSERT_FALSE(replaced);
  EXPECT_NE(replaced.error().message.find("wasn't overwritten"), std::string::npos)
      << replaced.error().message;
}

}  // namespace
}  // namespace nimbrel::monitor_config_test
