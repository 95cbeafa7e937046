/*
 * Checks how the prompt and activity hooks are found in, added to and removed from a settings.json
 * that the user and other programs also edit. Both installers recognise their own hooks by program
 * path and exact command, and change the file through SettingsFile, which follows links, keeps a
 * backup and replaces the file as a whole. The tests compare the file's text, its mode and the
 * backups beside it after each step. Refused or failed edits have to leave the content as it was
 * and no backup behind.
 */
#include "NimbrelCore/Prompts/ActivityHookInstaller.hpp"
#include "NimbrelCore/Prompts/PromptHookInstaller.hpp"
#include "NimbrelCore/Prompts/SettingsFile.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "Platform/AtomicFile.hpp"

#include "Platform/FilesTestSupport.hpp"

namespace nimbrel::hook_installer_test {
namespace {

namespace fs = std::filesystem;
using files_test::putFile;
using files_test::ScratchFolder;

// Gives the first `events` members of a "hooks" object without the outer braces, so a caller can
// add more members after them. `events` may be at most 7, the length of the table, and `command`
// is pasted in unescaped, so it must already be valid inside a JSON string.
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

// The program paths whose hooks count as ours; either one is accepted.
const SettingsFile::Programs kOurs{"/opt/nimbrel", "/usr/bin/nimbrel"};

TEST(HookInstallers, PromptHookInstalledOnlyWithExactlyTheCommandAnInstallWrites) {
  ScratchFolder scratch;
  const fs::path settings = scratch / "settings.json";
  const auto file = [](const std::string& commands) {
    return R"({"hooks":{"PermissionRequest":[{"hooks":[)" + commands + "]}]}}";
  };
  // The command goes into the JSON unescaped. That is why the case with an apostrophe has four
  // backslashes in its C++ literal: they become two in the JSON and one in the shell command
  // '/tmp/o'\''s'.
  const auto hook = [](const std::string& command) {
    return R"({"type":"command","command":")" + command + R"("})";
  };
  // A hook is ours only if its whole command fits: a quoted program path from kOurs, then
  // prompt-hook, a quoted socket and the wait of 14400. An added "; date" or an unquoted path
  // makes it another tool's. An entry of the wrong type, such as "junk", is passed over and the
  // search goes on.
  const struct {
    std::string content;
    bool installed;
  } cases[] = {
      {file(hook("'/opt/nimbrel' prompt-hook --socket '/tmp/x.sock' --wait 14400")), true},
      {file(hook("'/usr/bin/nimbrel' prompt-hook --socket '/tmp/o'\\\\''s' --wait 14400")), true},
      {R"({"hooks":{"PermissionRequest":[{"hooks":[{"command":"other-tool"}]},"junk",{"hooks":[{"command":"'/opt/nimbrel' prompt-hook --socket '/s' --wait 14400"}]}]}})",
       true},
      // Other tools' hooks, even where they name a program called nimbrel.
      {file(hook("/opt/nimbrel prompt-hook --socket '/tmp/x.sock' --wait 14400")), false},
      {file(hook("'/opt/nimbrel-audit' prompt-hook --socket '/tmp/x.sock' --wait 14400")), false},
      {file(hook("'/opt/nimbrel' prompt-hook --socket '/tmp/x.sock' --wait 14400; date")), false},
      {file(hook("'/opt/nimbrel' prompt-hook --socket /tmp/x.sock --wait 14400")), false},
      {file(hook("'/opt/nimbrel' prompt-hook")), false},
      {file(hook("other-tool prompt-hook")), false},
      {R"({"hooks":{"PermissionRequest":{"hooks":[{"command":"nimbrel prompt-hook"}]}}})", false},
      {R"({"hooks":[]})", false},
      {R"([])", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& c : cases) {
    putFile(settings, c.content);
    EXPECT_EQ(PromptHookInstaller::isInstalled(settings, kOurs), c.installed) << c.content;
  }
  fs::remove(settings);
  // A missing file counts as not installed, not as an error.
  EXPECT_FALSE(PromptHookInstaller::isInstalled(settings, kOurs));
}

TEST(HookInstallers, ActivityHooksNeedExactlyOneOfOursOnEachOfSevenEvents) {
  ScratchFolder scratch;
  const fs::path settings = scratch / "settings.json";
  // Six of the seven events aren't enough, and neither is a command with something added or with
  // its quotes left out. A further event in the file changes nothing.
  const struct {
    std::string hooks;
    bool installed;
  } cases[] = {
      {activityHooks(7), true},
      {activityHooks(6), false},
      {activityHooks(7, "nimbrel hook-event --more"), false},
      {activityHooks(7, "'/usr/bin/nimbrel' hook-event --more"), false},
      {activityHooks(7, "/usr/bin/nimbrel hook-event"), false},
      {activityHooks(7, "'/opt/audit/nimbrel-log' hook-event"), false},
      {activityHooks(7) + R"(,"PermissionRequest":[])", true},
  };
  for (const auto& c : cases) {
    putFile(settings, "{\"hooks\":{" + c.hooks + "}}");
    EXPECT_EQ(ActivityHookInstaller::isInstalled(settings, kOurs), c.installed) << c.hooks;
  }
  // One event with our hook twice.
  std::string twice = activityHooks(7);
  // Both quotes are part of the search text, so it finds neither "SubagentStop" nor "StopFailure".
  const std::string stop = R"("Stop":[)";
  // Goes in right after the opening bracket and ends in a comma, because the entry already there
  // follows it.
  twice.insert(twice.find(stop) + stop.size(),
               R"({"hooks":[{"command":"'/usr/bin/nimbrel' hook-event"}]},)");
  putFile(settings, "{\"hooks\":{" + twice + "}}");
  EXPECT_FALSE(ActivityHookInstaller::isInstalled(settings, kOurs));
}

TEST(HookInstallers, RealFileFollowsLinksAndIsReadThroughThem) {
  ScratchFolder scratch;
  fs::create_directories(scratch / "dotfiles");
  fs::create_directories(scratch / "claude");
  putFile(
      scratch / "dotfiles/settings.json",
      R"({"hooks":{"PermissionRequest":[{"hooks":[{"command":"'/opt/nimbrel' prompt-hook --socket '/s' --wait 14400"}]}]}})");
  fs::create_symlink("../dotfiles/settings.json", scratch / "claude/settings.json");
  // A folder reached through a link is resolved too.
  fs::create_directory_symlink(scratch / "claude", scratch / "linked");

  // The scratch folder may itself be reached through a link, so the expected path is resolved too.
  const fs::path real = fs::weakly_canonical(scratch / "dotfiles/settings.json");
  // The link's target is relative and has to be taken from the link's own folder, not from the
  // current one.
  EXPECT_EQ(SettingsFile::realFile(scratch / "claude/settings.json"), real);
  EXPECT_EQ(SettingsFile::realFile(scratch / "linked/./settings.json"), real);
  EXPECT_TRUE(PromptHookInstaller::isInstalled(scratch / "claude/settings.json", kOurs));

  const fs::path plain = fs::weakly_canonical(scratch.path()) / "dotfiles/settings.json";
  // A path without any links comes back unchanged.
  EXPECT_EQ(SettingsFile::realFile(plain), plain);
  // A loop of links stops after 16 steps without failing.
  fs::create_symlink(scratch / "loop-b", scratch / "loop-a");
  // The two links point at each other, so following them never reaches a file.
  fs::create_symlink(scratch / "loop-a", scratch / "loop-b");
  EXPECT_FALSE(PromptHookInstaller::isInstalled(scratch / "loop-a", kOurs));
}

// A fixed time, from which the tests can work out the names of backups.
const Date kNow{1700000000};

// A program file that may be run; its path.
std::string executable(const fs::path& path) {
  fs::create_directories(path.parent_path());
  putFile(path, "#!/bin/sh\n");
  ::chmod(path.c_str(), 0755);
  return path.string();
}

// Picks out backups by the ".nimbrel-" in their names, in the order in which namesIn lists them.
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
  // The "*" entry holds a hook of ours next to another tool's, so an install has to take out one
  // hook and keep the entry. The Bash hook names our program but has no socket or wait.
  const std::string before =
      R"({"model":"x/y","hooks":{"PermissionRequest":[{"matcher":"*","hooks":[{"type":"command","command":"'/old/nimbrel' prompt-hook --socket '/tmp/o' --wait 14400"},{"type":"command","command":"other"}]},{"matcher":"Bash","hooks":[{"command":"'/old/nimbrel' prompt-hook"}]}]}})";
  // Holds the old program as well as the new one, so that the old hook is recognised and replaced.
  const SettingsFile::Programs programs{"/old/nimbrel", "/usr/bin/o'neil/nimbrel"};
  putFile(settings, before);
  ::chmod(settings.c_str(), 0640);
  // The apostrophe in the path tests the shell quoting: the quoted text is closed, an escaped
  // apostrophe follows and a new quoted text begins.
  const std::string command =
      PromptHookInstaller::command("/usr/bin/o'neil/nimbrel", "/tmp/x.sock");
  EXPECT_EQ(command,
            R"('/usr/bin/o'\''neil/nimbrel' prompt-hook --socket '/tmp/x.sock' --wait 14400)");
  ASSERT_TRUE(PromptHookInstaller::install(settings, command, programs, kNow));
  // Ours is replaced; the Bash entry isn't what an install writes, so it stays.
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
            "command" : "'/old/nimbrel' prompt-hook"
          }
        ],
        "matcher" : "Bash"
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
  // The file is replaced by a new one, so its mode has to be carried over; the backup gets the
  // same mode.
  EXPECT_EQ(files_test::permissionsOf(settings) & 0777, 0640u);
  const auto backups = backupsIn(scratch.path());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(files_test::contentOf(scratch / backups[0]), before);
  EXPECT_EQ(files_test::permissionsOf(scratch / backups[0]) & 0777, 0640u);
  EXPECT_EQ(backups[0], SettingsFile::backupPath(settings, kNow).filename().string());
  EXPECT_TRUE(PromptHookInstaller::isCurrent(settings, command, programs));
  // The command has to be equal to the last character: one trailing space means that the hook is
  // out of date.
  EXPECT_FALSE(PromptHookInstaller::isCurrent(settings, command + " ", programs));

