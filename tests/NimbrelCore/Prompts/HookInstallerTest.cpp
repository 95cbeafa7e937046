#include "NimbrelCore/Prompts/ActivityHookInstaller.hpp"
#include "NimbrelCore/Prompts/PromptHookInstaller.hpp"
#include "NimbrelCore/Prompts/SettingsFile.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "Platform/FilesTestSupport.hpp"

namespace nimbrel::hook_installer_test {
namespace {

namespace fs = std::filesystem;
using files_test::putFile;
using files_test::ScratchFolder;

std::string activityHooks(int events,
                          const std::string& command = "'/usr/bin/nimbrel' hook-event") {
  const char* names[] = {"UserPromptSubmit", "Stop",         "StopFailure", "SubagentStop",
                         "Notification",     "SessionStart", "SessionEnd"};
  std::string text;
  for (int i = 0; i < events; ++i) {
    if (i > 0) text += ",";
    text += "\"" + std::string(names[i]) + R"(":[{"hooks":[{"type":"command","command":")" +
            command + R"(","async":true,"timeout":5}]}])";
  }
  return text;
}

TEST(HookInstallers, PromptHookInstalled) {
  ScratchFolder scratch;
  const fs::path settings = scratch / "settings.json";
  const struct {
    std::string content;
    bool installed;
  } cases[] = {
      {R"({"hooks":{"PermissionRequest":[{"matcher":"*","hooks":[{"type":"command","command":"'/opt/nimbrel' prompt-hook --socket '/tmp/x.sock' --wait 14400"}]}]}})",
       true},
      {R"({"hooks":{"PermissionRequest":[{"hooks":[{"command":"other-tool"}]},"junk",{"hooks":[{"command":"/x/nimbrel prompt-hook"}]}]}})",
       true},
      {R"({"hooks":{"PermissionRequest":[{"hooks":[{"command":"other-tool prompt-hook"}]}]}})",
       false},
      {R"({"hooks":{"PermissionRequest":{"hooks":[{"command":"nimbrel prompt-hook"}]}}})", false},
      {R"({"hooks":[]})", false},
      {R"([])", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& c : cases) {
    putFile(settings, c.content);
    EXPECT_EQ(PromptHookInstaller::isInstalled(settings), c.installed) << c.content;
  }
  fs::remove(settings);
  EXPECT_FALSE(PromptHookInstaller::isInstalled(settings));
}

TEST(HookInstallers, ActivityHooksNeedExactlyOneOfOursOnEachOfSevenEvents) {
  ScratchFolder scratch;
  const fs::path settings = scratch / "settings.json";
  const struct {
    std::string hooks;
    bool installed;
  } cases[] = {
      {activityHooks(7), true},
      {activityHooks(6), false},
      {activityHooks(7, "nimbrel hook-event --more"), false},
      {activityHooks(7) + R"(,"PermissionRequest":[])", true},
  };
  for (const auto& c : cases) {
    putFile(settings, "{\"hooks\":{" + c.hooks + "}}");
    EXPECT_EQ(ActivityHookInstaller::isInstalled(settings), c.installed) << c.hooks;
  }
  // One event with our hook twice.
  std::string twice = activityHooks(7);
  const std::string stop = R"("Stop":[)";
  twice.insert(twice.find(stop) + stop.size(),
               R"({"hooks":[{"command":"'/usr/bin/nimbrel' hook-event"}]},)");
  putFile(settings, "{\"hooks\":{" + twice + "}}");
  EXPECT_FALSE(ActivityHookInstaller::isInstalled(settings));
}

TEST(HookInstallers, RealFileFollowsLinksAndIsReadThroughThem) {
  ScratchFolder scratch;
  fs::create_directories(scratch / "dotfiles");
  fs::create_directories(scratch / "claude");
  putFile(scratch / "dotfiles/settings.json",
          R"({"hooks":{"PermissionRequest":[{"hooks":[{"command":"nimbrel prompt-hook"}]}]}})");
  fs::create_symlink("../dotfiles/settings.json", scratch / "claude/settings.json");
  // A folder reached through a link is resolved too.
  fs::create_directory_symlink(scratch / "claude", scratch / "linked");

  const fs::path real = fs::weakly_canonical(scratch / "dotfiles/settings.json");
  EXPECT_EQ(SettingsFile::realFile(scratch / "claude/settings.json"), real);
  EXPECT_EQ(SettingsFile::realFile(scratch / "linked/./settings.json"), real);
  EXPECT_TRUE(PromptHookInstaller::isInstalled(scratch / "claude/settings.json"));

  const fs::path plain = fs::weakly_canonical(scratch.path()) / "dotfiles/settings.json";
  EXPECT_EQ(SettingsFile::realFile(plain), plain);
  // A loop of links stops after 16 steps without failing.
  fs::create_symlink(scratch / "loop-b", scratch / "loop-a");
  fs::create_symlink(scratch / "loop-a", scratch / "loop-b");
  EXPECT_FALSE(PromptHookInstaller::isInstalled(scratch / "loop-a"));
}

const Date kNow{1700000000};

std::vector<std::string> backupsIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& name : files_test::namesIn(folder)) {
    if (name.find(".nimbrel-") != std::string::npos) names.push_back(name);
  }
  return names;
}

