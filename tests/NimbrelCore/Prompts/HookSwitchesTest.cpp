/*
 * Runs HookSwitches::apply against a temporary home and checks what it leaves in settings.json, in
 * the list of remembered programs and in the sentences it returns. Each of the two switches can be
 * on, off or absent, and the remembered programs decide which hooks count as ours and may be
 * replaced or removed. Most tests call apply directly, several times on the same files, so each
 * step builds on the state left by the one before. The last test reaches the switches through a
 * Monitor that polls the config file.
 */
#include "NimbrelCore/Prompts/HookSwitches.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "NimbrelCore/Base/Paths.hpp"
#include "NimbrelCore/CoreTestSupport.hpp"
#include "NimbrelCore/Engine/Monitor.hpp"
#include "NimbrelCore/Prompts/ActivityHookInstaller.hpp"
#include "NimbrelCore/Prompts/PromptHookInstaller.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "Platform/ManualExecutor.hpp"

namespace nimbrel::hook_switches_test {
namespace {

using namespace core_test;
namespace fs = std::filesystem;

// A program file that may be run; its path.
std::string executable(const fs::path& path) {
  // The mode is set after writing because apply refuses a tool that isn't executable; a test below
  // uses putFile alone to get such a file.
  fs::create_directories(path.parent_path());
  putFile(path, "#!/bin/sh\n");
  ::chmod(path.c_str(), 0755);
  return path.string();
}

std::size_t count(const std::string& text, const std::string& word) {
  std::size_t n = 0;
  // The search resumes one character after each match, so overlapping matches count too: "aa" is
  // found twice in "aaa".
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

std::size_t backupsIn(const fs::path& folder) {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().find(".nimbrel-") != std::string::npos) ++n;
  }
  return n;
}

TEST(HookSwitches, TrueInstallsFalseRemovesAbsentLeavesAlone) {
  TestHome home;
  const fs::path dir = home.home() / ".claude";
  fs::create_directories(dir);
  const std::vector<CLIConfigDir> dirs{CLIConfigDir(dir, true, home.home(), std::nullopt)};
  const fs::path settings = dir / "settings.json";
  const fs::path programs = home.scratch() / "programs.json";
  const std::string tool = executable(home.scratch() / "bin/nimbrel");
  const Date now{1700000000};

  // Both switches are absent here, so apply must not even create settings.json.
  EXPECT_TRUE(HookSwitches::apply({}, dirs, tool, "/tmp/s", programs, now).sentences.empty());
  EXPECT_FALSE(fs::exists(settings));

  EXPECT_TRUE(
      HookSwitches::apply({true, true}, dirs, tool, "/tmp/s", programs, now).sentences.empty());
  EXPECT_TRUE(PromptHookInstaller::isCurrent(settings, PromptHookInstaller::command(tool, "/tmp/s"),
                                             {tool}));
  EXPECT_TRUE(ActivityHookInstaller::isInstalled(settings, {tool}, "'" + tool + "' hook-event"));

  // Without a tool path, the hooks of the one remembered are still ours.
  EXPECT_TRUE(
      HookSwitches::apply({false, std::nullopt}, dirs, std::nullopt, "/tmp/s", programs, now)
          .sentences.empty());
  // Only the prompt switch was false. The absent activity switch leaves its hooks installed.
  EXPECT_FALSE(PromptHookInstaller::isInstalled(settings, {tool}));
  EXPECT_TRUE(ActivityHookInstaller::isInstalled(settings, {tool}));

  // Installing needs a tool path now, unlike removing, and each switch reports its own failure,
  // hence the same sentence twice.
  EXPECT_EQ(
      HookSwitches::apply({true, true}, dirs, std::nullopt, "/tmp/s", programs, now).sentences,
      (std::vector<std::string>{"nimbrel CLI not found", "nimbrel CLI not found"}));

  // An array is valid JSON but not the object that settings need. Installing one kind and removing
  // the other both fail on it, which gives two sentences.
  putFile(settings, "[]");
  const auto failures =
      HookSwitches::apply({true, false}, dirs, tool, "/tmp/s", programs, now).sentences;
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0], settings.string() +
                             ": settings.json couldn't be read, so it wasn't changed: it isn't a "
                             "JSON object");
  HookSwitches::log(failures, home.scratch() / "hooks.log", now);
  EXPECT_NE(contentOf(home.scratch() / "hooks.log").find("it isn't a JSON object"),
            std::string::npos);
}