  // Installing again when current gives the same text: nothing is written, no backup made.
  const std::string installed = files_test::contentOf(settings);
  // Runs with a later time, so a backup made by mistake would get a new name and raise the count
  // below.
  ASSERT_TRUE(PromptHookInstaller::install(settings, command, programs, Date{kNow.seconds + 60}));
  EXPECT_EQ(files_test::contentOf(settings), installed);
  EXPECT_EQ(backupsIn(scratch.path()).size(), 1u);

  // Removal also drops the "*" entry that held nothing but our hook, while the one with "other"
  // stays.
  ASSERT_TRUE(PromptHookInstaller::remove(settings, programs, kNow));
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
            "command" : "'/old/nimbrel' prompt-hook"
          }
        ],
        "matcher" : "Bash"
      }
    ]
  },
  "model" : "x/y"
}
)");
}

// An object holding one list of `count` nulls.
std::string nulls(std::size_t count) {
  std::string list;
  list.reserve(5 * count);
  for (std::size_t n = 0; n < count; ++n) list += n == 0 ? "null" : ",null";
  return "{\"a\":[" + list + "]}";
}

TEST(HookInstallers, MalformedFilesAreNeverWritten) {
  ScratchFolder scratch;
  const fs::path settings = scratch / "settings.json";
  // Pairs a file's content with the end of the message expected for it. Some are valid JSON that
  // is refused because writing it back would change it.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"[1]", "it isn't a JSON object"},
      {R"({"hooks":[]})", "\"hooks\" isn't an object"},
      {R"({"hooks":{"PermissionRequest":{}}})", "\"hooks.PermissionRequest\" isn't a list"},
      // Valid JSON that a rewrite couldn't give back as written.
      {R"({"model":"a","model":"b"})",
       "it holds the key \"model\" twice in one object, which a rewrite couldn't keep as "
       "written"},
      {"\xEF\xBB\xBF{}", "it holds a byte-order mark, which a rewrite couldn't keep as written"},
      {R"({"model":"\ud800"})",
       "it holds an escaped lone surrogate, which a rewrite couldn't keep as written"},
      // Past the reader's bounds.
      {"{\"a\":" + std::string(600, '[') + std::string(600, ']') + "}",
       "it is JSON nested more than 512 levels deep"},
  };
  for (const auto& [content, reason] : cases) {
    // Shortens the trace, as one of the cases is more than a thousand brackets long.
    SCOPED_TRACE(content.substr(0, 80));
    putFile(settings, content);
    const Status done = PromptHookInstaller::install(settings, "nimbrel prompt-hook", kOurs, kNow);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message,
              "settings.json couldn't be read, so it wasn't changed: " + reason);
    // Removing from such a file succeeds and leaves it as it is, whereas installing into it
    // reports the reason.
    EXPECT_TRUE(PromptHookInstaller::remove(settings, kOurs, kNow));
    EXPECT_EQ(files_test::contentOf(settings), content);
  }
  // Past the value bound, read once only: each read of it takes seconds in a debug build.
  const std::string many = nulls(json::maxValueCount);
  // The nulls alone equal the bound; the list and the object around them take the file past it.
  putFile(settings, many);
  const Status tooMany = PromptHookInstaller::install(settings, "nimbrel prompt-hook", kOurs, kNow);
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().message,
            "settings.json couldn't be read, so it wasn't changed: it is JSON holding more than "
            "2097152 values");
  EXPECT_EQ(files_test::contentOf(settings), many);
  // The activity installer names the event whose value has the wrong type.
  putFile(settings, R"({"hooks":{"Stop":{}}})");
  const Status activity =
      ActivityHookInstaller::install(settings, "nimbrel hook-event", kOurs, kNow);
  ASSERT_FALSE(activity);
  EXPECT_EQ(activity.error().message,
            "settings.json couldn't be read, so it wasn't changed: \"hooks.Stop\" isn't a list");
  EXPECT_TRUE(backupsIn(scratch.path()).empty());
}

