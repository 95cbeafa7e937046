/*
 * Checks which files of a sessions folder a TerminalSessionIndex accepts as entries, and which of
 * those entries it counts as live. The first two tests hand the index a liveness function of their
 * own, so their made-up pids need no matching processes. The last test hands it none and sets
 * entries against a real child process, asking the same index again after the child is killed and
 * once more after it is reaped.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "NimbrelCore/CoreTestSupport.hpp"
#include "NimbrelCore/TerminalSessions/TerminalSessionIndex.hpp"
#include "Platform/ChildProcessSupport.hpp"

namespace nimbrel::terminal_session_registry_test {
namespace {

using namespace core_test;
namespace fs = std::filesystem;

const std::string kOwn = "11111111-2222-4333-8444-555555555555";
const std::string kOther = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

// projects() is only a path here: the constructor creates the sessions folder alone, so these
// tests also run the index with a projects folder that nothing has made.
struct Registry {
  ScratchFolder scratch;
  fs::path sessions() const { return scratch / "sessions"; }
  fs::path projects() const { return scratch / "projects"; }
  Registry() { fs::create_directories(sessions()); }
  void put(const std::string& name, const std::string& content) const {
    putFile(sessions() / name, content);
  }
};

// `more` is pasted in before the closing brace, so it has to bring its own leading comma:
// ",\"a\":1" gives {"pid":5,"sessionId":"x","a":1} for pid 5 and id x.
std::string entryJson(int pid, const std::string& sessionId, const std::string& more = "") {
  return "{\"pid\":" + std::to_string(pid) + ",\"sessionId\":\"" + sessionId + "\"" + more + "}";
}

// Sorted because a folder's files come in no fixed order, so expectations can be written in
// ascending pids.
std::vector<int> pids(const std::vector<RegistryEntry>& entries) {
  std::vector<int> found;
  for (const auto& entry : entries) found.push_back(entry.pid);
  std::sort(found.begin(), found.end());
  return found;
}

TEST(TerminalSessionRegistry, ReadsOnlyValidJsonFilesOfTheFolder) {
  Registry registry;
  registry.put("1.json", entryJson(101, kOwn));
  // The extension is matched by case: 102 is absent from the expected pids.
  registry.put("2.JSON", entryJson(102, kOwn));
  registry.put("3.json.tmp", entryJson(103, kOwn));
  registry.put("4.json", "[" + entryJson(104, kOwn) + "]");
  registry.put("5.json", "{\"pid\":105,");
  // Well-formed JSON, yet the entry is dropped for its pid of 0.
  registry.put("6.json", entryJson(0, kOwn));
  // A valid entry, so registry() returns it; its entrypoint alone keeps it out of liveEntries(),
  // since the liveness function below accepts everything.
  registry.put("7.json", entryJson(107, kOther, ",\"entrypoint\":\"claude-desktop\""));
  registry.put("8.json", "");
  fs::create_directories(registry.sessions() / "9.json");
  // Opening a FIFO for reading normally blocks until a writer appears, so a reader that went by
  // the name alone would hang here instead of failing.
  ASSERT_EQ(::mkfifo((registry.sessions() / "10.json").c_str(), 0600), 0);

  TerminalSessionIndex index(registry.sessions(), registry.projects(),
                             [](const RegistryEntry&) { return true; });
  EXPECT_EQ(pids(index.registry()), (std::vector<int>{101, 107}));
  EXPECT_EQ(pids(index.liveEntries()), (std::vector<int>{101})) << "desktop runs are never live";

  TerminalSessionIndex missing(registry.scratch / "nowhere", registry.projects());
  EXPECT_TRUE(missing.registry().empty());
  EXPECT_TRUE(missing.liveEntries().empty());
}

TEST(TerminalSessionRegistry, LiveEntriesKeepOrderAndAskTheLivenessTest) {
  Registry registry;
  registry.put("a.json", entryJson(201, kOwn));
  registry.put("b.json", entryJson(202, kOther));
  std::vector<int> asked;
  TerminalSessionIndex index(registry.sessions(), registry.projects(),
                             [&](const RegistryEntry& entry) {
                               asked.push_back(entry.pid);
                               return entry.pid == 202;
                             });
  EXPECT_EQ(pids(index.liveEntries()), (std::vector<int>{202}));
  // The order of the questions is left open; the comparison still proves that each entry was asked
  // about exactly once, the refused one included.
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<int>{201, 202}));
}

// A real `claude` stand-in: a shell that writes its own registry entry, with its own pid and
// start time, and then sleeps in the same process.
TEST(TerminalSessionRegistry, ARunningProcessIsLiveUntilItExits) {
  Registry registry;
  const fs::path file = registry.sessions() / "own.json";
  // The entry is written under a temporary name and renamed, so the wait below cannot meet a
  // half-written file. exec then puts sleep in the shell's place under the same pid, which keeps
  // the number printed from $$ true.
  process_test::ShellChild child(
      R"sh(printf '{"pid":%d,"sessionId":"%s","kind":"interactive","startedAt":%s}' )sh"
      R"sh($$ "$2" "$(date +%s%3N)" > "$1.tmp" && mv "$1.tmp" "$1" && exec sleep 60)sh",
      {file.string(), kOwn});
  ASSERT_GT(child.pid(), 0);
  // Waits at most about 5 s, 500 rounds of 10 ms, before the assertion below gives up.
  for (int i = 0; i < 500 && !fs::exists(file); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(file));
  auto started = readProcess(child.pid());
  ASSERT_TRUE(started);

  // The same pid, but an entry whose run began an hour before the process did: a reused number.
  const auto hourEarlier = static_cast<long long>((started->startedAt - 3600) * 1000);
  // Entries hold milliseconds where readProcess gives seconds: a process started at 1700000000
  // gets the entry time 1699996400000.
  registry.put("reused.json",
               entryJson(child.pid(), kOther, ",\"startedAt\":" + std::to_string(hourEarlier)));
  // No start time: alive as long as a process has the pid.
  const std::string third = "cccccccc-bbbb-4ccc-8ddd-eeeeeeeeeeee";
  registry.put("nostart.json", entryJson(child.pid(), third));

  TerminalSessionIndex index(registry.sessions(), registry.projects());
  auto live = index.liveEntries();
  ASSERT_EQ(live.size(), 2u);
  std::set<std::string> ids{live[0].sessionId, live[1].sessionId};
  EXPECT_EQ(ids, (std::set<std::string>{kOwn, third}));
  EXPECT_EQ(live[0].pid, child.pid());

  // Until it is reaped, a killed child keeps its pid in the process table, so finding the pid
  // there is not enough to call the entry live.
  ASSERT_TRUE(child.killAndLeaveZombie());
  EXPECT_TRUE(index.liveEntries().empty()) << "a zombie has already exited";
  ASSERT_TRUE(child.reap());
  EXPECT_TRUE(index.liveEntries().empty());
  EXPECT_EQ(index.registry().size(), 3u) << "the registry itself is left alone";
}

}  // namespace
}  // namespace nimbrel::terminal_session_registry_test
