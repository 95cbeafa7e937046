/*
 * Checks the title and body that describe() produces for a table of events, one EventNotice per
 * row. Two small builders supply the move and chat edit values, and a fixed clock is passed in
 * beside each event, so remaining times come out the same on every run. Nothing is shared between
 * rows except constants.
 */
#include "nimbrel/EventNotice.hpp"

#include <gtest/gtest.h>

#include "NimbrelCore/PlanUsage/Format.hpp"

namespace nimbrel::cli::event_notice_test {
namespace {

const Date now{1'700'000'000};
const Profile work{"p1", "Work", Url::file("/x", true), std::nullopt};

// A move built without a note makes describe() fall back to the status word, so conflict gives the
// body "conflict", while failed with "disk full" shows the note.
PendingMove move(PendingMove::Status status, std::optional<std::string> note = std::nullopt) {
  PendingMove made;
  made.title = "Plan";
  made.to.label = "Home \u00b7 Personal";
  made.status = status;
  made.note = std::move(note);
  return made;
}

ChatEdit edit(ChatAction action, ChatEdit::Status status) {
  ChatEdit made;
  made.title = "Plan";
  made.profileName = "Work";
  made.action = action;
  made.status = status;
  return made;
}

TEST(EventNotice, DescribeEveryEvent) {
  using E = NimbrelEvent;
  ChatEdit renamed = edit(ChatAction::rename, ChatEdit::Status::done);
  renamed.newTitle = "Roadmap";
  // Times are offsets in seconds from now: 5400 reads as ~1h30m, and a cap 60 seconds in the past
  // is held at ~0s. LimitKind::other reads as the 5-hour limit in CapSoon but as "usage limit" in
  // Limited, the same as no kind at all. Without a reset time the body is empty.
  const std::pair<NimbrelEvent, EventNotice> cases[] = {
      {{E::AccountFree{work}}, {"Work is free", "Nothing running. Ready for the next task."}},
      {{E::LimitReset{work}}, {"Work limit reset", "The account can be used again."}},
      {{E::CapSoon{work, LimitKind::weekly, now + 5400}},
       {"Work nearing weekly limit", "At this pace it hits the cap in ~1h30m."}},
      {{E::CapSoon{work, LimitKind::other, now + 600}},
       {"Work nearing 5-hour limit", "At this pace it hits the cap in ~10m."}},
      {{E::CapSoon{work, LimitKind::fiveHour, now - 60}},
       {"Work nearing 5-hour limit", "At this pace it hits the cap in ~0s."}},
      {{E::Limited{work, LimitKind::fiveHour, now + 3600}},
       {"Work hit its 5-hour limit", "Resets " + Fmt::time(now + 3600, now)}},
      {{E::Limited{work, LimitKind::weekly, std::nullopt}}, {"Work hit its weekly limit", ""}},
      {{E::Limited{work, LimitKind::other, std::nullopt}}, {"Work hit its usage limit", ""}},
      {{E::Limited{work, std::nullopt, std::nullopt}}, {"Work hit its usage limit", ""}},
      {{E::Retry{RetryItem{}, "Retried \u201cPlan\u201d"}},
       {"nimbrel", "Retried \u201cPlan\u201d"}},
      {{E::Moved{move(PendingMove::Status::done)}},
       {"Moved \u201cPlan\u201d", "Now in Home \u00b7 Personal."}},
      {{E::Moved{move(PendingMove::Status::conflict)}},
       {"Couldn't move \u201cPlan\u201d", "conflict"}},
      {{E::Moved{move(PendingMove::Status::failed, "disk full")}},
       {"Couldn't move \u201cPlan\u201d", "disk full"}},
      {{E::Edited{renamed}},
       {"Renamed \u201cPlan\u201d", "Renamed \u201cPlan\u201d to \u201cRoadmap\u201d"}},
      {{E::Edited{edit(ChatAction::end, ChatEdit::Status::failed)}},
       {"Couldn't end session \u201cPlan\u201d",
        "Couldn't end session \u201cPlan\u201d: unknown error"}},
      {{E::Edited{edit(ChatAction::archive, ChatEdit::Status::pending)}},
       {"Couldn't archive \u201cPlan\u201d", "archive waits for Work to close"}},
  };
  for (const auto& [event, expected] : cases) {
    const EventNotice got = describe(event, now);
    EXPECT_EQ(got.title, expected.title);
    // Rows share this one assertion, so the expected title is printed to show which row failed.
    EXPECT_EQ(got.body, expected.body) << expected.title;
  }
}

}  // namespace
}  // namespace nimbrel::cli::event_notice_test