TEST(HookInstallers, ActivityHooksWriteOnlyWhenNeededAndRewriteALinksTarget) {
  ScratchFolder scratch;
  fs::create_directories(scratch / "dotfiles");
  fs::create_directories(scratch / "claude");
  // A prompt hook is already present, so the test can show that the activity installer leaves it
  // in place.
  putFile(
      scratch / "dotfiles/settings.json",
      R"({"hooks":{"PermissionRequest":[{"hooks":[{"command":"'/opt/nimbrel' prompt-hook --socket '/s' --wait 14400"}]}]}})");
  fs::create_symlink("../dotfiles/settings.json", scratch / "claude/settings.json");
  const fs::path settings = scratch / "claude/settings.json";
  const std::string command = ActivityHookInstaller::command("/usr/bin/nimbrel");
  EXPECT_EQ(command, "'/usr/bin/nimbrel' hook-event");

  ASSERT_TRUE(ActivityHookInstaller::install(settings, command, kOurs, kNow));
  // Replacing the path by its name would turn the link into a plain file, so the rewrite has to go
  // to the link's target.
  EXPECT_TRUE(fs::is_symlink(settings));
  EXPECT_TRUE(ActivityHookInstaller::isInstalled(settings, kOurs, command));
  EXPECT_TRUE(PromptHookInstaller::isInstalled(settings, kOurs));
  // The backup lies beside the real file, not beside the link.
  EXPECT_EQ(backupsIn(scratch / "dotfiles").size(), 1u);
  // Cleared away so that the next check sees only what the second install does.
  fs::remove(scratch / "dotfiles" / backupsIn(scratch / "dotfiles")[0]);

  ASSERT_TRUE(ActivityHookInstaller::install(settings, command, kOurs, Date{kNow.seconds + 5}));
  EXPECT_TRUE(backupsIn(scratch / "dotfiles").empty());

  ASSERT_TRUE(ActivityHookInstaller::remove(settings, kOurs, kNow));
  EXPECT_FALSE(ActivityHookInstaller::isInstalled(settings, kOurs));
  // The lists of the seven events are gone altogether instead of being left empty, and the prompt
  // hook is unchanged.
  EXPECT_EQ(files_test::contentOf(scratch / "dotfiles/settings.json"), R"({
  "hooks" : {
    "PermissionRequest" : [
      {
        "hooks" : [
          {
            "command" : "'/opt/nimbrel' prompt-hook --socket '/s' --wait 14400"
          }
        ]
      }
    ]
  }
}
)");
}

