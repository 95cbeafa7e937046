#include <sys/stat.h>

#include <gtest/gtest.h>

#include "NimbrelCore/TerminalSessions/CommandRunsTestSupport.hpp"

namespace nimbrel::command_run_launch_test {
namespace {

using namespace command_runs_test;
namespace CR = CommandRuns;

TEST(CommandRunWrapper, CommandRunScriptText) {
  const CR::Run run{"cmd-abc", "echo hi", "/w", Date{1}, true};
  const std::string expected = R"(#!/bin/sh
# Nimbrel: a terminal session opened from the iPhone. It shows in the chat list until the shell exits.
base='/tmp/x y/it'\''s/cmd-abc'
printf '%s\n' "$(tty) $$" > "$base.tty"
printf '%s\n' '$ echo hi'
NIMBREL_LOGIN_SHELL="${SHELL:-/bin/sh}" SHELL=/bin/sh /usr/bin/script -q -f -e -c 'printf '\''%s\n'\'' "$(tty) $$" > '\''/tmp/x y/it'\''\'\'''\''s/cmd-abc.shell'\''
echo hi
SHELL="$NIMBREL_LOGIN_SHELL"; export SHELL; unset NIMBREL_LOGIN_SHELL; exec "$SHELL" -l' "$base.log"
s=$?
printf '%s\n' "$s" > "$base.exit.new" && mv -f "$base.exit.new" "$base.exit"
)";
  EXPECT_EQ(CR::wrapper(run, "/tmp/x y/it's"), expected);
}

TEST(CommandRunWrapper, ShellSessionScriptText) {
  const CR::Run run{"cmd-abc", "", "", Date{1}, true};
  const std::string expected = R"(#!/bin/sh
# Nimbrel: a terminal session opened from the iPhone. It shows in the chat list until the shell exits.
base='/c/cmd-abc'
printf '%s\n' "$(tty) $$" > "$base.tty"

NIMBREL_LOGIN_SHELL="${SHELL:-/bin/sh}" SHELL=/bin/sh /usr/bin/script -q -f -e -c 'printf '\''%s\n'\'' "$(tty) $$" > '\''/c/cmd-abc.shell'\''
SHELL="$NIMBREL_LOGIN_SHELL"; export SHELL; unset NIMBREL_LOGIN_SHELL; exec "$SHELL" -l' "$base.log"
s=$?
printf '%s\n' "$s" > "$base.exit.new" && mv -f "$base.exit.new" "$base.exit"
)";
  EXPECT_EQ(CR::wrapper(run, "/c"), expected);
  EXPECT_EQ(CR::launchLine(run, "/c"), "/bin/sh '/c/cmd-abc.sh'");
  const CR::Run inFolder{"cmd-abc", "", "/work/my project/it's", Date{1}, true};
  EXPECT_EQ(CR::launchLine(inFolder, "/c"),
            "cd '/work/my project/it'\\''s' && /bin/sh '/c/cmd-abc.sh'");
}

TEST(CommandRunPrepare, WritesTheRecordAndTheScriptPrivately) {
  ScratchFolder folder;
  const auto dir = folder.path() / "support" / "commands";
  putFile(folder.path() / "keep.txt", "x");
  auto prepared = CR::prepare("  make\nmake install \n", "/w/it's", dir, Date{1700000000.5});
  ASSERT_TRUE(prepared) << prepared.error().message;
  const CR::Run& run = prepared->run;
  EXPECT_EQ(run.id.size(), 16u);
  EXPECT_TRUE(CR::isId(run.id));
  EXPECT_EQ(run.id.find_first_not_of("cmd-0123456789abcdef"), std::string::npos) << run.id;
  EXPECT_EQ(run.command, "make\nmake install");
  EXPECT_EQ(core_test::permissionsOf(dir), 0700u);
  EXPECT_EQ(core_test::permissionsOf(dir / (run.id + ".sh")), 0700u);
  EXPECT_EQ(core_test::contentOf(dir / (run.id + ".json")),
            R"({"command":"make\nmake install","cwd":"\/w\/it's","id":")" + run.id +
                R"(","shell":true,"startedAt":1700000000.5})");
  EXPECT_EQ(core_test::contentOf(dir / (run.id + ".sh")), CR::wrapper(run, dir));
  EXPECT_EQ(prepared->line, "cd '/w/it'\\''s' && /bin/sh '" + (dir / run.id).string() + ".sh'");
  auto state = CR::state(run.id, dir, Date{1700000001});
  ASSERT_TRUE(state);
  EXPECT_EQ(state->run, run);
  EXPECT_TRUE(state->isRunning);

  // A file in the way of the folder is the caller's error.
  putFile(folder.path() / "blocked", "x");
  EXPECT_FALSE(CR::prepare("ls", "", folder.path() / "blocked" / "commands", Date{1}));
}

}  // namespace
}  // namespace nimbrel::command_run_launch_test
