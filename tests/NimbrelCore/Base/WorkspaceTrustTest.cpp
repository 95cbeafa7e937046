/*
 * Checks which folders count as trusted, starting from the list of accepted folders in Claude's
 * configuration file. The first tests cover the parts: tidying a path, comparing it with a given
 * set, and reading the set from JSON. The last two run the whole way with real folders and
 * symbolic links, where the place a link leads to decides and not the path as written.
 */
#include "NimbrelCore/Base/WorkspaceTrust.hpp"

#include <gtest/gtest.h>

#include "NimbrelCore/CoreTestSupport.hpp"

namespace nimbrel::workspace_trust_test {
namespace {

using namespace core_test;
namespace fs = std::filesystem;

// A tilde stands for the home folder just when it is alone or followed by a slash, so "~other" is
// left as it is. An "e" with a combining accent becomes the single letter, so that both spellings
// of a name compare equal.
TEST(WorkspaceTrust, NormalizedPaths) {
  TestHome test;
  const std::string home = test.home().string();
  struct Case {
    std::string path, normalized;
  } cases[] = {
      {"/Users/u/code/", "/Users/u/code"},
      {"/Users/u//code/./app/../src", "/Users/u/code/src"},
      {"/..", "/"},
      {"/", "/"},
      {"~", home},
      {"~/code/", home + "/code"},
      {"~other/code", "~other/code"},
      {"Cafe\xCC\x81", "Caf\xC3\xA9"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(WorkspaceTrust::normalize(c.path), c.normalized) << c.path;
}

// Trust passes down by whole folder names: "/Users/u/codebase" begins with the text of
// "/Users/u/code" but is not below it. Nor does trust pass up to the parent.
TEST(WorkspaceTrust, AcceptedFolderTrustsItselfAndWhatIsBelow) {
  const WorkspaceTrust::AcceptedSet accepted{"/Users/u/code", "/Users/u/Caf\xC3\xA9"};
  struct Case {
    std::string folder;
    bool trusted;
  } cases[] = {
      {"/Users/u/code", true},
      {"/Users/u/code/app/src", true},
      {"/Users/u/code/", true},
      {"/Users/u/code/../code/x", true},
      {"/Users/u/codebase", false},
      {"/Users/u", false},
      {"code/app", false},
      {"/Users/u/Cafe\xCC\x81/x", true},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WorkspaceTrust::isTrusted(c.folder, accepted), c.trusted) << c.folder;
  }
  EXPECT_TRUE(WorkspaceTrust::isTrusted("/anything/at/all", {"/"}));
  // A relative path is refused even when the very same text is in the set.
  EXPECT_FALSE(WorkspaceTrust::isTrusted("code/app", {"/", "code/app", "code"}));
}

// Nothing but the JSON value true accepts a folder; the string "true" and the number 1 do not.
// Keys are normalized, so "/b/" is kept as "/b", and a file of another shape gives an empty set
// instead of an error.
TEST(WorkspaceTrust, ReadingTheConfigurationFile) {
  ScratchFolder scratch;
  const fs::path file = scratch / ".claude.json";
  struct Case {
    std::string content;
    WorkspaceTrust::AcceptedSet accepted;
  } cases[] = {
      {R"({"projects":{"/a":{"hasTrustDialogAccepted":true},"/b/":{"hasTrustDialogAccepted":true}}})",
       {"/a", "/b"}},
      {R"({"projects":{"/a":{"hasTrustDialogAccepted":false},"/b":{"hasTrustDialogAccepted":"true"}}})",
       {}},
      {R"({"projects":{"/a":{},"/b":true,"/c":{"hasTrustDialogAccepted":1}}})", {}},
      {R"({"projects":[{"/a":{"hasTrustDialogAccepted":true}}]})", {}},
      {R"([{"projects":{"/a":{"hasTrustDialogAccepted":true}}}])", {}},
      {R"({"other":1})", {}},
      {"not json", {}},
  };
  for (const auto& c : cases) {
    // The same file is rewritten for each case, so an answer remembered by its path would show up
    // as a failure.
    putFile(file, c.content);
    EXPECT_EQ(WorkspaceTrust::acceptedFolders(file), c.accepted) << c.content;
  }
  EXPECT_EQ(WorkspaceTrust::acceptedFolders(scratch / "missing.json"),
            WorkspaceTrust::AcceptedSet{});
}

TEST(WorkspaceTrust, LinkedFolderIsTrustedThroughItsRealPath) {
  TestHome test;
  const fs::path config = test.scratch() / "cc";
  fs::create_directories(config);
  test.env().set("CLAUDE_CONFIG_DIR", config.string());
  EXPECT_EQ(WorkspaceTrust::configFile(), config / ".claude.json");

  const fs::path code = test.home() / "code";
  fs::create_directories(code / "app");
  // The target comes first: "link" in the home folder leads to code/app.
  fs::create_directory_symlink(code / "app", test.home() / "link");
  putFile(config / ".claude.json",
          R"({"projects":{")" + code.string() + R"(":{"hasTrustDialogAccepted":true}}})");

  // As written, the link is not below the accepted folder; its real path, code/app, is.
  EXPECT_TRUE(WorkspaceTrust::isTrusted((test.home() / "link").string()));
  // A folder not made yet is judged by where the link leads it.
  EXPECT_TRUE(WorkspaceTrust::isTrusted((test.home() / "link/not-made-yet").string()));
  EXPECT_FALSE(WorkspaceTrust::isTrusted(test.home().string()));

  // Without the variable another configuration file is consulted, so what was accepted in the
  // first one no longer counts.
  test.env().set("CLAUDE_CONFIG_DIR", std::nullopt);
  EXPECT_FALSE(WorkspaceTrust::isTrusted((test.home() / "link").string()));
}

TEST(WorkspaceTrust, ALinkInsideATrustedFolderIsJudgedByWhereItPoints) {
  TestHome test;
  const fs::path config = test.scratch() / "cc";
  fs::create_directories(config);
  test.env().set("CLAUDE_CONFIG_DIR", config.string());
  const fs::path trusted = test.home() / "trusted";
  const fs::path elsewhere = test.home() / "elsewhere";
  fs::create_directories(trusted);
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, trusted / "escape");
  putFile(config / ".claude.json",
          R"({"projects":{")" + trusted.string() + R"(":{"hasTrustDialogAccepted":true}}})");
  // The link is followed before the rest is judged: escape/new-folder becomes
  // elsewhere/new-folder, outside the accepted folder. For escape/../inside, going up from
  // elsewhere gives the home folder, so the path means "inside" there, although the text alone
  // would put it in the trusted folder.
  struct Case {
    std::string below;
    bool trusted;
  } cases[] = {
      {"", true},
      {"escape", false},
      {"not-made-yet", true},
      {"not-made-yet/deeper", true},
      // Folders not made yet follow the link they will be made through.
      {"escape/new-folder", false},
      {"escape/new/deeper", false},
      {"new/../escape/x", false},
      {"escape/../inside", false},  // ".." leaves the folder the link leads to
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WorkspaceTrust::isTrusted((trusted / c.below).string()), c.trusted) << c.below;
  }
}

}  // namespace
}  // namespace nimbrel::workspace_trust_test