TEST(HookInstallers, TwoRewritesInOneSecondKeepEveryVersionTheFirstBackupTheOriginal) {
  ScratchFolder scratch;
  const fs::path settings = scratch / "settings.json";
  const std::string original = "{ \"model\" : \"m\" }";
  putFile(settings, original);
  const std::string tool = executable(scratch / "bin/tool");
  // Two installers edit the file with the same time, so both backups would get the same name; the
  // second has to step aside for the first.
  ASSERT_TRUE(PromptHookInstaller::install(settings, PromptHookInstaller::command(tool, "/s"),
                                           {tool}, kNow));
  ASSERT_TRUE(
      ActivityHookInstaller::install(settings, ActivityHookInstaller::command(tool), {tool}, kNow));
  const fs::path first = SettingsFile::backupPath(settings, kNow);
  fs::path second = first;
  // Puts "-2" before the ending: a name x.bak becomes x-2.bak.
  second.replace_filename(first.stem().string() + "-2.bak");
  // The second backup is listed first because "-" sorts before ".".
  EXPECT_EQ(backupsIn(scratch.path()),
            (std::vector<std::string>{second.filename().string(), first.filename().string()}));
  EXPECT_EQ(files_test::contentOf(first), original);
  // The second backup holds the state between the two edits, with the prompt hook already in it.
  EXPECT_NE(files_test::contentOf(second).find("prompt-hook"), std::string::npos);
}