TEST(HookInstallers, PermissionHookInstallKeepsOthersAndReplacesOurs) {
  ScratchFolder scratch;
  const fs::path settings = scratch / "settings.json";
  const std::string before =
      R"({"model":"x/y","hooks":{"PermissionRequest":[{"matcher":"*","hooks":[{"type":"command","command":"'/old/nimbrel' prompt-hook --socket '/tmp/o' --wait 14400"},{"type":"command","command":"other"}]},{"matcher":"Bash","hooks":[{"command":"'/old/nimbrel' prompt-hook"}]}]}})";
  putFile(settings, before);
  ::chmod(settings.c_str(), 0640);
  const std::string command =
      PromptHookInstaller::command("/usr/bin/o'neil/nimbrel", "/tmp/x.sock");
  EXPECT_EQ(command,
            R"('/usr/bin/o'\''neil/nimbrel' prompt-hook --socket '/tmp/x.sock' --wait 14400)");
  ASSERT_TRUE(PromptHookInstaller::install(settings, command, kNow));
  EXPECT_EQ(files_test::contentOf(settings), R"({
  "hooks" : {
    "PermissionRequest" : [
      {
        "hooks" : [
          {
            "command" : "other",
            "type" : "command"
          }
        ],
        "matcher" : "*"
      },
      {
        "hooks" : [
          {
            "command" : "'/usr/bin/o'\\''neil/nimbrel' prompt-hook --socket '/tmp/x.sock' --wait 14400",
            "timeout" : 14430,
            "type" : "command"
          }
        ],
        "matcher" : "*"
      }
    ]
  },
  "model" : "x/y"
}
)");
  EXPECT_EQ(files_test::permissionsOf(settings) & 0777, 0640u);
  const auto backups = backupsIn(scratch.path());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(files_test::contentOf(scratch / backups[0]), before);
  EXPECT_EQ(files_test::permissionsOf(scratch / backups[0]) & 0777, 0640u);
  EXPECT_EQ(backups[0], SettingsFile::backupPath(settings, kNow).filename().string());
  EXPECT_TRUE(PromptHookInstaller::isCurrent(settings, command));
  EXPECT_FALSE(PromptHookInstaller::isCurrent(settings, command + " "));

  // Installing again, even when current, rewrites the file and keeps one more backup.
  const std::string installed = files_test::contentOf(settings);
  ASSERT_TRUE(PromptHookInstaller::install(settings, command, Date{kNow.seconds + 60}));
  EXPECT_EQ(files_test::contentOf(settings), installed);
  EXPECT_EQ(backupsIn(scratch.path()).size(), 2u);

  ASSERT_TRUE(PromptHookInstaller::remove(settings, kNow));
  EXPECT_EQ(files_test::contentOf(settings), R"({
  "hooks" : {
    "PermissionRequest" : [
      {
        "hooks" : [
          {
            "command" : "other",
            "type" : "command"
          }
        ],
        "matcher" : "*"
      }
    ]
  },
  "model" : "x/y"
}
)");
}

