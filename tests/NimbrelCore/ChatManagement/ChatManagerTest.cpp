/*
 * Drives ChatManager::perform through its ways out: refusing, renaming in a terminal transcript,
 * passing a run on to CommandRuns, changing a closed window's record on disk, acting in an open
 * window, and queueing the edit for later. The fixture wires the manager to its own fields, so a
 * test sets running_, transcripts_ and window_ before it calls manager(). What lasts from one call
 * to the next lies in the scratch folder as records, transcripts and the edit queue. The checks
 * compare exact sentences, the queue, and whether the window was asked.
 */
#include <gtest/gtest.h>

#include "NimbrelCore/ChatManagement/ChatManager.hpp"
#include "NimbrelCore/ChatManagement/MoveTestSupport.hpp"
#include "NimbrelCore/Retry/DesktopActions.hpp"
#include "NimbrelCore/TerminalSessions/CommandRuns.hpp"

namespace nimbrel::chat_manager_test {
namespace {

namespace fs = std::filesystem;
using move_test::contentOf;
using move_test::writeFile;

// The window as the host passes it: records what it was asked and answers as the test says.
struct FakeWindow {
  // When set, this is returned before act runs and before the second verify, so verifiedAfter
  // keeps the value it had.
  std::optional<RetryError> failure;
  int calls = 0;
  // Both flags start as the opposite of what a successful archive leaves, so a verify that is not
  // called makes the test fail.
  bool verifiedBefore = true;
  bool verifiedAfter = false;
  std::function<void()> act;  // what the window does to the record
};

class ChatManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The record's cliSessionId is also the file name of the desktop transcript, which ties the
    // chat to that file.
    writeFile(chatFolder() / "local_c1.json",
              std::string(R"({"sessionId":"local_c1","title":"Plan","cwd":"/w/plan",)") +
                  R"("cliSessionId":")" + kDesktopSession + R"("})");
    writeFile(transcript(), "{\"type\":\"user\"}\n");
    writeFile(desktopTranscript(), "{\"type\":\"user\"}\n");
  }

  fs::path data() const { return scratch_.path() / "work"; }
  fs::path chatFolder() const { return data() / "claude-code-sessions/acct/org"; }
  static constexpr const char* kDesktopSession = "0c6f9a53-1111-4222-8333-444455556666";
  fs::path transcript() const { return scratch_.path() / ".claude/projects/-w/t1.jsonl"; }
  fs::path desktopTranscript() const {
    return scratch_.path() / ".claude/projects/-w" / (std::string(kDesktopSession) + ".jsonl");
  }
  // Opens the same two paths on each call, so a test sees the edits a manager queued, and a
  // manager sees those a test added.
  ChatEditStore store() const {
    return ChatEditStore(scratch_.path() / "chat-edits.json", scratch_.path() / "deleted-chats");
  }

  // The lambdas capture the fixture and read its fields when they are called, not when the manager
  // is built. The fixture must therefore outlive the manager.
  ChatManager manager() {
    return ChatManager(
        store(),
        [this] { return std::vector<Profile>{move_test::desktopProfile("p1", "Work", data())}; },
        [this](const Profile&) { return running_; },
        [this](const SessionInfo&) { return transcripts_; },
        [this](ChatAction, const std::optional<std::string>&, const SessionInfo&, const Profile&,
               const ChatManager::Verify& verify) -> RetryResult {
          ++window_.calls;
          // Asking before and after act lets a test see the answer turn from false to true once
          // the record has changed.
          window_.verifiedBefore = verify();
          if (window_.failure) return *window_.failure;
          if (window_.act) window_.act();
          window_.verifiedAfter = verify();
          return RetryResult::success("Done in the window");
        },
        scratch_.path() / "commands", [] { return Date{1700000000}; });
  }

  // The profile id and folder must agree with the "p1" profile and with chatFolder(), because the
  // manager finds the record through them.
  SessionInfo desktopChat(bool archived = false) const {
    SessionInfo chat;
    chat.id = "local_c1";
    chat.profileId = "p1";
    chat.title = "Plan";
    chat.folder = "acct/org";
    chat.isArchived = archived;
    return chat;
  }
  SessionInfo terminalChat(bool open) const {
    SessionInfo chat;
    chat.id = "t1";
    chat.profileId = "terminal";
    chat.title = "Shell work";
    // For a closed chat the field stays unset instead of being set to false.
    if (open) chat.openInTerminal = true;
    return chat;
  }

