/*
 * Feeds single keys to dashboardKey with a Monitor built on a scratch home, and checks what each
 * leaves behind: the returned quit flag, the retry request file, or the logins read. The reader
 * passed to the usage store records each directory it is asked for, which is how the effect of r
 * becomes visible.
 */
#include "nimbrel/DashboardKeys.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

#include "NimbrelCore/Engine/Monitor.hpp"
#include "NimbrelCore/Base/Paths.hpp"
#include "Platform/FilesTestSupport.hpp"
#include "Platform/ManualExecutor.hpp"
#include "Platform/ProcessTestSupport.hpp"
#include "Platform/WaitSupport.hpp"

namespace nimbrel::cli::dashboard_keys_test {
namespace {

using files_test::contentOf;
using files_test::ScratchFolder;
namespace fs = std::filesystem;

TEST(DashboardKeys, OnlyLowerQQuitsAndEachKeyDoesItsPart) {
  ScratchFolder scratch;
  process_test::EnvScope env{{"HOME", scratch.path().string()},
                             {"XDG_DATA_HOME", std::nullopt},
                             {"XDG_CONFIG_HOME", std::nullopt},
                             {"CLAUDE_CONFIG_DIR", std::nullopt}};
  const fs::path home = scratch.path();
  const CLIAccount account{"acct-1", std::nullopt, std::nullopt, std::nullopt};
  // Only the second directory has both an account and on-request access: the first has no access
  // setting here, the third no account.
  const std::vector<CLIConfigDir> dirs{
      CLIConfigDir(home / ".claude", true, home, account),
      CLIConfigDir(home / ".claude-asks", false, home, account),
      CLIConfigDir(home / ".claude-nobody", false, home, std::nullopt)};

  Config settings;
  settings.usageAccess = {{"terminal:claude-asks", UsageAccess::onRequest},
                          {"terminal:claude-nobody", UsageAccess::onRequest}};
  // The Monitor is not handed these settings, so they have to be on disk before it is created.
  ASSERT_TRUE(settings.save(Paths::config()));

  std::mutex lock;
  std::set<std::string> loginsRead;
  auto reader = [&](const CLIConfigDir& dir) -> UsageResult<OAuthToken> {
    std::lock_guard guard(lock);
    loginsRead.insert(dir.profileId());
    return ClaudeCredentials::readFile(dir);
  };
  auto store = std::make_shared<LiveUsageStore>(
      reader, reader, [](const HttpRequest&, std::stop_token) -> TransportResult {
        // Each request fails, so the test needs no network; only the login reads before it matter.
        return TransportError{std::nullopt, "offline"};
      });
  auto queue = std::make_shared<ManualExecutor>(std::make_shared<ManualClock>(1'800'000'000));
  auto monitor = Monitor::create({false, [&] { return dirs; }, store, queue});

  // Of these five keys only R writes a request, hence exactly one line in the file.
  for (const char key : std::string("QxR\n ")) EXPECT_FALSE(dashboardKey(key, *monitor)) << key;
  EXPECT_EQ(contentOf(Paths::retryRequest()), "*\n");
  EXPECT_TRUE(dashboardKey('q', *monitor));

  // r reads the login only where the usage asks for it: a signed-in directory read on request.
  EXPECT_FALSE(dashboardKey('r', *monitor));
  ASSERT_TRUE(wait_test::eventually([&] {
    std::lock_guard guard(lock);
    return !loginsRead.empty();
  }));
  // The wait above ends at the first read; this pause gives a read of a wrong directory time to
  // show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard guard(lock);
  EXPECT_EQ(loginsRead, std::set<std::string>{"terminal:claude-asks"});
}

}  // namespace
}  // namespace nimbrel::cli::dashboard_keys_test