TEST(HookSwitches, ApplyingThreeTimesUnderAnyToolNameGivesTheFileOfOneApply) {
  TestHome home;
  const fs::path dir = home.home() / ".claude";
  fs::create_directories(dir);
  const std::vector<CLIConfigDir> dirs{CLIConfigDir(dir, true, home.home(), std::nullopt)};
  const fs::path settings = dir / "settings.json";
  const fs::path programs = home.scratch() / "programs.json";
  // Other tools' hooks, written much as ours are.
  const std::string others =
      R"({"hooks":{"PermissionRequest":[{"hooks":[{"type":"command","command":"'/usr/local/bin/nimbrel' prompt-hook --socket '/x' --wait 14400"}]}],)"
      R"("Stop":[{"hooks":[{"type":"command","command":"/opt/nimbrel-audit/log hook-event"}]}]}})";
  // These commands resemble ours in program name and arguments, so telling hooks apart by either
  // would take them for ours. They must outlast each apply below.
  putFile(settings, others);
  const std::string tool = executable(home.scratch() / "bin/claude-helper");
  const Date now{1700000000};

  std::string once;
  for (int apply = 0; apply < 3; ++apply) {
    // The time moves on by a second each round, from 1700000000 to 1700000002, so anything in
    // settings.json that depended on it would break the comparison with the first result.
    EXPECT_TRUE(
        HookSwitches::apply({true, true}, dirs, tool, "/tmp/s", programs, Date{now.seconds + apply})
            .sentences.empty());
    if (apply == 0) once = contentOf(settings);
    EXPECT_EQ(contentOf(settings), once);
  }
  EXPECT_EQ(count(once, "claude-helper' hook-event"), 7u);
  EXPECT_EQ(count(once, "claude-helper' prompt-hook"), 1u);
  // One backup per apply would make at least three; the repeats have nothing to change and must
  // not each add one.
  EXPECT_EQ(backupsIn(dir), 2u);

  // The tool moved: the hooks the earlier install wrote are replaced, not added to.
  const std::string moved = executable(home.scratch() / "elsewhere/helper");
  EXPECT_TRUE(
      HookSwitches::apply({true, true}, dirs, moved, "/tmp/s", programs, now).sentences.empty());
  const std::string after = contentOf(settings);
  // The closing quote in the searched text ties the match to the end of a quoted program path.
  // Zero matches means that both kinds of hook from the old path are gone.
  EXPECT_EQ(count(after, "claude-helper'"), 0u);
  EXPECT_EQ(count(after, "elsewhere/helper' hook-event"), 7u);
  EXPECT_EQ(count(after, "elsewhere/helper' prompt-hook"), 1u);

  // Switched off, only what the installs wrote goes.
  EXPECT_TRUE(
      HookSwitches::apply({false, false}, dirs, moved, "/tmp/s", programs, now).sentences.empty());
  // The parsed trees are compared, not the text, since layout may change when the file is
  // rewritten. Equality also shows that no empty event lists stay behind for the events only our
  // hooks used.
  auto left = json::parseExact(contentOf(settings));
  auto before = json::parseExact(others);
  ASSERT_TRUE(left && before);
  EXPECT_EQ(*left, *before);
}

