/*
 * Checks the description of what a Mac offers for new chats: its JSON form, the names of terminal
 * apps and the sign-in test for a directory. A shared constant with optional values set is
 * compared with a bare one lacking them, which shows the keys that may be left out. The reading
 * tests then cover required keys and refused values.
 */
#include "NimbrelProtocol/Models/NewChatSupport.hpp"

#include <gtest/gtest.h>

namespace nimbrel::new_chat_support_test {
namespace {

// Values are positional, so a change in member order would shift them. The std::nullopt before the
// last true belongs to an optional member that leaves no key in the text.
const NewChatSupport support{
    true,
    {{"terminal", "Default", "acct-1", "a@example.com"}, {"terminal:work", "work", std::nullopt}},
    TerminalApp::tmux,
    false,
    0,
    std::nullopt,
    true};

TEST(NewChatSupport, WireFormAndRoundTrip) {
  auto bytes = json::encode(support, json::Style::wire());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(
      *bytes,
      R"({"attachmentMaxBytes":0,"cliDirs":[{"accountUuid":"acct-1","email":"a@example.com",)"
      R"("id":"terminal","name":"Default"},{"id":"terminal:work","name":"work"}],)"
      R"("cliFound":true,"runCommandAllowed":false,"shellSessions":true,"terminalApp":"tmux"})");
  EXPECT_EQ(json::decode<NewChatSupport>(*bytes).valueOr({}), support);

  // With nothing given for them, attachmentMaxBytes and shellSessions get no key, whereas the size
  // of 0 set in support is written.
  NewChatSupport bare{false, {}, TerminalApp::iterm2, true};
  auto bareBytes = json::encode(bare, json::Style::wire());
  ASSERT_TRUE(bareBytes);
  EXPECT_EQ(*bareBytes,
            R"({"cliDirs":[],"cliFound":false,"runCommandAllowed":true,"terminalApp":"iterm2"})");
  EXPECT_EQ(json::decode<NewChatSupport>(*bareBytes).valueOr({}), bare);
}

TEST(NewChatSupport, ReadingRules) {
  // Lacks its closing brace so that the cases can append further keys.
  const std::string base = R"({"cliFound":true,"cliDirs":[],"terminalApp":"terminal")";
  auto ok = json::decode<NewChatSupport>(base + R"(,"runCommandAllowed":true})");
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->shellSessions);
  EXPECT_FALSE(ok->attachmentMaxBytes);

  // runCommandAllowed and cliDirs are required, a directory needs more than an id, and the size
  // must be a whole number. Terminal apps are read by raw string, so the label iTerm2 is refused
  // just like an unknown name.
  const std::string failing[] = {
      base + "}",
      base + R"(,"runCommandAllowed":null})",
      R"({"cliFound":true,"terminalApp":"tmux","runCommandAllowed":true})",
      R"({"cliFound":true,"cliDirs":[],"terminalApp":"iTerm2","runCommandAllowed":true})",
      R"({"cliFound":true,"cliDirs":[],"terminalApp":"kitty","runCommandAllowed":true})",
      R"({"cliFound":true,"cliDirs":[{"id":"terminal"}],"terminalApp":"tmux",)"
      R"("runCommandAllowed":true})",
      base + R"(,"runCommandAllowed":true,"attachmentMaxBytes":1.5})",
  };
  for (const auto& text : failing) EXPECT_FALSE(json::decode<NewChatSupport>(text)) << text;
}

TEST(TerminalApp, RawStringsAndLabels) {
  struct Case {
    TerminalApp app;
    const char* raw;
    const char* label;
  } cases[] = {
      {TerminalApp::terminal, "terminal", "Terminal"},
      {TerminalApp::iterm2, "iterm2", "iTerm2"},
      {TerminalApp::tmux, "tmux", "tmux"},
  };
  // Pins the order of allTerminalApps too, since entry i has to match row i.
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(allTerminalApps[i], cases[i].app);
    EXPECT_EQ(json::rawValue(cases[i].app), cases[i].raw);
    EXPECT_EQ(label(cases[i].app), cases[i].label);
    EXPECT_EQ(json::fromRaw<TerminalApp>(cases[i].raw), cases[i].app);
  }
  EXPECT_FALSE(json::fromRaw<TerminalApp>("iTerm2"));
  EXPECT_FALSE(json::fromRaw<TerminalApp>("Terminal"));
}

// An account without an email counts as signed in, an email without an account does not.
TEST(CLIDir, SignedInGoesByAccountOnly) {
  EXPECT_TRUE((CLIDir{"terminal", "Default", "acct", std::nullopt}.signedIn()));
  EXPECT_FALSE((CLIDir{"terminal", "Default", std::nullopt, "a@example.com"}.signedIn()));
  EXPECT_TRUE((CLIDir{"terminal", "Default", "", std::nullopt}.signedIn()));
}

}  // namespace
}  // namespace nimbrel::new_chat_support_test
