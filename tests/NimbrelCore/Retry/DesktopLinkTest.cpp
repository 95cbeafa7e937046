/*
 * Checks that a profile's Claude process is found by its data folder or else started from a launch
 * line kept on disk. The process list and some of the programs are real, while time is a manual
 * clock that moves on each sleep. Starts are recorded and do nothing more unless a test sets
 * realStart. Opening a chat in the background and choosing the launch line are tested with
 * environments or records of their own.
 */
#include "NimbrelCore/Retry/DesktopLink.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "NimbrelCore/CoreTestSupport.hpp"
#include "Platform/Clock.hpp"
#include "Platform/NamedChildSupport.hpp"

namespace nimbrel::desktop_link_test {
namespace {

namespace fs = std::filesystem;
using child_test::NamedChild;

Profile profileAt(const std::string& id, const fs::path& dataDir) {
  Profile profile;
  profile.id = id;
  profile.name = id;
  profile.dataDir = Url::file(dataDir, true);
  return profile;
}

// Linux keeps the arguments separated by zero bytes, which would make the text awkward to search
// and print. A process that has ended gives an empty string, because the file can't be opened.
std::string commandLineOf(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline");
  std::string text((std::istreambuf_iterator<char>(file)), {});
  for (char& c : text) c = c == '\0' ? ' ' : c;
  return text;
}

class DesktopLinkTest : public ::testing::Test {
 protected:
  DesktopLinkTest() {
    env.list = [] { return ClaudeProcesses::list(); };
    // Looks realStart up at the moment of the call, so a test can replace it after the fixture has
    // been built.
    env.start = [this](const DesktopLaunch& line) {
      starts.push_back(line);
      realStart(line);
    };
    env.launchRecords = folder.path() / "desktop-launch.json";
    env.now = [this] { return clock.now(); };
    // Manual time moves by the asked amount; a short real pause lets a started program appear.
    env.sleep = [this](double seconds) {
      sleeps.push_back(seconds);
      clock.advance(seconds);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    };
  }
  ~DesktopLinkTest() override {
    // Each started program leads its own process group: end it with its children.
    for (pid_t pid : launched) ::kill(-pid, SIGKILL);
  }