TEST(HookSwitches, AnUnreadableProgramsFileIsSetAsideAndNoHookIsAddedOrRemovedMeanwhile) {
  TestHome home;
  const fs::path dir = home.home() / ".claude";
  fs::create_directories(dir);
  const std::vector<CLIConfigDir> dirs{CLIConfigDir(dir, true, home.home(), std::nullopt)};
  const fs::path settings = dir / "settings.json";
  const fs::path programs = home.scratch() / "hook-programs.json";
  const std::string old = executable(home.scratch() / "old/nimbrel");
  const std::string moved = executable(home.scratch() / "new/nimbrel");
  const Date now{1700000000};
  // The damages are functions because each must run after an install has written a good list. The
  // fifo and /dev/zero would trap a plain read to the end: a fifo without a writer blocks, and
  // /dev/zero has no end.
  const std::vector<std::pair<std::string, std::function<void()>>> damages{
      {"garbage", [&] { putFile(programs, "\x01\x02 not json"); }},
      {"cut", [&] { putFile(programs, R"({"programs":[")" + old); }},
      {"a fifo", [&] { ASSERT_EQ(::mkfifo(programs.c_str(), 0600), 0); }},
      {"/dev/zero", [&] { fs::create_symlink("/dev/zero", programs); }},
      {"40 MB",
       [&] {
         putFile(programs, R"({"programs":[")" + old + R"("])" + std::string(40 << 20, ' '));
       }},
  };
  for (const auto& [name, damage] : damages) {
    SCOPED_TRACE(name);
    // The prefix also matches the set-aside copies of the round before, which would otherwise
    // still hold back the install below. For the /dev/zero case, fs::remove takes the link and not
    // its target.
    for (const auto& entry : fs::directory_iterator(home.scratch().path())) {
      if (entry.path().filename().string().starts_with("hook-programs")) fs::remove(entry.path());
    }
    fs::remove(settings);
    ASSERT_TRUE(
        HookSwitches::apply({true, true}, dirs, old, "/tmp/s", programs, now).sentences.empty());
    const std::string installed = contentOf(settings);
    ASSERT_EQ(count(installed, "old/nimbrel' hook-event"), 7u);
    // mkfifo and create_symlink both fail on a path that exists, so the good list has to go first.
    fs::remove(programs);
    damage();

    // From another path, and switched off: neither adds nor removes a hook.
    for (const HookSwitches::Switches switches :
         {HookSwitches::Switches{true, true}, HookSwitches::Switches{false, false}}) {
      // With a readable list this call would replace the old hooks, or remove them when switched
      // off. The first pass already moves the damaged list away, so the second finds only the
      // set-aside copy and must still hold back.
      const auto applied = HookSwitches::apply(switches, dirs, moved, "/tmp/s", programs, now);
      // The unreadable list is reported once for the whole apply, not once per switch.
      ASSERT_EQ(applied.sentences.size(), 1u);
      EXPECT_NE(
          applied.sentences[0].find("hook-programs.json couldn't be read and is set aside as " +
                                    programs.string() + ".corrupt-"),
          std::string::npos)
          << applied.sentences[0];
      EXPECT_EQ(contentOf(settings), installed);
      // symlink_status looks at the link itself, so a link left at this path would be noticed
      // whatever its target is.
      EXPECT_FALSE(fs::exists(fs::symlink_status(programs)));
    }
  }

  // Once a readable list is back, the earlier hooks are ours again and are replaced.
  for (const auto& entry : fs::directory_iterator(home.scratch().path())) {
    if (entry.path().filename().string().starts_with("hook-programs")) fs::remove(entry.path());
  }
  putFile(programs, R"({"programs":[")" + old + R"("]})");
  EXPECT_TRUE(
      HookSwitches::apply({true, true}, dirs, moved, "/tmp/s", programs, now).sentences.empty());
  EXPECT_EQ(count(contentOf(settings), "old/nimbrel'"), 0u);
  EXPECT_EQ(count(contentOf(settings), "new/nimbrel' hook-event"), 7u);
}

TEST(HookSwitches, NoHookStartsAProgramThatCannotRun) {
  TestHome home;
  const fs::path dir = home.home() / ".claude";
  fs::create_directories(dir);
  const std::vector<CLIConfigDir> dirs{CLIConfigDir(dir, true, home.home(), std::nullopt)};
  const fs::path settings = dir / "settings.json";
  putFile(settings, "{}");
  const fs::path plain = home.scratch() / "plain";
  putFile(plain, "#!/bin/sh\n");
  const Date now{1700000000};
  // The first path exists but lacks the execute bit; the second names no file at all, and has the
  // suffix Linux adds to the /proc/self/exe link of a removed program.
  for (const std::string& cli : {plain.string(), plain.string() + " (deleted)"}) {
    const std::string sentence = "nimbrel CLI not found: " + cli + " isn't an executable file";
    EXPECT_EQ(HookSwitches::apply({true, true}, dirs, cli, "/tmp/s",
                                  home.scratch() / "programs.json", now)
                  .sentences,
              (std::vector<std::string>{sentence, sentence}));
  }
  EXPECT_EQ(contentOf(settings), "{}");
  // A refused tool must not be remembered either, or its path would later count as ours.
  EXPECT_FALSE(fs::exists(home.scratch() / "programs.json"));
}

TEST(HookSwitches, TheOwningMonitorAppliesThemAtStartAndOnChanges) {
  TestHome home;
  const fs::path dir = home.home() / ".claude";
  fs::create_directories(dir);
  const fs::path settings = dir / "settings.json";
  // The config has to be in place before the first poll, which is expected to install both kinds
  // of hook.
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
    // Moving the modification time 5 s ahead makes the edit stand out even when both versions are
    // written within one tick of the file system's clock.
    fs::last_write_time(Paths::config(),
                        fs::last_write_time(Paths::config()) + std::chrono::seconds(5));
    monitor->sync([](Monitor& m) { m.poll(); });
  };
  monitor->sync([](Monitor& m) { m.poll(); });
  // The tool is this test binary, so the seven activity hooks are counted by their command.
  const auto ours = HookSwitches::programsOf(Paths::hookPrograms(), std::nullopt);
  ASSERT_EQ(ours.size(), 1u);
  EXPECT_TRUE(PromptHookInstaller::isInstalled(settings, ours));
  EXPECT_EQ(count(contentOf(settings), "' hook-event\""), 7u);

  // The activityHooks key is now absent, not false, so the seven activity hooks stay while the
  // prompt hook goes.
  pollAfterEditing(R"({"answerTerminalPrompts":false})");
  EXPECT_FALSE(PromptHookInstaller::isInstalled(settings, ours));
  EXPECT_EQ(count(contentOf(settings), "' hook-event\""), 7u);

  // With the hooks wiped by hand and neither switch in the new config, the poll must not put them
  // back.
  putFile(settings, "{}");
  pollAfterEditing(R"({"pollSeconds":20})");
  EXPECT_EQ(contentOf(settings), "{}");
}

}  // namespace
}  // namespace nimbrel::hook_switches_test
