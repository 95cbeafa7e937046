/*
 * Exercises the rules for sharing the settings file between writers: a default file must not
 * overwrite anything, and a change must wait for the file's lock. One test races Config::load(),
 * which creates a missing file, against ConfigFile::update(); another holds the lock itself to see
 * update() give up or wait.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <thread>

#include "NimbrelCore/CoreTestSupport.hpp"
#include "NimbrelCore/Base/ConfigFile.hpp"
#include "NimbrelCore/Base/Paths.hpp"
#include "Platform/FileLock.hpp"

namespace nimbrel::config_file_test {
namespace {

using namespace core_test;
namespace fs = std::filesystem;

void setTerminalCli(Config& settings) {
  settings.setRetryMode("terminal", RetryMode::cli);
}

TEST(ConfigFile, CreatingTheDefaultFileNeverLosesAConcurrentChange) {
  TestHome home;
  const fs::path file = Paths::config();
  for (int round = 0; round < 300; ++round) {
    fs::remove(file);
    // Both threads leave the latch together, so creating the file and updating it overlap; many
    // rounds are needed because the bad interleaving would only turn up by chance.
    std::latch go(2);
    std::thread first([&] {
      go.arrive_and_wait();
      (void)Config::load();
    });
    go.arrive_and_wait();
    const auto saved = ConfigFile::update(file, setTerminalCli, Config());
    first.join();
    ASSERT_TRUE(saved) << saved.error().message;
    const auto onDisk = Config::load(file);
    ASSERT_TRUE(onDisk) << "round " << round;
    ASSERT_EQ(onDisk->retryMode("terminal"), RetryMode::cli) << "round " << round;
  }
}

TEST(ConfigFile, DefaultsNeverReplaceAFileThatIsThere) {
  TestHome home;
  const fs::path file = Paths::config();
  // Not valid JSON on purpose: even content that cannot be parsed counts as a file that is there.
  putFile(file, "{ hand-written");
  ConfigFile::createIfMissing(file, Config());
  EXPECT_EQ(contentOf(file), "{ hand-written");

  fs::remove(file);
  ConfigFile::createIfMissing(file, Config());
  EXPECT_EQ(Config::load(file), Config());
}

TEST(ConfigFile, ALockHeldElsewhereIsWaitedForABoundedTime) {
  TestHome home;
  const fs::path file = Paths::config();
  putFile(file, R"({"maxAttempts":5})");
  auto held = FileLock::acquire(lockPathFor(file));
  ASSERT_TRUE(held);

  // The last argument is the longest wait in seconds; when it runs out, the change is not applied
  // and the file keeps its bytes.
  const auto busy = ConfigFile::update(file, setTerminalCli, Config(), 0.05);
  ASSERT_FALSE(busy);
  EXPECT_NE(busy.error().message.find(file.string() + " is busy"), std::string::npos)
      << busy.error().message;
  EXPECT_EQ(contentOf(file), R"({"maxAttempts":5})");

  // A holder that lets go in time is waited for.
  std::thread release([lock = std::move(*held)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Moving the lock into a local releases it when the thread function ends, well within the 30
    // seconds allowed below.
    FileLock done = std::move(lock);
  });
  const auto saved = ConfigFile::update(file, setTerminalCli, Config(), 30);
  release.join();
  ASSERT_TRUE(saved) << saved.error().message;
  // The 5 comes from the file: update() applies the change to what is stored, not to the Config()
  // passed in.
  EXPECT_EQ(saved->maxAttempts, 5);
  EXPECT_EQ(Config::load(file)->retryMode("terminal"), RetryMode::cli);
}

}  // namespace
}  // namespace nimbrel::config_file_test
