/*
 * Checks which profiles are found in a home folder and how a profile id is resolved after a
 * rename. Each test lays out a scratch home with folders, marker files and links, then calls
 * discovery with a config or asks for canonical ids. The default profile comes from the config
 * folder and the extra ones from the Claude-Profiles folder. Settings are applied on top: they can
 * hide or rename what was found but never add a profile.
 */
#include "NimbrelCore/Desktop/ProfileDiscovery.hpp"

#include <gtest/gtest.h>

#include "NimbrelCore/CoreTestSupport.hpp"

namespace nimbrel::profile_discovery_test {
namespace {

using namespace core_test;
namespace fs = std::filesystem;

std::vector<std::string> idsOf(const std::vector<Profile>& profiles) {
  std::vector<std::string> ids;
  for (const auto& profile : profiles) ids.push_back(profile.id);
  return ids;
}

// Creates an extra profile folder with one marker. An empty marker leaves the folder bare, and
// "Local State/" with its trailing slash makes the marker a folder; other names become small JSON
// files, whether or not discovery accepts them.
fs::path extraProfile(const TestHome& test, const std::string& name, const std::string& marker) {
  const fs::path folder = test.home() / "Claude-Profiles" / name;
  fs::create_directories(folder);
  if (marker == "Local State/") {
    fs::create_directories(folder / "Local State");
  } else if (!marker.empty()) {
    putFile(folder / marker, "{}");
  }
  return folder;
}

TEST(ProfileDiscovery, DefaultProfileNeedsItsChatFolder) {
  TestHome test;
  const fs::path data = test.home() / ".config/Claude";
  fs::create_directories(data);
  // The data folder exists but has no claude-code-sessions inside, so it doesn't count as a
  // profile yet.
  EXPECT_TRUE(ProfileDiscovery::discover(Config{}).empty());

  putFile(data / "claude-code-sessions", "");  // a file counts as well as a folder
  auto found = ProfileDiscovery::discover(Config{});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0], (Profile{"default", "Claude", Url::file(data, true), std::nullopt}));

  const fs::path elsewhere = test.scratch() / "xdg-config";
  fs::create_directories(elsewhere / "Claude/claude-code-sessions");
  // From here on the variable replaces ~/.config. The old folder still qualifies, but exactly one
  // profile is found, so the two places are not merged.
  test.env().set("XDG_CONFIG_HOME", elsewhere.string());
  found = ProfileDiscovery::discover(Config{});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].dataDir, Url::file(elsewhere / "Claude", true));
}

TEST(ProfileDiscovery, ExtraProfilesAreMarkedRealFoldersInNameOrder) {
  TestHome test;
  fs::create_directories(test.home() / ".config/Claude/claude-code-sessions");
  const fs::path work = extraProfile(test, "b-work", "Local State");
  extraProfile(test, "a-home", "config.json");
  extraProfile(test, "Zeta", "Local State/");
  extraProfile(test, "unmarked", "");
  extraProfile(test, "other-file", "Preferences");
  putFile(test.home() / "Claude-Profiles/plain-file", "");
  // The target is a properly marked profile. Listing the link as well would show the same profile
  // twice.
  fs::create_directory_symlink(work, test.home() / "Claude-Profiles/linked");
  fs::create_directory_symlink(test.scratch() / "missing",
                               test.home() / "Claude-Profiles/dangling");

  auto found = ProfileDiscovery::discover(Config{});
  // The default comes first, and the rest are in byte order, which puts "Zeta" before "a-home"
  // because capitals sort before small letters. Zeta also shows that the marker may be a folder,
  // while "Preferences" is no marker.
  EXPECT_EQ(idsOf(found), (std::vector<std::string>{"default", "Zeta", "a-home", "b-work"}));
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[3], (Profile{"b-work", "b-work", Url::file(work, true), std::nullopt}));
}

TEST(ProfileDiscovery, SettingsHideAndRename) {
  TestHome test;
  fs::create_directories(test.home() / ".config/Claude/claude-code-sessions");
  extraProfile(test, "a-home", "config.json");
  extraProfile(test, "b-work", "config.json");
  extraProfile(test, "c-side", "config.json");

  Config config;
  config.profiles["a-home"] = ProfileConfig{std::nullopt, true, std::nullopt};
  config.profiles["b-work"] = ProfileConfig{"Work", false, std::nullopt};
  // An empty name counts as no name, so the profile keeps its id as its display name.
  config.profiles["c-side"] = ProfileConfig{"", std::nullopt, std::nullopt};
  config.profiles["default"] = ProfileConfig{"Main", std::nullopt, std::nullopt};
  // No such folder exists, and a setting alone doesn't bring a profile into the list.
  config.profiles["absent"] = ProfileConfig{"Nobody", std::nullopt, std::nullopt};
  auto found = ProfileDiscovery::discover(config);
  ASSERT_EQ(idsOf(found), (std::vector<std::string>{"default", "b-work", "c-side"}));
  EXPECT_EQ(found[0].name, "Main");
  EXPECT_EQ(found[1].name, "Work");
  EXPECT_EQ(found[2].name, "c-side");

  // Hiding works for the default profile too, even with its chat folder in place.
  config.profiles["default"].hidden = true;
  EXPECT_EQ(idsOf(ProfileDiscovery::discover(config)),
            (std::vector<std::string>{"b-work", "c-side"}));
}

TEST(ProfileDiscovery, CanonicalIdFollowsOneLinkInTheProfilesFolder) {
  TestHome test;
  const fs::path root = test.home() / "Claude-Profiles";
  extraProfile(test, "new", "config.json");
  extraProfile(test, "work", "config.json");
  fs::create_directory_symlink("new", root / "old");
  // There is no "sub" folder, so this resolves to "new" only if the target is tidied as text
  // instead of being walked on disk.
  fs::create_directory_symlink("./sub/../new/", root / "dotted");
  fs::create_directory_symlink(root / "work", root / "absolute");
  fs::create_directory_symlink("old", root / "chained");
  fs::create_directory_symlink("gone", root / "dangling");
  // Outside the profiles folder, next to it.
  fs::create_directory_symlink("new", test.home() / "outside");

  // Just one link is followed, so "chained" gives "old" and not "new", and the target needn't
  // exist, as "gone" shows. An id that is no link in the folder comes back unchanged. So does an
  // id with a slash, though "../outside" does name a real link: ids must not reach out of the
  // profiles folder.
  struct Case {
    std::string id, expected;
  } cases[] = {
      {"old", "new"},       {"dotted", "new"}, {"absolute", "work"},   {"chained", "old"},
      {"dangling", "gone"}, {"work", "work"},  {"missing", "missing"}, {"../outside", "../outside"},
      {"..", ".."},         {"", ""},          {"a/old", "a/old"},
  };
  for (const auto& c : cases) EXPECT_EQ(ProfileDiscovery::canonicalId(c.id), c.expected) << c.id;
}

}  // namespace
}  // namespace nimbrel::profile_discovery_test
