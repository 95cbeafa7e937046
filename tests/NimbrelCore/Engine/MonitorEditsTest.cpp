// Chat edits driven through the monitor: the owner's poll runs due edits of closed profiles,
// and restart-and-run quits and reopens real desktop-app instances (child processes named
// Claude).

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <thread>

#include "NimbrelCore/CoreTestSupport.hpp"
#include "NimbrelCore/Desktop/ClaudeProcesses.hpp"
#include "NimbrelCore/Engine/Monitor.hpp"
#include "NimbrelCore/Engine/RestartTestSupport.hpp"
#include "Platform/ManualExecutor.hpp"
#include "Platform/NamedChildSupport.hpp"
#include "Platform/WaitSupport.hpp"

namespace nimbrel::monitor_edits_test {
namespace {

namespace fs = std::filesystem;
using child_test::NamedChild;

class EditsHome : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(chatFolder());
    core_test::putFile(dataDir() / "config.json", "{}");
    const std::string recent = std::to_string(static_cast<long long>(::time(nullptr)) * 1000);
    core_test::putFile(
        chatFolder() / "local_e1.json",
        R"({"sessionId":"local_e1","title":"Fix login","cwd":"/w","lastActivityAt":)" + recent +
            "}");
    fifo_ = home_.scratch().path() / "fifo";
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
  }
  void TearDown() override {
    for (const auto& instance : ClaudeProcesses::list()) {
      if (ClaudeProcesses::pid(profile(), {instance})) ::kill(instance.pid, SIGKILL);
    }
  }

  fs::path dataDir() const { return home_.home() / "Claude-Profiles" / "a-work"; }
  fs::path chatFolder() const { return dataDir() / "claude-code-sessions/acct/org"; }
  Profile profile() const {
    return Profile{"a-work", "a-work", Url::file(dataDir(), true), std::nullopt};
  }
  std::shared_ptr<Monitor> monitor(bool owner) {
    auto clock = std::make_shared<ManualClock>(std::floor(static_cast<double>(::time(nullptr))));
    return Monitor::create({owner, {}, {}, std::make_shared<ManualExecutor>(clock)});
  }
  ChatEdit archive() const {
    ChatEdit edit;
    edit.id = ChatEditStore::newId(Date{1700000000});
    edit.sessionId = "local_e1";
    edit.profileId = "a-work";
    edit.profileName = "a-work";
    edit.folder = "acct/org";
    edit.title = "Fix login";
    edit.action = ChatAction::archive;
    edit.createdAt = Date{1700000000};
    return edit;
  }
  bool archived() const {
    return core_test::contentOf(chatFolder() / "local_e1.json").find("\"isArchived\":true") !=
           std::string::npos;
  }
  NamedChild instance(bool ignoreTerm) {
    const std::string script =
        std::string(ignoreTerm ? "trap '' TERM; " : "") + "read line <> \"$1\"";
    const fs::path copy = home_.scratch().path() / "bin" / "Claude";
    return NamedChild(
        "/bin/sh", copy,
        {copy.string(), "-c", script, "--user-data-dir=" + dataDir().string(), fifo_.string()}, {});
  }
  Monitor::RestartEnvironment environment() {
    return restart_test::recordingEnvironment(home_.scratch().path(), started_);
  }

  core_test::TestHome home_;
  fs::path fifo_;
  std::vector<std::string> started_;
};

TEST_F(EditsHome, OnlyTheOwnersPollRunsDueEditsAndReportsThem) {
  auto viewer = monitor(false);
  auto queued = viewer->requestEdit(archive());
  ASSERT_EQ(queued.kind, ChatEditStore::AddResult::Kind::queued);
  const Snapshot seen = viewer->pollOnce();
  EXPECT_EQ(viewer->edits().pending().size(), 1u);
  bool shown = false;
  for (const auto& status : seen.sessions()) {
    if (status.info.id != "local_e1") continue;
    shown = true;
    ASSERT_TRUE(status.info.pendingEdit);
    EXPECT_EQ(status.info.pendingEdit->text, "archive waits for a-work to close");
  }
  EXPECT_TRUE(shown);
  viewer.reset();

  auto owner = monitor(true);
  ASSERT_TRUE(owner->sync([](Monitor& m) { return m.engine().owner(); }));
  std::vector<ChatEdit> reported;
  owner->sync([&](Monitor& m) {
    m.onEvent = [&](const NimbrelEvent& event) {
      if (auto* edited = std::get_if<NimbrelEvent::Edited>(&event.value)) {
        reported.push_back(edited->edit);
      }
    };
  });
  (void)owner->pollOnce();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0].status, ChatEdit::Status::done);
  EXPECT_EQ(outcome(reported[0]), "Archived \u201CFix login\u201D");
  EXPECT_TRUE(archived());
  EXPECT_FALSE(owner->cancelEdit(reported[0].id));  // finished: nothing to cancel
}

TEST_F(EditsHome, AnOpenProfileKeepsItsEditsUntilRestartAndRunClosesAndReopensIt) {
  NamedChild app = instance(false);
  ASSERT_TRUE(app.started());
  auto owner = monitor(true);
  auto queued = owner->requestEdit(archive());
  ASSERT_TRUE(queued.edit);
  (void)owner->pollOnce();
  EXPECT_EQ(owner->edits().pending().size(), 1u);  // its instance is listed: it waits
  EXPECT_FALSE(archived());

  auto none = owner->restartAndRunEdits({"ce-0-none"}, environment());
  EXPECT_TRUE(none.stuck.empty() && none.finished.empty() && none.waiting.empty());

  auto result = owner->restartAndRunEdits({queued.edit->id}, environment());
  EXPECT_TRUE(result.stuck.empty());
  EXPECT_TRUE(result.waiting.empty());
  ASSERT_EQ(result.finished.size(), 1u);
  EXPECT_EQ(result.finished[0].status, ChatEdit::Status::done);
  EXPECT_TRUE(archived());
  EXPECT_EQ(started_, std::vector<std::string>{fifo_.string()});  // reopened as it was started
  EXPECT_TRUE(wait_test::eventually(
      [&] { return ClaudeProcesses::pid(profile(), ClaudeProcesses::list()).has_value(); }));
}

TEST_F(EditsHome, AnInstanceThatIgnoresTheRequestKeepsItsEditsWaiting) {
  NamedChild app = instance(true);
  ASSERT_TRUE(app.started());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the trap is set
  auto viewer = monitor(false);
  (void)viewer->pollOnce();
  auto queued = viewer->requestEdit(archive());
  ASSERT_TRUE(queued.edit);
  auto env = environment();
  env.quitTimeout = 1;
  auto result = viewer->restartAndRunEdits({queued.edit->id}, env);
  ASSERT_EQ(result.stuck.size(), 1u);
  EXPECT_EQ(result.stuck[0].id, "a-work");
  EXPECT_TRUE(result.finished.empty());
  ASSERT_EQ(result.waiting.size(), 1u);
  EXPECT_TRUE(started_.empty());
  EXPECT_FALSE(archived());
}

}  // namespace
}  // namespace nimbrel::monitor_edits_test