TEST(HookInstallers, MalformedFilesAreNeverWritten) {
  ScratchFolder scratch;
  const fs::path settings = scratch / "settings.json";
  const std::vector<std::pair<std::string, std::string>> cases{
      {"[1]", "it isn't a JSON object"},
      {R"({"hooks":[]})", "\"hooks\" isn't an object"},
      {R"({"hooks":{"PermissionRequest":{}}})", "\"hooks.PermissionRequest\" isn't a list"},
  };
  for (const auto& [content, reason] : cases) {
    SCOPED_TRACE(content);
    putFile(settings, content);
    const Status done = PromptHookInstaller::install(settings, "nimbrel prompt-hook", kNow);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message,
              "settings.json couldn't be read, so it wasn't changed: " + reason);
    EXPECT_TRUE(PromptHookInstaller::remove(settings, kNow));
    EXPECT_EQ(files_test::contentOf(settings), content);
  }
  putFile(settings, R"({"hooks":{"Stop":{}}})");
  const Status activity = ActivityHookInstaller::install(settings, "nimbrel hook-event", kNow);
  ASSERT_FALSE(activity);
  EXPECT_EQ(activity.error().message,
            "settings.json couldn't be read, so it wasn't changed: \"hooks.Stop\" isn't a list");
  EXPECT_TRUE(backupsIn(scratch.path()).empty());
}

TEST(HookInstallers, ActivityHooksWriteOnlyWhenNeededAndRewriteALinksTarget) {
  ScratchFolder scratch;
  fs::create_directories(scratch / "dotfiles");
  fs::create_directories(scratch / "claude");
  putFile(scratch / "dotfiles/settings.json",
          R"({"hooks":{"PermissionRequest":[{"hooks":[{"command":"nimbrel prompt-hook"}]}]}})");
  fs::create_symlink("../dotfiles/settings.json", scratch / "claude/settings.json");
  const fs::path settings = scratch / "claude/settings.json";
  const std::string command = ActivityHookInstaller::command("/usr/bin/nimbrel");
  EXPECT_EQ(command, "'/usr/bin/nimbrel' hook-event");

  ASSERT_TRUE(ActivityHookInstaller::install(settings, command, kNow));
  EXPECT_TRUE(fs::is_symlink(settings));
  EXPECT_TRUE(ActivityHookInstaller::isInstalled(settings, command));
  EXPECT_TRUE(PromptHookInstaller::isInstalled(settings));
  EXPECT_EQ(backupsIn(scratch / "dotfiles").size(), 1u);
  fs::remove(scratch / "dotfiles" / backupsIn(scratch / "dotfiles")[0]);

  ASSERT_TRUE(ActivityHookInstaller::install(settings, command, Date{kNow.seconds + 5}));
  EXPECT_TRUE(backupsIn(scratch / "dotfiles").empty());

  ASSERT_TRUE(ActivityHookInstaller::remove(settings, kNow));
  EXPECT_FALSE(ActivityHookInstaller::isInstalled(settings));
  EXPECT_EQ(files_test::contentOf(scratch / "dotfiles/settings.json"), R"({
  "hooks" : {
    "PermissionRequest" : [
      {
        "hooks" : [
          {
            "command" : "nimbrel prompt-hook"
          }
        ]
      }
    ]
  }
}
)");
}

TEST(HookInstallers, SyncHandlesEachRealFileOnce) {
  ScratchFolder scratch;
  fs::create_directories(scratch / "a");
  fs::create_directories(scratch / "b");
  putFile(scratch / "a/settings.json", "{}");
  fs::create_symlink(scratch / "a/settings.json", scratch / "b/settings.json");
  const std::vector<CLIConfigDir> dirs{
      CLIConfigDir(scratch / "a", true, scratch.path(), std::nullopt),
      CLIConfigDir(scratch / "b", false, scratch.path(), std::nullopt)};
  EXPECT_EQ(ActivityHookInstaller::sync(true, std::nullopt, dirs, kNow),
            std::vector<std::string>{"nimbrel CLI not found"});
  EXPECT_TRUE(ActivityHookInstaller::sync(true, "/usr/bin/nimbrel", dirs, kNow).empty());
  EXPECT_EQ(backupsIn(scratch / "a").size(), 1u);
  EXPECT_TRUE(ActivityHookInstaller::isInstalled(scratch / "b/settings.json"));
  putFile(scratch / "a/settings.json", "[]");
  const auto failures = ActivityHookInstaller::sync(false, std::nullopt, dirs, kNow);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find(": settings.json couldn't be read"), std::string::npos);
}

}  // namespace
}  // namespace nimbrel::hook_installer_test