  std::function<void(const DesktopLaunch&)> realStart = [](const DesktopLaunch&) {};
  core_test::ScratchFolder folder;
  ManualClock clock{1'800'000'000};
  DesktopLink::Environment env;
  std::vector<DesktopLaunch> starts;
  std::vector<double> sleeps;
  std::vector<pid_t> launched;
};

TEST_F(DesktopLinkTest, ARunningInstanceIsFoundAtOnce) {
  const fs::path data = folder.path() / "Profiles" / "work";
  fs::create_directories(data);
  // A real process whose program is named Claude and whose arguments name the profile's folder,
  // the two things the lookup has to go by.
  NamedChild app = NamedChild::waitingShell(folder.path() / "app" / "Claude",
                                            {"--user-data-dir=" + data.string()});
  ASSERT_TRUE(app.started());
  EXPECT_EQ(DesktopLink::ensureRunning(profileAt("work", data), 25, env), app.pid());
  EXPECT_TRUE(starts.empty());
  EXPECT_TRUE(sleeps.empty());
}

// The whole path with a real program: no instance is found, the kept line is started, and the
// process is polled for until it shows up in the list.
TEST_F(DesktopLinkTest, StartsTheKeptLineDetachedAndWaitsForIt) {
  const fs::path data = folder.path() / "Profiles" / "work";
  fs::create_directories(data);
  const fs::path program = folder.path() / "app" / "Claude";
  fs::create_directories(program.parent_path());
  // A copy of the shell under the name Claude makes a process that the list takes for the desktop
  // app.
  fs::copy_file("/bin/sh", program);
  const DesktopLaunch line{
      program.string(),
      {program.string(), "-c", "sleep 1000; :", "--user-data-dir=" + data.string()}};
  ASSERT_TRUE(DesktopLaunchRecords::remember(env.launchRecords, "work", line));
  realStart = DesktopLink::systemEnvironment().start;

  // The 600 seconds pass on the manual clock. With 50 ms of real pause for each 1 s step, a
  // program that never appears ends the wait after about 30 real seconds.
  const auto pid = DesktopLink::ensureRunning(profileAt("work", data), 600, env);
  ASSERT_TRUE(pid);
  launched.push_back(*pid);
  EXPECT_EQ(starts, std::vector<DesktopLaunch>{line});
  EXPECT_NE(commandLineOf(*pid).find("--user-data-dir=" + data.string()), std::string::npos);
  // Leading its own session also makes it leader of its process group, which the destructor relies
  // on to end the shell together with its sleep.
  EXPECT_EQ(::getsid(*pid), *pid);  // a session of its own
  // Polls are 1 s apart, and one pause of 6 s follows once the process has been found. That makes
  // two sleeps the least a started program can cost.
  ASSERT_GE(sleeps.size(), 2u);
  EXPECT_EQ(sleeps.back(), 6);
  for (size_t i = 0; i + 1 < sleeps.size(); ++i) EXPECT_EQ(sleeps[i], 1);
}

// Without a kept line there is nothing to start and no reason to wait. With a line kept for
// another profile its program is started for this one, but a limit of 0 returns before the first
// sleep.
TEST_F(DesktopLinkTest, NothingKeptOrNoTimeGivesNothingWithoutWaiting) {
  const fs::path data = folder.path() / "Profiles" / "solo";
  EXPECT_EQ(DesktopLink::ensureRunning(profileAt("solo", data), 25, env), std::nullopt);
  EXPECT_TRUE(starts.empty());
  EXPECT_TRUE(sleeps.empty());

  ASSERT_TRUE(DesktopLaunchRecords::remember(env.launchRecords, "other",
                                             DesktopLaunch{"/nonexistent/Claude", {"Claude"}}));
  EXPECT_EQ(DesktopLink::ensureRunning(profileAt("solo", data), 0, env), std::nullopt);
  EXPECT_EQ(starts.size(), 1u);
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(DesktopLinkTest, RevealReturnsAtOnceAndStartsTheProfileInTheBackground) {
  const fs::path data = folder.path() / "Profiles" / "work";
  const DesktopLaunch line{"/nonexistent/Claude", {"Claude", "--user-data-dir=" + data.string()}};
  ASSERT_TRUE(DesktopLaunchRecords::remember(env.launchRecords, "work", line));
  // The background thread may outlive the test: what it touches is shared, not borrowed.
  struct Shared {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<DesktopLaunch> started;
    std::atomic<int> lists{0};
    // Needs no atomic, unlike the counter above: just the background functions use it, while the
    // counter is also read by the test's own thread.
    double clock = 0;
  };
  auto shared = std::make_shared<Shared>();
  auto started = shared->started.get_future();
  DesktopLink::Environment background;
  background.list = [shared] {
    // Holds the background thread at its first step. If reveal did this work on the calling
    // thread, it would never return, as the release comes after it.
    shared->released.wait();
    ++shared->lists;
    return std::vector<ClaudeProcesses::Instance>{};
  };
  // A promise takes one value, so a second start would throw.
  background.start = [shared](const DesktopLaunch& kept) { shared->started.set_value(kept); };
  background.launchRecords = env.launchRecords;
  background.now = [shared] { return shared->clock; };
  background.sleep = [shared](double seconds) { shared->clock += seconds; };

  DesktopLink::reveal("local_a", profileAt("work", data), background);
  EXPECT_EQ(shared->lists, 0) << "returned before looking for the instance";
  shared->release.set_value();
  // The limit is there to end a hanging test and isn't a time the start is expected to take.
  ASSERT_EQ(started.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(started.get(), line);
}

TEST(DesktopLaunchRecords, AProfileNeverSeenUsesTheKeptProgram) {
  DesktopLaunchRecords records;
  EXPECT_EQ(records.lineFor(profileAt("work", "/home/u/Claude-Profiles/work")), std::nullopt);
  records.profiles["work"] = DesktopLaunch{"/opt/Claude/claude", {"Claude", "--flag"}};
  records.executable = "/opt/Claude/claude";
  // A line kept for the profile is used as it stands, and the folder "/x" isn't added to it.
  EXPECT_EQ(records.lineFor(profileAt("work", "/x")),
            (DesktopLaunch{"/opt/Claude/claude", {"Claude", "--flag"}}));
  // For a profile without a line the kept program is given the profile's folder as an argument.
  // The default profile below gets no such argument.
  EXPECT_EQ(
      records.lineFor(profileAt("home", "/home/u/Claude-Profiles/home")),
      (DesktopLaunch{"/opt/Claude/claude",
                     {"/opt/Claude/claude", "--user-data-dir=/home/u/Claude-Profiles/home"}}));
  EXPECT_EQ(records.lineFor(profileAt("default", "/home/u/.config/Claude")),
            (DesktopLaunch{"/opt/Claude/claude", {"/opt/Claude/claude"}}));
}

TEST(DesktopLink, OpeningAChatNeedsAppleEventsThatAreNotHere) {
  // The space in the id has to be percent-encoded, or the link would break at it.
  EXPECT_EQ(DesktopLink::continueURL("local_a b"), "claude://code/continue?session=local_a%20b");
  EXPECT_FALSE(DesktopLink::openSession("local_a", 1));
}

}  // namespace
}  // namespace nimbrel::desktop_link_test
