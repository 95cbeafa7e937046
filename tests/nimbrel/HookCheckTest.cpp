/*
 * Writes settings files into a scratch folder and checks what HookCheck reports about the hooks in
 * them. One test covers the permission prompt hook, one the set of activity hooks, and one the
 * path lookup through symbolic links that a settings file may sit behind. Malformed, empty and
 * absent files must give false.
 */
#include "nimbrel/HookCheck.hpp"

#include <gtest/gtest.h>

#include "CliTestSupport.hpp"

namespace nimbrel::cli::hook_check_test {
namespace {

namespace fs = std::filesystem;
using cli_test::putFile;
using cli_test::ScratchFolder;

// Returns bare JSON members without outer braces, so callers can append or splice in more before
// wrapping them. Names are taken in array order, so 6 leaves out SessionEnd; events must stay
// within 0 to 7. The command is pasted in unescaped and must hold no double quote or backslash.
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

TEST(HookCheck, PromptHook) {
  ScratchFolder scratch;
  const fs::path settings = scratch / "settings.json";
  // A match needs both the nimbrel program and the prompt-hook argument, quoted or not, and
  // further arguments are accepted. A stray "junk" entry is skipped without hiding a later match,
  // but an object where the event's array belongs does not count.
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
    EXPECT_EQ(HookCheck::promptHookInstalled(settings), c.installed) << c.content;
  }
  // The last row left an empty file behind, so it is removed to cover a path that does not exist.
  fs::remove(settings);
  EXPECT_FALSE(HookCheck::promptHookInstalled(settings));
}

TEST(HookCheck, ActivityHooksNeedExactlyOneOfOursOnEachOfSevenEvents) {
  ScratchFolder scratch;
  const fs::path settings = scratch / "settings.json";
  // Unlike the prompt hook, a command with an extra argument such as --more is not accepted here.
  // Events outside the seven have no effect on the result.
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
    EXPECT_EQ(HookCheck::activityHooksInstalled(settings), c.installed) << c.hooks;
  }
  // One event with our hook twice.
  std::string twice = activityHooks(7);
  const std::string stop = R"("Stop":[)";
  // The opening quote in the search text keeps it from matching inside "SubagentStop". The new
  // entry ends in a comma because it lands ahead of the one already in the array.
  twice.insert(twice.find(stop) + stop.size(),
               R"({"hooks":[{"command":"'/usr/bin/nimbrel' hook-event"}]},)");
  putFile(settings, "{\"hooks\":{" + twice + "}}");
  EXPECT_FALSE(HookCheck::activityHooksInstalled(settings));
}

TEST(HookCheck, RealFileFollowsLinksAndIsReadThroughThem) {
  ScratchFolder scratch;
  fs::create_directories(scratch / "dotfiles");
  fs::create_directories(scratch / "claude");
  putFile(scratch / "dotfiles/settings.json",
          R"({"hooks":{"PermissionRequest":[{"hooks":[{"command":"nimbrel prompt-hook"}]}]}})");
  fs::create_symlink("../dotfiles/settings.json", scratch / "claude/settings.json");
  // A folder reached through a link is resolved too.
  fs::create_directory_symlink(scratch / "claude", scratch / "linked");

  // The expected path is canonical too, since the scratch folder may itself lie behind a link. The
  // link target is relative, so it has to be resolved from the claude folder that holds the link.
  const fs::path real = fs::weakly_canonical(scratch / "dotfiles/settings.json");
  EXPECT_EQ(HookCheck::realFile(scratch / "claude/settings.json"), real);
  EXPECT_EQ(HookCheck::realFile(scratch / "linked/./settings.json"), real);
  EXPECT_TRUE(HookCheck::promptHookInstalled(scratch / "claude/settings.json"));

  const fs::path plain = fs::weakly_canonical(scratch.path()) / "dotfiles/settings.json";
  EXPECT_EQ(HookCheck::realFile(plain), plain);
  // A loop of links stops after 16 steps without failing.
  fs::create_symlink(scratch / "loop-b", scratch / "loop-a");
  // Creating a link does not require its target, so loop-a can point to loop-b before that exists.
  fs::create_symlink(scratch / "loop-a", scratch / "loop-b");
  EXPECT_FALSE(HookCheck::promptHookInstalled(scratch / "loop-a"));
}

}  // namespace
}  // namespace nimbrel::cli::hook_check_test
