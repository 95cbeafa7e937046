/*
 * Feeds small JSON texts to AppManifest::decode and pins which faults refuse the whole document,
 * which cost one entry and which cost one field. Two helpers wrap a fragment in the surrounding
 * JSON and hand back the one part a test looks at. Most expectations sit in tables or in one mixed
 * array, so a new rule is usually a new row. The last tests cover the way back through encode and
 * the platform match of a single announcement.
 */
#include "NimbrelProtocol/Updates/AppManifest.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace nimbrel::app_manifest_test {
namespace {

// A manifest holding one mac release with `field` set to the JSON `value`.
std::optional<PlatformRelease> releaseWith(const std::string& field, const std::string& value) {
  // The value is pasted in as raw JSON, so a row must bring its own quotes: 42 is a number and
  // \"42\" a string. The text for minimumBuild 42 is {"platforms":{"mac":{"minimumBuild":42}}}.
  const auto manifest =
      AppManifest::decode(R"({"platforms":{"mac":{")" + field + R"(":)" + value + "}}}");
  // A refused document and a missing mac release both come back as nullopt, so a caller cannot
  // tell the two apart.
  if (!manifest) return std::nullopt;
  return manifest->release(AppPlatform::mac);
}

// The announcements read from an array of announcement objects.
std::vector<Announcement> announcementsOf(const std::string& array) {
  const auto manifest = AppManifest::decode(R"({"announcements":)" + array + "}");
  // A refused document looks like an empty list here, which is why the callers check the number of
  // entries.
  return manifest ? manifest->announcements : std::vector<Announcement>{};
}

TEST(AppManifest, SchemaDecidesWhetherTheDocumentReads) {
  // A schema of 2, also when written 2.0, refuses the document. A string, a fraction or null only
  // leaves the schema absent, while 0 and -3 are kept as they are.
  struct Case {
    const char* schema;
    bool reads;
    std::optional<std::int64_t> kept;
  } cases[] = {
      {"1", true, 1},
      {"\"1\"", true, std::nullopt},
      {"0", true, 0},
      {"-3", true, -3},
      {"2", false, std::nullopt},
      {"2.0", false, std::nullopt},
      {"1.5", true, std::nullopt},
      {"null", true, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto manifest = AppManifest::decode(std::string(R"({"schema":)") + c.schema + "}");
    ASSERT_EQ(manifest.has_value(), c.reads) << c.schema;
    // In the rows that do not read, `kept` is only a filler and is not compared.
    if (manifest) {
      EXPECT_EQ(manifest->schema, c.kept) << c.schema;
    }
  }
  // The top level has to be one complete object: empty text, another JSON type, a cut-off object
  // and text after the closing brace are all refused.
  for (const char* bad : {"", "[]", "\"text\"", "{", "{\"platforms\":{}} x"}) {
    EXPECT_FALSE(AppManifest::decode(bad)) << bad;
  }
}

TEST(AppManifest, ReleaseValuesReadLeniently) {
  // A build may be a whole number or a string holding one, with a sign or outer blanks.
  // 9223372036854775808 is one more than 64 signed bits hold, so it reads as absent. A version
  // given as a number loses its written form: 1.10 arrives as "1.1", so a version ending in zero
  // has to be sent as a string.
  struct Case {
    const char* field;
    const char* value;
    std::optional<std::int64_t> build;
    std::optional<std::string> text;
  } cases[] = {
      {"minimumBuild", "42", 42, {}},
      {"minimumBuild", "\" 42 \"", 42, {}},
      {"minimumBuild", "\"+42\"", 42, {}},
      {"minimumBuild", "\"42a\"", std::nullopt, {}},
      {"minimumBuild", "4.5", std::nullopt, {}},
      {"minimumBuild", "true", std::nullopt, {}},
      {"minimumBuild", "\"9223372036854775808\"", std::nullopt, {}},
      {"latestVersion", "2", {}, "2"},
      {"latestVersion", "1.10", {}, "1.1"},
      {"latestVersion", "-7", {}, "-7"},
      {"latestVersion", "\"2.1\"", {}, "2.1"},
      {"latestVersion", "[]", {}, std::nullopt},
      {"latestVersion", "false", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto release = releaseWith(c.field, c.value);
    // An unreadable value costs only its own field; the release around it must still be there.
    ASSERT_TRUE(release) << c.field << " " << c.value;
    if (std::string(c.field) == "minimumBuild") {
      EXPECT_EQ(release->minimumBuild, c.build) << c.value;
    } else {
      EXPECT_EQ(release->latestVersion, c.text) << c.value;
    }
  }
}

TEST(AppManifest, PlatformsKeepOnlyReleaseObjectsUnderTheirKeys) {
  // null and "x" are not objects, so mac and ios vanish. "Mac" and watch stay, which makes the
  // size 2.
  const auto manifest = AppManifest::decode(
      R"({"platforms":{"mac":null,"Mac":{"latestVersion":"3.0"},"ios":"x","watch":{}}})");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->platforms.size(), 2u);
  EXPECT_FALSE(manifest->release(AppPlatform::mac));  // keys are exact
  EXPECT_FALSE(manifest->release(AppPlatform::ios));
  // An empty object is still a release, one with no field set, and differs from having no release.
  EXPECT_EQ(manifest->release(AppPlatform::watch), PlatformRelease{});
  EXPECT_TRUE(AppManifest::decode(R"({"platforms":[1]})")->platforms.empty());
}

TEST(AppManifest, BadAnnouncementsAreDroppedAndNeighboursKept) {
  // Of the twelve entries six survive. A missing title, an empty id, a date that cannot be read or
  // held, or an entry that is no object drops that entry alone. A null date counts as absent and
  // does no harm.
  const auto kept = announcementsOf(R"([
    {"id":"a","title":"First"},
    {"id":"b"},
    {"id":"","title":"Empty id"},
    {"id":"c","title":"Bad start","startsAt":"soon"},
    {"id":"d","title":"Number start","startsAt":1700000000.5},
    {"id":"e","title":"Date alone","startsAt":"2024-03-05"},
    {"id":"f","title":"Null start","startsAt":null,"endsAt":"2024-03-05T10:00:00+01:00"},
    {"id":"g","title":"Fraction","startsAt":"2024-03-05T10:00:00.250Z"},
    {"id":"i","title":"Beyond the time range","endsAt":1e300},
    {"id":"j","title":"Bool start","startsAt":true},
    {"id":7,"title":2.5,"platforms":[1],"priority":"3"},
    "text"
  ])");
  std::vector<std::string> ids;
  for (const auto& a : kept) ids.push_back(a.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "d", "e", "f", "g", "7"}));
  // Stops the test before the indexes below could run past the end.
  ASSERT_EQ(kept.size(), 6u);
  EXPECT_EQ(kept[1].startsAt, Date{1700000000.5});
  EXPECT_EQ(kept[2].startsAt, Date{1709596800});  // midnight UTC
  EXPECT_FALSE(kept[3].startsAt);
  // 10:00 at +01:00 is 09:00 UTC, so 1709596800 + 9 * 3600 = 1709629200.
  EXPECT_EQ(kept[3].endsAt, Date{1709629200});
  EXPECT_EQ(kept[4].startsAt, Date{1709632800.25});
  EXPECT_EQ(kept[5].title, "2.5");
  EXPECT_FALSE(kept[5].platforms);  // a number inside makes the list absent
  EXPECT_EQ(kept[5].priority, 3);
}

