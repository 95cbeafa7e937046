/*
 * Fixes how settings travel between config.json and Config: what a missing, partial, odd or
 * unreadable file gives, and what saving writes. Each test sets up a TestHome before it touches
 * Paths, then compares whole Config values, so a setting that changes unexpectedly also fails.
 * Loading may create a missing file but must leave an existing one byte for byte as it was; only
 * save() replaces content. The last test needs no file and covers the lookups and the
 * hidden-account list.
 */
#include "NimbrelCore/Base/Config.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "NimbrelCore/CoreTestSupport.hpp"
#include "NimbrelCore/Base/Paths.hpp"

namespace nimbrel::config_test {
namespace {

using namespace core_test;
namespace fs = std::filesystem;

TEST(Config, MissingFileIsCreatedWithEveryDefault) {
  TestHome test;
  // With the umask at 0, nothing is masked off, so the 0600 and 0700 below must be set by the code
  // itself.
  files_test::UmaskScope open(0);
  const fs::path file = Paths::config();
  ASSERT_FALSE(fs::exists(file));

  EXPECT_EQ(Config::load(), Config());
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(permissionsOf(file), 0600u);
  EXPECT_EQ(permissionsOf(file.parent_path()), 0700u);

  const std::string text = contentOf(file);
  auto tree = nlohmann::json::parse(text);
  // Adding or removing a top-level setting changes this count. terminalApp is unset by default and
  // is left out instead of being written as null.
  EXPECT_EQ(tree.size(), 27u);
  EXPECT_FALSE(tree.contains("terminalApp"));
  EXPECT_EQ(tree["system"]["auto"].size(), 6u);
  size_t previous = 0;
  for (const auto& [key, value] : tree.items()) {
    // items() walks the keys in sorted order, so rising positions in the text show that the file
    // is sorted too. The newline and two spaces match top-level keys only; the first match is at
    // offset 1, just after the brace, which is why previous can start at 0.
    size_t at = text.find("\n  \"" + key + "\" : ");
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GT(at, previous) << key << " is out of order";
    previous = at;
  }
  EXPECT_EQ(tree.begin().key(), "bridgeEnabled");
  EXPECT_EQ(Config::load(file), Config());
}

TEST(Config, ReadingAFileNeverRewritesIt) {
  const Config defaults;
  // Some bad values cost only their own setting: null means the default, unknown keys are ignored,
  // and an unknown terminalApp leaves it unset. One bad usageAccess entry drops that whole map,
  // including its good entries, while pollSeconds is still read. A wrong type or an unknown retry
  // mode elsewhere, as in the last group, discards the entire file.
  struct Case {
    std::string content;
    std::function<void(Config&)> expected;  // applied to the defaults
  } cases[] = {
      {"{}", [](Config&) {}},
      {R"({"pollSeconds":30})", [](Config& c) { c.pollSeconds = 30; }},
      {R"({"pollSeconds":null,"system":null,"profiles":null})", [](Config&) {}},
      {R"({"theme":"dark","eventDriven":false})", [](Config& c) { c.eventDriven = false; }},
      {R"({"terminalApp":"kitty","pollSeconds":20})", [](Config& c) { c.pollSeconds = 20; }},
      {R"({"terminalApp":7,"maxAttempts":5})", [](Config& c) { c.maxAttempts = 5; }},
      {R"({"terminalApp":"tmux"})", [](Config& c) { c.terminalApp = TerminalApp::tmux; }},
      {R"({"usageAccess":{"terminal":"always","terminal:work":"onRequest"},"pollSeconds":20})",
       [](Config& c) { c.pollSeconds = 20; }},
      {R"({"usageAccess":["off"]})", [](Config&) {}},
      {R"({"usageAccess":{"terminal":"onRequest"}})",
       [](Config& c) { c.usageAccess["terminal"] = UsageAccess::onRequest; }},
      {"{\"relayURL\":\"" + std::string(Config::relayOld) + "\"}", [](Config&) {}},
      {R"({"relayURL":"WSS://RELAY.NIMBREL.APP"})",
       [](Config& c) { c.relayURL = "WSS://RELAY.NIMBREL.APP"; }},
      {R"({"system":{"auto":{"cleanTargets":["trash","npm","trash"]}}})",
       [](Config& c) { c.system.autoAct.cleanTargets = {"npm"}; }},
      {R"({"system":{"diskWarnGB":80}})", [](Config& c) { c.system.diskWarnGB = 80; }},
      {R"({"bridgePort":9000})", [](Config& c) { c.bridgePort = 9000; }},
      {R"({"profiles":{"work":{"retryMode":"off","name":null}}})",
       [](Config& c) { c.profiles["work"].retryMode = RetryMode::off; }},
      // Each of these makes the whole file unreadable: every setting takes its default.
      {R"({"maxAttempts":"3","pollSeconds":30})", [](Config&) {}},
      {R"({"defaultRetryMode":"UI","pollSeconds":30})", [](Config&) {}},
      {R"({"profiles":{"work":{"hidden":"yes"}},"pollSeconds":30})", [](Config&) {}},
      {R"({"system":{"auto":{"afterSeconds":1.5}},"pollSeconds":30})", [](Config&) {}},
      {R"([{"pollSeconds":30}])", [](Config&) {}},
      {R"({"pollSeconds":30)", [](Config&) {}},
      {"", [](Config&) {}},
  };
  for (const auto& c : cases) {
    TestHome test;
    putFile(Paths::config(), c.content);
    Config expected = defaults;
    // Starting from the defaults, each case states only what its content is expected to change.
    c.expected(expected);
    EXPECT_EQ(Config::load(), expected) << c.content;
    EXPECT_EQ(contentOf(Paths::config()), c.content);
    // Reading must not leave anything beside the file either, such as a lock or a temporary file.
    EXPECT_EQ(files_test::namesIn(Paths::support()), std::vector<std::string>{"config.json"});
  }
}

TEST(Config, ChatsAreRetriedThroughClaudeUnlessTheFileNamesUi) {
  // Typing into the desktop app is unavailable here: the default is the mode that can work.
  for (const auto& [content, mode] : std::vector<std::pair<std::string, RetryMode>>{
           {"{}", RetryMode::cli},
           {R"({"defaultRetryMode":"ui"})", RetryMode::ui},
           {R"({"defaultRetryMode":"off"})", RetryMode::off}}) {
    TestHome test;
    putFile(Paths::config(), content);
    EXPECT_EQ(Config::load().retryMode("work"), mode) << content;
  }
  // With no file present, load() writes the defaults, so the mode's stored spelling can be checked
  // too.
  TestHome fresh;
  Config::load();
  EXPECT_EQ(nlohmann::json::parse(contentOf(Paths::config()))["defaultRetryMode"], "cli");
}

TEST(Config, UnreadableFileIsLeftAlone) {
  TestHome test;
  const fs::path file = Paths::config();

  // Something exists at the path but cannot be read as a file; load() must not clear it away to
  // write defaults.
  fs::create_directory(file);
  EXPECT_EQ(Config::load(), Config());
  EXPECT_TRUE(fs::is_directory(file));
  fs::remove(file);

  // A dangling link looks missing to fs::exists(), which follows links. Creating the default must
  // neither replace the link nor write through it to its target.
  fs::create_symlink(test.scratch() / "nowhere.json", file);
  EXPECT_EQ(Config::load(), Config());
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_FALSE(fs::exists(test.scratch() / "nowhere.json"));
}

TEST(Config, SupportFolderThatCannotBeWrittenGivesTheDefaults) {
  TestHome test;
  putFile(test.scratch() / "file", "x");
  // The data folder now points at a regular file, so no folder can be created below it. load()
  // still returns usable settings, while save() reports the failure.
  test.env().set("XDG_DATA_HOME", (test.scratch() / "file").string());
  EXPECT_EQ(Config::load(), Config());
  EXPECT_FALSE(Config().save());
}

TEST(Config, SaveWritesEverySettingAndDropsUnknownKeys) {
  TestHome test;
  putFile(Paths::config(), R"({"theme":"dark"})");
  // The unknown theme key has no place in Config, so it is lost here and the later save cannot
  // write it back.
  Config changed = Config::load();
  changed.pollSeconds = 4.5;
  changed.terminalApp = TerminalApp::iterm2;
  // The fields are name, hidden and retry mode. The unset mode is omitted from the JSON, and a
  // profile with nothing set is still kept, as an empty object.
  changed.profiles["work"] = ProfileConfig{"Work", true, std::nullopt};
  changed.profiles["empty"] = ProfileConfig{};
  changed.usageAccess["terminal"] = UsageAccess::onRequest;
  changed.orgNames["org-1"] = "Team / Ops";
  ASSERT_TRUE(changed.save());

  EXPECT_EQ(Config::load(), changed);
  auto tree = nlohmann::json::parse(contentOf(Paths::config()));
  EXPECT_FALSE(tree.contains("theme"));
  EXPECT_EQ(tree["terminalApp"], "iterm2");
  EXPECT_EQ(tree["profiles"]["empty"], nlohmann::json::object());
  EXPECT_EQ(tree["profiles"]["work"], (nlohmann::json{{"name", "Work"}, {"hidden", true}}));
}

TEST(Config, LookupsAndHiddenAccounts) {
  Config config;
  config.defaultRetryMode = RetryMode::cli;
  config.profiles["work"] = ProfileConfig{std::nullopt, std::nullopt, RetryMode::off};
  config.profiles["named"] = ProfileConfig{"Named", std::nullopt, std::nullopt};
  EXPECT_EQ(config.retryMode("work"), RetryMode::off);
  // A profile without a mode of its own and a profile that does not exist both fall back to
  // defaultRetryMode.
  EXPECT_EQ(config.retryMode("named"), RetryMode::cli);
  EXPECT_EQ(config.retryMode("other"), RetryMode::cli);

  config.usageAccess["terminal:work"] = UsageAccess::onRequest;
  EXPECT_EQ(config.usageAccessFor("terminal:work"), UsageAccess::onRequest);
  // Access is looked up by the exact key: an entry for "terminal:work" says nothing about
  // "terminal", and no entry means off.
  EXPECT_EQ(config.usageAccessFor("terminal"), UsageAccess::off);

  struct Case {
    std::vector<std::string> before;
    bool hidden;
    std::vector<std::string> after;
  } cases[] = {
      {{"a", "k", "b", "k"}, true, {"a", "b", "k"}},
      {{"a", "k", "b", "k"}, false, {"a", "b"}},
      {{}, true, {"k"}},
      {{"a"}, false, {"a"}},
  };
  for (const auto& c : cases) {
    config.hiddenAccounts = c.before;
    config.setAccount("k", c.hidden);
    EXPECT_EQ(config.hiddenAccounts, c.after);
  }

  // The values are positional, so reordering the fields changes their meaning here. The summary
  // carries one of the two neighbouring flags, not both.
  AutoActConfig autoAct{true, 60, {"Slack"}, true, true, {"npm"}};
  EXPECT_EQ(autoAct.summary(), (AutoActSummary{true, 60, {"Slack"}, true, {"npm"}}));
}

}  // namespace
}  // namespace nimbrel::config_test