TEST(HookInstallers, EveryValueOutsideOursComesBackAsWritten) {
  ScratchFolder scratch;
  const fs::path settings = scratch / "settings.json";
  // Holds values that an ordinary parse and write would change: an integer too large for 64 bits,
  // negative zeros, trailing zeros, an exponent, bytes that aren't UTF-8 and escaped characters.
  const std::string original =
      "{\"big\": 123456789012345678901234567890, \"zero\": -0.0, \"minus\": -0, \"ratio\": 1.50,"
      " \"power\": 1E+3, \"raw\": \"\xff\xfe bytes\", \"\xc3\x28key\": \"caf\\u00e9 \\/ "
      "\\ud83d\\ude00\","
      " \"nested\": {\"deep\": [1, {\"x\": 2.0e-1}]},"
      " \"hooks\": {\"Stop\": [{\"hooks\": [{\"type\": \"command\", \"command\": \"other\","
      " \"timeout\": 5.0}]}]}}";
  putFile(settings, original);
  const std::string tool = executable(scratch / "bin/tool");
  ASSERT_TRUE(
      ActivityHookInstaller::install(settings, ActivityHookInstaller::command(tool), {tool}, kNow));
  const std::string installed = files_test::contentOf(settings);
  // The comma in "-0," is needed, as "-0" alone would also be found in "-0.0".
  for (const std::string text : {"123456789012345678901234567890", "-0.0", "-0,", "1.50", "1E+3",
                                 "\"\xff\xfe bytes\"", "\"\xc3\x28key\"", "2.0e-1", "5.0"}) {
    EXPECT_NE(installed.find(text), std::string::npos) << text << " in " << installed;
  }
  ASSERT_TRUE(ActivityHookInstaller::remove(settings, {tool}, kNow));
  auto before = json::parseExact(original);
  auto after = json::parseExact(files_test::contentOf(settings));
  ASSERT_TRUE(before && after);
  EXPECT_EQ(*after, *before);
  // Compared as text, because -0.0 and 0 are equal as numbers.
  EXPECT_EQ(json::numberTextOf((*after)["zero"]), "-0.0");
}

TEST(HookInstallers, AnEditWhoseResultTheReaderCouldNotReadBackIsRefused) {
  ScratchFolder scratch;
  const fs::path settings = scratch / "settings.json";
  // Just under the reader's 16 MiB: readable as it stands, not once our hooks are in it.
  const std::string original = "{\"notes\":\"" + std::string(16 * 1024 * 1024 - 64, 'n') + "\"}";
  // The key, quotes and braces add 12 bytes to the 16 MiB less 64, which leaves 52 bytes of room,
  // fewer than the seven hook entries need.
  putFile(settings, original);
  // Shows that the file can be read as it stands, so the refusal below comes from its growth.
  ASSERT_TRUE(SettingsFile::load(settings));
  const std::string tool = executable(scratch / "bin/tool");
  const Status done =
      ActivityHookInstaller::install(settings, ActivityHookInstaller::command(tool), {tool}, kNow);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message,
            "settings.json would grow past the 16 MiB nimbrel can read back, so it wasn't changed");
  EXPECT_EQ(files_test::contentOf(settings), original);
  EXPECT_TRUE(backupsIn(scratch.path()).empty());
}