  move_test::ScratchFolder scratch_;
  bool running_ = false;
  std::vector<fs::path> transcripts_;
  FakeWindow window_;
};

using Outcome = ChatManager::Outcome;

TEST_F(ChatManagerTest, RefusalsAndTerminalSentences) {
  transcripts_ = {transcript()};
  struct Case {
    const char* name;
    ChatAction action;
    std::string id;
    std::optional<SessionInfo> chat;
    std::optional<std::string> title;
    Outcome expected;
  };
  // The "cmd-" id decides before the chat does: "command rename" passes a desktop chat and a good
  // title and is still refused. Names are trimmed at both ends, the line separator U+2028
  // included, so the "empty name" case has nothing left. Spaces inside stay, so " New  name\n"
  // becomes "New  name" with both of its spaces.
  const Case cases[] = {
      {"command rename",
       ChatAction::rename,
       "cmd-abc",
       desktopChat(),
       "X",
       {false, "A terminal session can only be ended or removed", std::nullopt}},
      {"gone from disk",
       ChatAction::archive,
       "local_gone",
       std::nullopt,
       std::nullopt,
       {false, "That chat isn't on the Mac any more", std::nullopt}},
      {"already archived",
       ChatAction::archive,
       "local_c1",
       desktopChat(true),
       std::nullopt,
       {false, "Can't archive this chat: already archived", std::nullopt}},
      {"desktop end",
       ChatAction::end,
       "local_c1",
       desktopChat(),
       std::nullopt,
       {false, "Can't end session this chat: only for terminal sessions", std::nullopt}},
      {"terminal remove",
       ChatAction::remove,
       "t1",
       terminalChat(false),
       std::nullopt,
       {false, "Can't remove this chat: only for terminal sessions", std::nullopt}},
      {"terminal delete",
       ChatAction::delete_,
       "t1",
       terminalChat(false),
       std::nullopt,
       {false, "Can't delete this chat: the claude cli can't delete a chat", std::nullopt}},
      {"empty name",
       ChatAction::rename,
       "local_c1",
       desktopChat(),
       " \n\u2028 ",
       {false, "Give the chat a name", std::nullopt}},
      {"terminal rename",
       ChatAction::rename,
       "t1",
       terminalChat(false),
       " New  name\n",
       {true, "Renamed to \u201CNew  name\u201D", std::nullopt}},
      {"open terminal rename",
       ChatAction::rename,
       "t1",
       terminalChat(true),
       "Next",
       {true,
        "Renamed to \u201CNext\u201D. The open terminal shows the new name once the chat is "
        "resumed",
        std::nullopt}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(manager().perform(c.action, c.id, c.chat, c.title), c.expected) << c.name;
  }
  // The refusals and the terminal renames are settled without asking the window.
  EXPECT_EQ(window_.calls, 0);
  // A terminal chat's new name is written to its transcript as a custom-title entry. "Next" comes
  // from the last case of the table.
  const std::string text = contentOf(transcript());
  EXPECT_NE(text.find(R"({"customTitle":"Next","sessionId":"t1","type":"custom-title"})"),
            std::string::npos);

  // Ending or removing a run is the run's own business; its sentence passes through.
  for (ChatAction action : {ChatAction::end, ChatAction::remove}) {
    const std::string id = "cmd-0123456789ab";
    // The expected sentence is taken from CommandRuns itself, called first with the same id and
    // folder. The check so holds for success and for failure, and does not depend on the wording.
    const RetryResult direct = action == ChatAction::end
                                   ? CommandRuns::end(id, scratch_.path() / "commands")
                                   : CommandRuns::remove(id, scratch_.path() / "commands");
    const Outcome expected =
        direct ? Outcome{true, direct.text(), {}} : Outcome{false, direct.error().message, {}};
    EXPECT_EQ(manager().perform(action, id, desktopChat(), std::nullopt), expected);
  }

  // Two failures with sentences of their own: first no transcript is found for the chat, then a
  // path is given but no file is there.
  transcripts_.clear();
  EXPECT_EQ(manager().perform(ChatAction::rename, "t1", terminalChat(false), "X"),
            (Outcome{false, "Couldn't rename it: its transcript isn't on the Mac any more", {}}));
  transcripts_ = {scratch_.path() / "missing.jsonl"};
  EXPECT_EQ(
      manager().perform(ChatAction::rename, "t1", terminalChat(false), "X"),
      (Outcome{false, "Couldn't rename it: the chat's transcript isn't on the Mac any more", {}}));
}

TEST_F(ChatManagerTest, AClosedWindowIsChangedAtOnce) {
  EXPECT_EQ(manager().perform(ChatAction::rename, "local_c1", desktopChat(), "Roadmap"),
            (Outcome{true, "Renamed to \u201CRoadmap\u201D. Work shows it when it opens", {}}));
  // desktopChat() still says "Plan" after the rename, so the sentence repeats the title the caller
  // passed. The unarchive below passes no chat and gets "Roadmap" from the record.
  EXPECT_EQ(manager().perform(ChatAction::archive, "local_c1", desktopChat(), std::nullopt),
            (Outcome{true, "Archived \u201CPlan\u201D. It's in Work's archived chats", {}}));
  // Found on disk without the host's chat: archived through its record.
  EXPECT_EQ(manager().perform(ChatAction::unarchive, "local_c1", std::nullopt, std::nullopt),
            (Outcome{true, "Unarchived \u201CRoadmap\u201D. It's back in the list", {}}));
  EXPECT_EQ(window_.calls, 0);
  EXPECT_TRUE(store().all().empty());  // done at once: never queued

  // A delete also takes the transcripts listed for the chat: they are copied to the backup, then
  // removed from their place.
  transcripts_ = {desktopTranscript()};
  auto deleted = manager().perform(ChatAction::delete_, "local_c1", desktopChat(), std::nullopt);
  ASSERT_TRUE(deleted.ok);
  const std::string prefix = "Deleted \u201CPlan\u201D. A copy is kept on the Mac in ";
  ASSERT_EQ(deleted.message.rfind(prefix, 0), 0u);
  // The path is whatever follows the prefix, so the sentence has to end with the bare path,
  // without a full stop.
  const fs::path backup = deleted.message.substr(prefix.size());
  // The copy keeps the .claude and -w levels of the old path but drops "projects" between them.
  EXPECT_TRUE(fs::exists(backup / "transcripts/.claude/-w" / desktopTranscript().filename()));
  EXPECT_FALSE(fs::exists(desktopTranscript()));

  // The delete removed the record. A caller that still holds the old chat gets a failure, and no
  // new record is made for it.
  EXPECT_EQ(manager().perform(ChatAction::archive, "local_c1", desktopChat(), std::nullopt),
            (Outcome{false,
                     "Couldn't archive \u201CPlan\u201D: the chat's record isn't on the Mac any "
                     "more",
                     {}}));
  auto elsewhere = desktopChat();
  // No profile has this id, so there is no name to show and the sentence gives the id itself.
  elsewhere.profileId = "p9";
  EXPECT_EQ(
      manager().perform(ChatAction::archive, "local_c1", elsewhere, std::nullopt),
      (Outcome{false, "The chat's Claude window (p9) isn't set up on this Mac any more", {}}));
  auto nowhere = desktopChat();
  // A folder without its organisation part doesn't lead to a record.
  nowhere.folder = "acct";
  EXPECT_EQ(manager().perform(ChatAction::archive, "local_c1", nowhere, std::nullopt),
            (Outcome{false, "The Mac doesn't know where this chat's record is", {}}));
}

TEST_F(ChatManagerTest, AChatFoundOnDiskIsArchivedWhenItsFolderListsIt) {
  // The record from SetUp has no isArchived, so the index is the one place that marks the chat as
  // archived.
  writeFile(chatFolder() / "archived-sessions.idx", R"({"v":1,"archived":["local_c1"]})");
  EXPECT_EQ(manager().perform(ChatAction::archive, "local_c1", std::nullopt, std::nullopt),
            (Outcome{false, "Can't archive this chat: already archived", {}}));
  // The chat is found by its id alone; folder and title are filled in from the disk.
  auto found = manager().archivedChat("local_c1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->folder, "acct/org");
  EXPECT_EQ(found->title, "Plan");
}

TEST_F(ChatManagerTest, OnLinuxAnOpenWindowQueuesTheEditUntilItCloses) {
  running_ = true;
  // This manager calls the real DesktopActions::manageInWindow in place of the fake window, so the
  // reason in the sentence is the one that function gives.
  ChatManager real(
      store(),
      [this] { return std::vector<Profile>{move_test::desktopProfile("p1", "Work", data())}; },
      [this](const Profile&) { return running_; },
      [](const SessionInfo&) { return std::vector<fs::path>{}; },
      [](ChatAction action, const std::optional<std::string>& title, const SessionInfo& chat,
         const Profile& profile, const ChatManager::Verify& verify) {
        return DesktopActions::manageInWindow(action, title, chat, profile, verify);
      },
      scratch_.path() / "commands", [] { return Date{1700000000}; });
  auto outcome = real.perform(ChatAction::archive, "local_c1", desktopChat(), std::nullopt);
  // A queued edit counts as ok. Callers tell it from a finished one by the queued field.
  EXPECT_TRUE(outcome.ok);
  EXPECT_EQ(outcome.message, "Couldn't archive it in the Work window (" +
                                 std::string(DesktopActions::unavailableMessage) +
                                 "). It's queued: done when Work next closes, or restart that "
                                 "window now from the chat");
  ASSERT_TRUE(outcome.queued);
  // The store goes by the arguments of runDue and is not given running_, which is still true here.
  // The queued archive is therefore carried out on the record.
  auto ran = store().runDue({move_test::desktopProfile("p1", "Work", data())}, {}, std::nullopt,
                            Date{1700000001});
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_EQ(nimbrel::outcome(ran[0]), "Archived \u201CPlan\u201D");
}

TEST_F(ChatManagerTest, AnOpenWindowDoesItOrTheEditIsQueuedWithItsReason) {
  running_ = true;
  // Stands in for the window by writing the archived mark into the record, which is where verify
  // looks for it.
  window_.act = [this] {
    writeFile(chatFolder() / "local_c1.json", R"({"sessionId":"local_c1","isArchived":true})");
  };
  EXPECT_EQ(manager().perform(ChatAction::archive, "local_c1", desktopChat(), std::nullopt),
            (Outcome{true, "Done in the window", {}}));
  EXPECT_FALSE(window_.verifiedBefore);
  EXPECT_TRUE(window_.verifiedAfter);

  window_.failure =
      RetryError{"Typing into the Claude window isn't available on Linux", false, false};
  // The window's failure doesn't fail the request. The edit is queued with the failure text as its
  // note, and the same text stands in brackets in the sentence.
  auto queued = manager().perform(ChatAction::rename, "local_c1", desktopChat(), "Roadmap");
  EXPECT_TRUE(queued.ok);
  EXPECT_EQ(queued.message,
            "Couldn't rename it in the Work window (Typing into the Claude window isn't available "
            "on Linux). It's queued: done when Work next closes, or restart that window now from "
            "the chat");
  ASSERT_TRUE(queued.queued);
  EXPECT_EQ(queued.queued->note, "Typing into the Claude window isn't available on Linux");
  EXPECT_EQ(queued.queued->newTitle, "Roadmap");
  // The edit handed back must equal the saved one, so a caller can rely on its id and fields.
  EXPECT_EQ(store().pending(), std::vector<ChatEdit>{*queued.queued});

  // A waiting opposite edit is cancelled without asking the window.
  ASSERT_EQ(store()
                .add([&] {
                  // Copying the queued rename keeps the chat and profile fields, so the unarchive
                  // is for the same chat. It needs an id of its own and has no use for a title.
                  ChatEdit e = *queued.queued;
                  e.id = "ce-1-aaaa";
                  e.action = ChatAction::unarchive;
                  e.newTitle.reset();
                  return e;
                }())
                .kind,
            ChatEditStore::AddResult::Kind::queued);
  // The window has been asked twice by now, for the archive that worked and the rename that
  // failed. Cancelling must leave the count at 2.
  const int calls = window_.calls;
  EXPECT_EQ(
      manager().perform(ChatAction::archive, "local_c1", desktopChat(), std::nullopt),
      (Outcome{true, "The waiting unarchive was cancelled: \u201CPlan\u201D stays as it is", {}}));
  EXPECT_EQ(window_.calls, calls);

  // A waiting delete refuses everything else.
  running_ = false;
  ChatEdit del = *queued.queued;
  del.action = ChatAction::delete_;
  del.newTitle.reset();
  ASSERT_EQ(store().add(del).kind, ChatEditStore::AddResult::Kind::queued);
  // With the window closed a rename would be done at once, yet the waiting delete still blocks it.
  // Otherwise the chat would be changed just before it is deleted.
  EXPECT_EQ(manager().perform(ChatAction::rename, "local_c1", desktopChat(), "Other"),
            (Outcome{false, "A delete is already waiting for this chat", {}}));
}

}  // namespace
}  // namespace nimbrel::chat_manager_test
