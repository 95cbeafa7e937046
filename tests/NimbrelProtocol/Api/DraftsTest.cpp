/*
 * Pins how the phone's composer takes in a draft from another device, and which JSON a draft body
 * accepts. DraftMerge::composer gets the local text, the last prefilled text, the time of the
 * local edit and the remote draft. Its answer is nullopt to leave the composer alone, or the new
 * text, where an empty string clears it.
 */
#include "NimbrelProtocol/Api/Drafts.hpp"

#include <gtest/gtest.h>

#include "WireTestSupport.hpp"

namespace nimbrel::api_drafts_test {
namespace {

using testing::reads;
using testing::wire;

const Date t1000{36000};  // 10:00
const Date t1005{36300};
const Date t1006{36360};

ChatDraft desktop(std::string text, Date at) {
  return ChatDraft{std::move(text), ChatDraft::Source::desktop, at};
}

TEST(DraftMerge, Composer) {
  const auto none = std::optional<std::string>();
  struct Case {
    const char* name;
    std::string local;
    // Local text equal to this counts as an untouched fill and may be replaced or taken back. With
    // "mine" typed over "desk" the two differ, so the typed text stays.
    std::optional<std::string> prefilled;
    // Decides only for an empty composer without a fill: emptied at 10:05, it refuses a draft from
    // 10:00 or 10:05 but takes one from 10:06.
    std::optional<Date> localAt;
    std::optional<ChatDraft> remote;
    std::optional<std::string> result;
  } cases[] = {
      {"typed text stays", "mine", std::nullopt, t1000, desktop("desk", t1006), none},
      {"typed text stays over a fill", "mine", "desk", t1000, desktop("new", t1006), none},
      {"empty composer takes desktop", "", std::nullopt, std::nullopt, desktop("desk", t1000),
       "desk"},
      {"blank composer takes desktop", " \n", std::nullopt, std::nullopt, desktop("desk", t1000),
       "desk"},
      {"emptied after the draft", "", std::nullopt, t1005, desktop("desk", t1000), none},
      {"emptied before the draft", "", std::nullopt, t1005, desktop("desk", t1006), "desk"},
      {"equal times count for the phone", "", std::nullopt, t1005, desktop("desk", t1005), none},
      {"fill replaced whatever the times", "old", "old", t1006, desktop("new", t1000), "new"},
      {"same text", "desk", "desk", std::nullopt, desktop("desk", t1000), none},
      {"fill taken back without a draft", "old", "old", std::nullopt, std::nullopt, ""},
      {"fill taken back for a phone draft", "old", "old", std::nullopt,
       ChatDraft{"p", ChatDraft::Source::phone, t1000}, ""},
      {"fill taken back for a blank desktop draft", "old", "old", std::nullopt,
       desktop("  ", t1000), ""},
      {"blank fill is emptied", "  ", "  ", std::nullopt, std::nullopt, ""},
      {"empty fill stays", "", "", std::nullopt, std::nullopt, none},
      {"nothing to do", "", std::nullopt, std::nullopt, std::nullopt, none},
      {"phone draft ignored", "", std::nullopt, std::nullopt,
       ChatDraft{"p", ChatDraft::Source::phone, t1000}, none},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DraftMerge::composer(c.local, c.prefilled, c.localAt, c.remote), c.result) << c.name;
  }
}

TEST(DraftMerge, Blank) {
  EXPECT_TRUE(DraftMerge::isBlank(""));
  // U+3000 is the ideographic space, three bytes in UTF-8, so blankness has to cover more than
  // ASCII whitespace.
  EXPECT_TRUE(DraftMerge::isBlank(" \n\t\u3000"));
  EXPECT_FALSE(DraftMerge::isBlank(" x "));
}

TEST(DraftBody, WireForm) {
  EXPECT_EQ(wire(DraftBody{""}), R"({"text":""})");
  // The fallback "x" differs from the expected empty text, so a failed decode cannot pass as a
  // match.
  EXPECT_EQ(json::decode<DraftBody>(R"({"text":"","other":1})").valueOr({"x"}), DraftBody{""});
  EXPECT_FALSE(reads<DraftBody>("{}"));
  EXPECT_FALSE(reads<DraftBody>(R"({"text":null})"));
  EXPECT_FALSE(reads<DraftBody>(R"({"text":1})"));
}

}  // namespace
}  // namespace nimbrel::api_drafts_test