TEST(AppManifest, BlocksSkipBadEntries) {
  // Unlike a bad date, a bad block never costs the announcement. The unknown type and the link
  // whose url is a number are skipped, and the divider with a null text stays.
  const auto kept = announcementsOf(R"([
    {"id":"a","title":"t","blocks":[{"type":"text","text":"x"},{"type":"poem"},
                                    {"type":"link","url":5},{"type":"divider","text":null}]},
    {"id":"b","title":"t","blocks":[{"type":"poem"}]},
    {"id":"c","title":"t","blocks":"no"}
  ])");
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].blocks,
            (std::vector<ContentBlock>{{ContentBlock::Kind::text, "x", std::nullopt},
                                       {ContentBlock::Kind::divider, std::nullopt, std::nullopt}}));
  // A list whose entries were all skipped is present but empty, while a value that is no list is
  // absent.
  EXPECT_EQ(kept[1].blocks, std::vector<ContentBlock>{});
  EXPECT_FALSE(kept[2].blocks);
}

TEST(AppManifest, EncodesAndReadsBack) {
  // The members are filled by position, so this initializer has to follow any change in their
  // declared order.
  AppManifest manifest{1,
                       {{"mac", PlatformRelease{"1.0", 10, "2.0", 20, "https://x.example/d",
                                                std::nullopt, "Notes", std::nullopt}}},
                       {Announcement{"a", "Title", std::nullopt, "# Hi", std::nullopt,
                                     std::vector<std::string>{"mac"}, std::nullopt, std::nullopt,
                                     Date{1709596800}, std::nullopt, 5}}};
  const auto text = manifest.encode();
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("startsAt":"2024-03-05T00:00:00Z")"), std::string::npos) << *text;
  // An absent value leaves its key out instead of writing null.
  EXPECT_EQ(text->find("summary"), std::string::npos);
  EXPECT_EQ(AppManifest::decode(*text), manifest);
  const auto empty = AppManifest{std::nullopt, {}, {}}.encode();
  // The two collections are written even when empty; only the absent schema is left out.
  EXPECT_EQ(*empty, R"({"announcements":[],"platforms":{}})");
}

TEST(Announcement, IsForMatchesPlatformsInAnyCase) {
  // An absent list and an empty list both mean every platform. Names match in any case here,
  // unlike the exact keys of the manifest's platforms.
  Announcement a{"a", "t"};
  EXPECT_TRUE(a.isFor(AppPlatform::watch));
  a.platforms = std::vector<std::string>{};
  EXPECT_TRUE(a.isFor(AppPlatform::watch));
  a.platforms = std::vector<std::string>{"Mac", "macos"};
  EXPECT_TRUE(a.isFor(AppPlatform::mac));
  EXPECT_FALSE(a.isFor(AppPlatform::ios));
}

}  // namespace
}  // namespace nimbrel::app_manifest_test
