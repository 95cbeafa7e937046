/*
 * Checks the sentence that outcome() builds from a chat edit's action, status and optional fields.
 * The helper gives the edits one id, profile name and title, so a case sets just what it is about,
 * and the table compares whole sentences.
 */
#include <gtest/gtest.h>

#include "NimbrelCore/ChatManagement/ChatEdits.hpp"

namespace nimbrel::chat_edits_test {
namespace {

ChatEdit edit(ChatAction action, ChatEdit::Status status) {
  ChatEdit made;
  made.id = "ce-1-abcd";
  made.profileName = "Work";
  made.title = "Plan";
  made.action = action;
  made.status = status;
  return made;
}

TEST(ChatEdits, OutcomeTellsEachStatus) {
  using S = ChatEdit::Status;
  ChatEdit renamed = edit(ChatAction::rename, S::done);
  renamed.newTitle = "Roadmap";
  ChatEdit deleted = edit(ChatAction::delete_, S::done);
  deleted.backupDir = "/b/x";
  ChatEdit failedWithNote = edit(ChatAction::end, S::failed);
  failedWithNote.note = "the window stayed open";
  ChatEdit waiting = edit(ChatAction::rename, S::pending);
  waiting.newTitle = "Roadmap";

  // Missing fields still give a sentence: a done rename without newTitle ends in empty quotes, and
  // a failure without a note reads "unknown error". A waiting rename tells its new title, while a
  // waiting remove names the action and the profile but not the chat.
  const std::pair<ChatEdit, std::string> cases[] = {
      {renamed, "Renamed \u201cPlan\u201d to \u201cRoadmap\u201d"},
      {edit(ChatAction::rename, S::done), "Renamed \u201cPlan\u201d to \u201c\u201d"},
      {edit(ChatAction::archive, S::done), "Archived \u201cPlan\u201d"},
      {deleted, "Deleted \u201cPlan\u201d. A copy is kept in /b/x"},
      {edit(ChatAction::archive, S::failed), "Couldn't archive \u201cPlan\u201d: unknown error"},
      {failedWithNote, "Couldn't end session \u201cPlan\u201d: the window stayed open"},
      {waiting, "rename to \u201cRoadmap\u201d waits for Work to close"},
      {edit(ChatAction::remove, S::pending), "remove waits for Work to close"},
  };
  for (const auto& [made, expected] : cases) EXPECT_EQ(outcome(made), expected);
}

}  // namespace
}  // namespace nimbrel::chat_edits_test