TEST(HookInstallers, AFileWeMayNotWriteIsLeftAlone) {
  ScratchFolder scratch;
  const fs::path settings = scratch / "settings.json";
  const std::string tool = executable(scratch / "bin/tool");
  // A failed ASSERT inside a lambda leaves only the lambda, so the code after a call still runs;
  // the immutable flag below is cleared in that case too.
  const auto tryInstall = [&](const std::string& reason) {
    const Status done = ActivityHookInstaller::install(
        settings, ActivityHookInstaller::command(tool), {tool}, kNow);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message,
              "settings.json may not be written, so it wasn't changed: " + reason);
    EXPECT_EQ(files_test::contentOf(settings), R"({"model":"m"})");
    EXPECT_TRUE(backupsIn(scratch.path()).empty());
  };
  putFile(settings, R"({"model":"m"})");
  ::chmod(settings.c_str(), 0444);
  // Replacing a file by a rename needs write permission on its folder only, so the file's own mode
  // has to be looked at for this refusal.
  tryInstall("nimbrel has no write permission for it");
  EXPECT_EQ(files_test::permissionsOf(settings) & 0777, 0444u);

  // Making a file immutable takes privileges and a file system that has the flag.
  ::chmod(settings.c_str(), 0644);
  const int fd = ::open(settings.c_str(), O_RDONLY);
  int flags = 0;
  // Where the file system has no such flags, or the process may not set this one, the rest is left
  // out and the test still passes.
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
    flags |= FS_IMMUTABLE_FL;
    if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0) {
      tryInstall("it is immutable");
      // The flag has to go before the scratch folder is cleaned up, since an immutable file can't
      // be deleted, not even by root.
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
  }
  ::close(fd);
}

