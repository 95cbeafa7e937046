/*
 * Runs DesktopNotifier against a shell script named notify-send in a scratch folder, which stands
 * in for the real program and logs its arguments. Each argument lands in the log in square
 * brackets and a closing newline marks the end, so the tests poll for that newline before
 * comparing. The notifier takes its search path as a constructor argument, which lets a test
 * decide whether the program can be found.
 */
#include "nimbrel/Notifier.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "Platform/FilesTestSupport.hpp"
#include "Platform/WaitSupport.hpp"

namespace nimbrel::cli::notifier_test {
namespace {

namespace fs = std::filesystem;
using files_test::contentOf;
using files_test::putFile;
using files_test::ScratchFolder;

// The state letter follows the program name, which is in parentheses and may itself contain ')',
// so the search runs from the end: in "12 (a) b) Z 1" the last ')' plus two characters lands on
// "Z". An empty read counts as gone.
bool isZombieOrGone(pid_t pid) {
  const std::string stat = contentOf("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  const auto close = stat.rfind(')');
  return close != std::string::npos && stat.substr(close + 2, 1) == "Z";
}

TEST(Notifier, PassesTitleAndBodyAsArgumentsAndReapsTheProgram) {
  ScratchFolder bin;
  const fs::path log = bin / "log";
  putFile(bin / "notify-send", "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done >> " +
                                   log.string() + "\necho >> " + log.string() + "\n");
  ::chmod((bin / "notify-send").c_str(), 0755);

  DesktopNotifier notifier("/nowhere:" + bin.path().string());
  notifier.notify("Moved \u201cA \"b\" \\\u201d", "$(touch x); -n");
  ASSERT_TRUE(wait_test::eventually([&] { return contentOf(log).ends_with("\n"); }));
  EXPECT_EQ(contentOf(log), "[--][Moved \u201cA \"b\" \\\u201d][$(touch x); -n]\n");

  const auto children = notifier.running();
  ASSERT_EQ(children.size(), 1u);
  ASSERT_TRUE(wait_test::eventually([&] { return isZombieOrGone(children[0]); }));
  notifier.reap();
  EXPECT_TRUE(notifier.running().empty());
  // A zombie keeps its /proc entry until its parent waits for it, so a missing entry shows that
  // reap() collected the child.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(children[0])));
}

// Chat titles reach the notification as text: no control characters, and no markup in the
// body, which notification servers read as markup.
TEST(Notifier, ControlCharactersAreRemovedAndTheBodysMarkupEscaped) {
  ScratchFolder bin;
  const fs::path log = bin / "log";
  putFile(bin / "notify-send", "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done >> " +
                                   log.string() + "\necho >> " + log.string() + "\n");
  ::chmod((bin / "notify-send").c_str(), 0755);
  DesktopNotifier notifier(bin.path().string());
  notifier.notify("Ti\x1b[31mtle\x07 <i>", "a <b>&amp;</b>\r\n\x01 \"q\"");
  ASSERT_TRUE(wait_test::eventually([&] { return contentOf(log).ends_with("\n"); }));
  // Only the escape byte goes, so "[31m" stays as plain text. The body's "&amp;" becomes
  // "&amp;amp;" because its ampersand is escaped too, while the title keeps "<i>" as it is.
  EXPECT_EQ(contentOf(log), "[--][Ti[31mtle <i>][a &lt;b&gt;&amp;amp;&lt;/b&gt;  \"q\"]\n");
}

TEST(Notifier, WithoutTheProgramNothingHappens) {
  ScratchFolder empty;
  DesktopNotifier notifier(empty.path().string() + ":relative/bin");
  notifier.notify("title", "body");
  EXPECT_TRUE(notifier.running().empty());
}

}  // namespace
}  // namespace nimbrel::cli::notifier_test