// A settings.json that is a mount point can't be replaced: every edit fails, and none leaves the
// backup it made behind, however often the hooks are switched on.
TEST(HookInstallers, AnEditThatDoesNotLandKeepsNoBackup) {
  ScratchFolder scratch;
  const fs::path settings = scratch / "settings.json";
  const std::string tool = executable(scratch / "bin/tool");
  putFile(settings, R"({"model":"m"})");
  // The edits run in a child process, so their messages come back to the test through this file.
  const fs::path outcome = scratch / "outcome";
  const int code = files_test::exitCodeOfChild([&] {
    // The child needs a mount namespace of its own before it mounts, or the bind mount would show
    // up outside it. Binding the file onto itself makes it a mount point with the same content.
    if (!files_test::ownMountNamespace() ||
        ::mount(settings.c_str(), settings.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      // A code set aside for "can't be tested here", which the parent turns into a skipped test.
      return 77;
    }
    std::ofstream out(outcome);
    // The second round repeats both installs with the same time, as when the hooks are switched on
    // again after a failure.
    for (int start = 0; start < 2; ++start) {
      const Status activity = ActivityHookInstaller::install(
          settings, ActivityHookInstaller::command(tool), {tool}, kNow);
      const Status prompt = PromptHookInstaller::install(
          settings, PromptHookInstaller::command(tool, "/tmp/x.sock"), {tool}, kNow);
      out << (activity ? "landed" : activity.error().message) << "\n"
          << (prompt ? "landed" : prompt.error().message) << "\n";
    }
    return 0;
  });
  if (code == 77) GTEST_SKIP() << "no mount namespace to bind-mount settings.json in";
  ASSERT_EQ(code, 0);
  const std::string failures = files_test::contentOf(outcome);
  EXPECT_EQ(failures.find("landed"), std::string::npos) << failures;
  // A rename onto a mount point fails with EBUSY, so this shows that the edits got as far as
  // replacing the file.
  EXPECT_NE(failures.find(std::strerror(EBUSY)), std::string::npos) << failures;
  EXPECT_EQ(files_test::contentOf(settings), R"({"model":"m"})");
  EXPECT_TRUE(backupsIn(scratch.path()).empty());
  // The full listing also rules out a temporary file left over from the failed renames.
  EXPECT_EQ(files_test::namesIn(scratch.path()),
            (std::vector<std::string>{"bin", "outcome", "settings.json"}));
}

TEST(SettingsFile, AnotherWritersUpdatesSurviveThirtyEdits) {
  ScratchFolder scratch;
  const fs::path settings = scratch / "settings.json";
  putFile(settings, R"({"counter":0})");
  // Another program's read-modify-write of its own key.
  int written = 0;
  // Returns nothing because the ASSERT macros can be used only in a function returning void. It
  // replaces the file as a whole, as an edit does, so an edit has to notice the new file before
  // its own rename.
  const auto otherWriter = [&] {
    auto root = json::parse(files_test::contentOf(settings));
    ASSERT_TRUE(root);
    (*root)["counter"] = (*root)["counter"].get<int>() + 1;
    ASSERT_TRUE(writeFileAtomically(settings, *json::write(*root, json::Style::outside())));
    ++written;
  };
  for (int apply = 0; apply < 30; ++apply) {
    SCOPED_TRACE(apply);
    int tries = 0;
    // The other program writes while the edit is between its read and its rename: on its
    // first tries, and on every try of one edit, which then gives up.
    const bool always = apply == 20;
    // Each edit gets its own second and so a backup name of its own.
    const Status done = SettingsFile::edit(
        settings,
        [&](json::Node& root) -> Expected<bool> {
          // Each try runs this function again on a fresh read. With apply at 5 the other program
          // writes during the first two tries, as 5 % 3 is 2, and the third try lands.
          if (always || tries++ < apply % 3) otherWriter();
          root["ours"] = apply;
          return true;
        },
        Date{kNow.seconds + apply});
    if (always) {
      ASSERT_FALSE(done);
      // The caller can tell this failure, caused by another writer, from the rest by its message.
      EXPECT_TRUE(SettingsFile::changedMeanwhile(done.error().message));
    } else {
      EXPECT_TRUE(done);
    }
  }
  auto root = json::parse(files_test::contentOf(settings));
  ASSERT_TRUE(root);
  // Equal counts mean that no edit of ours overwrote a counter it hadn't read.
  EXPECT_EQ((*root)["counter"], written);
  EXPECT_EQ((*root)["ours"], 29);
  // One backup per edit that wrote, none for the tries given up, and no temporary file left.
  EXPECT_EQ(backupsIn(scratch.path()).size(), 29u);
  // The 29 backups and settings.json itself.
  EXPECT_EQ(files_test::namesIn(scratch.path()).size(), 30u);
}

TEST(HookInstallers, SyncHandlesEachRealFileOnce) {
  ScratchFolder scratch;
  fs::create_directories(scratch / "a");
  fs::create_directories(scratch / "b");
  putFile(scratch / "a/settings.json", "{}");
  fs::create_symlink(scratch / "a/settings.json", scratch / "b/settings.json");
  // The two folders lead to one file, as the settings.json in "b" is a link to the one in "a".
  const std::vector<CLIConfigDir> dirs{
      CLIConfigDir(scratch / "a", true, scratch.path(), std::nullopt),
      CLIConfigDir(scratch / "b", false, scratch.path(), std::nullopt)};
  // Switching on without a program path gives a single message for the whole call, not one for
  // each folder.
  EXPECT_EQ(ActivityHookInstaller::sync(true, std::nullopt, {}, dirs, kNow),
            std::vector<std::string>{"nimbrel CLI not found"});
  const std::string tool = executable(scratch / "bin/tool");
  EXPECT_TRUE(ActivityHookInstaller::sync(true, tool, {tool}, dirs, kNow).empty());
  EXPECT_EQ(backupsIn(scratch / "a").size(), 1u);
  EXPECT_TRUE(ActivityHookInstaller::isInstalled(scratch / "b/settings.json", {tool}));
  putFile(scratch / "a/settings.json", "[]");
  // Switching off needs no program path. A file that can't be read is reported here, once for the
  // two folders that share it.
  const auto failures = ActivityHookInstaller::sync(false, std::nullopt, {tool}, dirs, kNow);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find(": settings.json couldn't be read"), std::string::npos);
}

}  // namespace
}  // namespace nimbrel::hook_installer_test
