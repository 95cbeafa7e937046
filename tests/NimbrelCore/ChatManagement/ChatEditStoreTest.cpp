/*
 * Drives a queue of chat edits that lives in one JSON file, checking how edits are added, merged,
 * cancelled, run and pruned, and what survives failed writes, broken files and killed processes.
 * The fixture builds a fresh store object for every call, so the file in the scratch folder is the
 * only thing that carries queue state from one step to the next. A typical case writes chat
 * records, queues edits with add, applies them with runDue, then compares both the stored edits
 * and the files on disk. The killed-process cases extend this with a mixed queue that is rebuilt
 * for each round, interrupted, and settled by a second run.
 */
#include <sys/resource.h>
#include <sys/wait.h>

#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

#include "NimbrelCore/ChatManagement/ChatEditor.hpp"
#include "NimbrelCore/ChatManagement/ChatEdits.hpp"
#include "NimbrelCore/ChatManagement/ChatLocations.hpp"
#include "NimbrelCore/ChatManagement/MovePlan.hpp"
#include "NimbrelCore/ChatManagement/MoveTestSupport.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "Platform/FileLock.hpp"

namespace nimbrel::chat_edit_store_test {
namespace {

namespace fs = std::filesystem;
using Kind = ChatEditStore::AddResult::Kind;
using move_test::contentOf;
using move_test::writeFile;

class ChatEditStoreTest : public ::testing::Test {
 protected:
  fs::path file() const { return scratch_.path() / "chat-edits.json"; }
  fs::path data() const { return scratch_.path() / "profile"; }
  fs::path chatFolder() const { return data() / "claude-code-sessions/acct/org"; }
  // Returned by value and never kept, so an assertion on store() reads what an earlier call saved
  // to disk, not what an object remembered.
  ChatEditStore store() const { return ChatEditStore(file(), scratch_.path() / "deleted-chats"); }
  std::vector<Profile> profiles() const {
    return {move_test::desktopProfile("p1", "Work", data())};
  }

  ChatEdit edit(const std::string& chat, ChatAction action,
                std::optional<std::string> newTitle = std::nullopt) {
    ChatEdit made;
    // The counter goes up here and is read again for createdAt below, so the id and the creation
    // time name the same second: the first edit gets 1700000001 in both. Moving the createdAt line
    // above this one would put them a second apart.
    made.id = ChatEditStore::newId(Date{1700000000.0 + ++made_});
    made.sessionId = chat;
    made.profileId = "p1";
    made.profileName = "Work";
    made.folder = "acct/org";
    made.title = "Plan";
    made.action = action;
    made.newTitle = std::move(newTitle);
    made.createdAt = Date{1700000000.0 + made_};
    return made;
  }
  // Keeps the order of pending() and matches the session id exactly, so edits of other chats in
  // the same queue never show up in the result.
  std::vector<ChatAction> pendingActions(const std::string& chat) const {
    std::vector<ChatAction> actions;
    for (const auto& e : store().pending()) {
      if (e.sessionId == chat) actions.push_back(e.action);
    }
    return actions;
  }

  move_test::ScratchFolder scratch_;
  // Number of edits built so far in the test; it gives each edit its own second, which lets a
  // merge that keeps the first edit's createdAt be told from one that takes the second's.
  int made_ = 0;
};

TEST_F(ChatEditStoreTest, NewIdsAndTheFirstAddCreateTheFile) {
  // The .9 shows that the fraction is dropped, not rounded: the id must carry 1700000000. The
  // prefix up to the second dash is 14 characters, so substr(14) below is the four-digit
  // hexadecimal tail.
  const std::string id = ChatEditStore::newId(Date{1700000000.9});
  ASSERT_EQ(id.size(), std::string("ce-1700000000-abcd").size());
  EXPECT_EQ(id.rfind("ce-1700000000-", 0), 0u);
  EXPECT_EQ(id.substr(14).find_first_not_of("0123456789abcdef"), std::string::npos);

  auto result = store().add(edit("local_a", ChatAction::archive));
  EXPECT_EQ(result.kind, Kind::queued);
  EXPECT_EQ(store().pending().size(), 1u);
  EXPECT_NE(contentOf(file()).find("\n  \"edits\" : ["), std::string::npos);  // pretty
  // Only the owner may read or write the queue file, and that has to hold from the add that
  // creates it.
  EXPECT_EQ(files_test::permissionsOf(file()), 0600u);
}

TEST_F(ChatEditStoreTest, MergesCancelsAndSupersedes) {
  auto first = edit("local_a", ChatAction::rename, "One");
  ASSERT_EQ(store().add(first).kind, Kind::queued);
  auto second = edit("local_a", ChatAction::rename, "Two");
  second.note = "window busy";
  auto merged = store().add(second);
  ASSERT_EQ(merged.kind, Kind::queued);
  // A second rename of the same chat folds into the waiting one: identity and age come from the
  // first edit, while title and note come from the second. A caller that kept the first id can
  // therefore still cancel the merged edit.
  EXPECT_EQ(merged.edit->id, first.id);
  EXPECT_EQ(merged.edit->createdAt, first.createdAt);
  EXPECT_EQ(merged.edit->newTitle, "Two");
  EXPECT_EQ(merged.edit->note, "window busy");
  EXPECT_EQ(store().pending(), std::vector<ChatEdit>{*merged.edit});

  auto unarchive = edit("local_a", ChatAction::unarchive);
  ASSERT_EQ(store().add(unarchive).kind, Kind::queued);
  // Archive meets a waiting unarchive, so the two cancel out and neither stays queued. The result
  // hands back the edit that was waiting, not the new one, and the unrelated rename is left in
  // place.
  auto cancelled = store().add(edit("local_a", ChatAction::archive));
  EXPECT_EQ(cancelled.kind, Kind::cancelled);
  EXPECT_EQ(cancelled.edit, unarchive);
  EXPECT_EQ(pendingActions("local_a"), std::vector<ChatAction>{ChatAction::rename});

  ASSERT_EQ(store().add(edit("local_b", ChatAction::archive)).kind, Kind::queued);
  ASSERT_EQ(store().add(edit("local_a", ChatAction::archive)).kind, Kind::queued);
  // A delete replaces everything waiting for its own chat, here the rename and the archive, so
  // local_a goes from two pending edits to one. The archive of local_b proves that the replacement
  // is limited to one chat.
  ASSERT_EQ(store().add(edit("local_a", ChatAction::delete_)).kind, Kind::queued);
  EXPECT_EQ(pendingActions("local_a"), std::vector<ChatAction>{ChatAction::delete_});
  EXPECT_EQ(pendingActions("local_b"), std::vector<ChatAction>{ChatAction::archive});
  // Once a delete waits, nothing more is accepted for that chat, not even another delete; the
  // refusal carries a reason instead of merging.
  for (ChatAction action : {ChatAction::rename, ChatAction::delete_, ChatAction::unarchive}) {
    auto refused = store().add(edit("local_a", action));
    EXPECT_EQ(refused.kind, Kind::refused);
    EXPECT_EQ(refused.reason, "A delete is already waiting for this chat");
  }
}

TEST_F(ChatEditStoreTest, CancelReturnsOnlyASavedRemovalOfAPendingEdit) {
  auto waiting = edit("local_a", ChatAction::archive);
  ASSERT_EQ(store().add(waiting).kind, Kind::queued);
  EXPECT_FALSE(store().cancel("ce-0-none"));

  // A removal that cannot be written is not reported as done: the edit would still run.
  const std::string good = contentOf(file());
  // The size limit applies to a whole process and would break later writes of the test itself, so
  // it is set in a child. Exit code 0 means cancel returned nothing, 1 means it claimed a removal,
  // and 2 means the limit could not be set.
  const int code = files_test::exitCodeOfChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // With four bytes allowed, a write of the queue fails partway. The signal ignored above would
    // otherwise kill the child before cancel could see the error.
    struct rlimit limit {
      4, 4
    };
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    return store().cancel(waiting.id) ? 1 : 0;
  });
  EXPECT_EQ(code, 0);
  // The parent reads the same bytes as before, so the failed write did not leave a cut-off queue
  // behind, and the cancel that follows still finds the edit.
  EXPECT_EQ(contentOf(file()), good);
  EXPECT_EQ(store().cancel(waiting.id), waiting);
  EXPECT_TRUE(store().pending().empty());
  EXPECT_FALSE(store().cancel(waiting.id));
}

TEST_F(ChatEditStoreTest, AnUndecodableFileIsSetAsideAndTheChangeSaved) {
  // Valid JSON of the wrong shape, since the id is a number; the second round uses text that is
  // not JSON at all. Both must be treated the same way.
  writeFile(file(), "{\"edits\": [{\"id\": 1}]}");
  const std::string name = "chat-edits.json.corrupt-";
  auto result = store().add(edit("local_a", ChatAction::archive));
  EXPECT_EQ(result.kind, Kind::queued);
  writeFile(file(), "not json");
  result = store().add(edit("local_b", ChatAction::archive));
  EXPECT_EQ(result.kind, Kind::queued);
  // The second add started again from an empty list, so only local_b is left; the edit of local_a
  // went aside with the file that was overwritten by hand.
  EXPECT_EQ(store().all().size(), 1u);
  std::vector<std::string> aside;
  for (const auto& entry : fs::directory_iterator(scratch_.path())) {
    const std::string entryName = entry.path().filename().string();
    if (entryName.rfind(name, 0) == 0) aside.push_back(entryName);
  }
  ASSERT_EQ(aside.size(), 2u);  // the second one got "-2" when the second was the same
}

TEST_F(ChatEditStoreTest, AFileThatCannotBeReadIsNeverReplaced) {
  // A file that exists but can't be read differs from one that reads but can't be decoded: the
  // first is left alone and the add refused, the second is moved aside and the add goes through.
  fs::create_directories(file());  // in the file's place: it cannot be read
  auto result = store().add(edit("local_a", ChatAction::archive));
  EXPECT_EQ(result.kind, Kind::refused);
  EXPECT_EQ(result.reason, "Couldn't save the change on the Mac");
  EXPECT_TRUE(fs::is_directory(file()));
  EXPECT_TRUE(store().pending().empty());
}

TEST_F(ChatEditStoreTest, RunDueAppliesWhatIsClosedAndOnlyWhatIsAsked) {
  writeFile(chatFolder() / "local_a.json", R"({"sessionId":"local_a","title":"Plan"})");
  auto rename = edit("local_a", ChatAction::rename, "Road");
  auto gone = edit("local_gone", ChatAction::archive);
  // Shares its chat with the rename but has another action and a folder that climbs out, so it is
  // queued as a separate edit and is judged only when it runs.
  auto badFolder = edit("local_a", ChatAction::archive);
  badFolder.folder = "acct/../x";
  auto otherProfile = edit("local_c", ChatAction::archive);
  otherProfile.profileId = "p9";
  otherProfile.profileName = "Side";
  auto end = edit("local_d", ChatAction::end);
  for (const auto& e : {rename, gone, badFolder, otherProfile, end}) {
    ASSERT_EQ(store().add(e).kind, Kind::queued);
  }

  // An empty id set asks for no edits at all, while nullopt further down sets no limit by id.
  // Mixing up the two would turn a request for nothing into a run of the whole queue.
  EXPECT_TRUE(store().runDue(profiles(), {}, std::set<std::string>{}, Date{5}).empty());
  // Naming p1 in the second argument holds back its four edits. The p9 edit is not held back, and
  // as no such profile is in the list, it finishes at once with a note about the missing window.
  EXPECT_TRUE(store().runDue(profiles(), {"p1"}, std::nullopt, Date{5}).size() == 1u);  // p9
  EXPECT_EQ(store().pending().size(), 4u);
  auto still = store().pending();
  // An edit that was held back is left unmarked, so a later run still treats it as due.
  EXPECT_FALSE(still[0].finishedAt);

  auto ran = store().runDue(profiles(), {}, std::nullopt, Date{6});
  // The four results follow queue order: the rename succeeds, and the other three finish with a
  // note that says why they couldn't be applied. One bad edit doesn't stop those after it.
  ASSERT_EQ(ran.size(), 4u);
  EXPECT_EQ(ran[0].status, ChatEdit::Status::done);
  EXPECT_FALSE(ran[0].note);
  EXPECT_FALSE(ran[0].backupDir);
  EXPECT_EQ(ran[0].finishedAt, Date{6});
  EXPECT_EQ(ran[1].note, "the chat's record isn't on the Mac any more");
  EXPECT_EQ(ran[2].note, "invalid folder acct/../x");
  EXPECT_EQ(ran[3].note, "not a desktop chat change");
  // Position 3 is where the p9 edit was queued; finishing it in the earlier run didn't move it
  // within the file.
  EXPECT_EQ(store().all()[3].note, "the Side window isn't set up on this Mac any more");
  EXPECT_NE(contentOf(chatFolder() / "local_a.json").find("\"title\":\"Road\""), std::string::npos);
  EXPECT_TRUE(store().pending().empty());
}

TEST_F(ChatEditStoreTest, ADoneDeleteNamesItsBackup) {
  writeFile(chatFolder() / "local_a.json", R"({"sessionId":"local_a","title":"Plan"})");
  ASSERT_EQ(store().add(edit("local_a", ChatAction::delete_)).kind, Kind::queued);
  auto ran = store().runDue(profiles(), {}, std::nullopt, Date{1700000000});
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_EQ(ran[0].status, ChatEdit::Status::done);
  ASSERT_TRUE(ran[0].backupDir);
  // The manifest sits inside the backup folder the edit names, so the stored edit alone is enough
  // to find what a restore needs.
  EXPECT_TRUE(fs::exists(fs::path(*ran[0].backupDir) / "delete.json"));
  EXPECT_EQ(fs::path(*ran[0].backupDir).parent_path(), scratch_.path() / "deleted-chats");
}

TEST_F(ChatEditStoreTest, PruningDropsTheOldestFinishedByPositionOnly) {
  ChatEditStore::File content;
  // Exactly 100 finished edits, with ids from ce-1-1000 to ce-1-1099. The file is written directly
  // so that their status and the shared id below can be set freely.
  for (int i = 0; i < 100; ++i) {
    ChatEdit e = edit("local_f", ChatAction::archive);
    e.id = "ce-1-" + std::to_string(1000 + i);
    e.status = ChatEdit::Status::failed;
    content.edits.push_back(e);
  }
  ChatEdit sharing = edit("local_p", ChatAction::archive);
  sharing.id = content.edits[0].id;  // a pending edit that shares the oldest finished one's id
  content.edits.push_back(sharing);
  ChatEdit last = edit("local_q", ChatAction::end);
  content.edits.push_back(last);
  writeFile(file(), *json::encode(content, json::Style::enginePretty()));

  // Running only the last edit makes it the 101st finished one, so one has to go. Of 102 entries
  // 101 remain, and the list now starts at ce-1-1001.
  auto ran = store().runDue(profiles(), {}, std::set<std::string>{last.id}, Date{7});
  ASSERT_EQ(ran.size(), 1u);
  auto all = store().all();
  ASSERT_EQ(all.size(), 101u);
  EXPECT_EQ(all[0].id, "ce-1-1001");
  // Dropping by id would also have removed this pending edit, because it shares ce-1-1000 with the
  // entry that was pruned.
  EXPECT_EQ(store().pending(), std::vector<ChatEdit>{sharing});
}

TEST_F(ChatEditStoreTest, ChangesFromTwoProcessesAreNeverLost) {
  const int perProcess = 20;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Each process uses its own chat names, so no two edits can merge or cancel, and the final count
  // is a plain sum.
  const std::string who = child == 0 ? "local_child" : "local_parent";
  for (int i = 0; i < perProcess; ++i) {
    ChatEdit e = edit(who + std::to_string(i), ChatAction::archive);
    if (store().add(e).kind != Kind::queued && child == 0) ::_exit(1);
  }
  // Leaves without returning into the test framework: otherwise the child would run the fixture's
  // destructors and report results as a second copy of the test program.
  if (child == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // All 40 must be there. Two processes that read the same list and then both wrote it would lose
  // one of the changes, and the count would fall short. A failed add in the parent shows up here
  // too.
  EXPECT_EQ(store().pending().size(), static_cast<std::size_t>(2 * perProcess));
}

TEST_F(ChatEditStoreTest, AQueuedDeleteMovesNothingOutsideTheChatsTranscripts) {
  const std::string session = "0c6f9a53-1111-4222-8333-444455556666";
  writeFile(chatFolder() / "local_a.json",
            R"({"sessionId":"local_a","title":"Plan","cliSessionId":")" + session + R"("})");
  const fs::path outside = scratch_.path() / "home/notes.txt";
  writeFile(outside, "mine\n");
  auto remove = edit("local_a", ChatAction::delete_);
  // The path comes from the queued edit, not from the chat's record, so it has to be checked
  // against the chat's session when the delete runs. Adding the edit does not refuse it.
  remove.transcripts = std::vector<std::string>{outside.string()};
  ASSERT_EQ(store().add(remove).kind, Kind::queued);
  auto ran = store().runDue(profiles(), {}, std::nullopt, Date{1700000000});
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_EQ(ran[0].status, ChatEdit::Status::failed);
  EXPECT_EQ(ran[0].note, "the delete names a file that isn't one of the chat's transcripts: " +
                             outside.string());
  EXPECT_EQ(contentOf(outside), "mine\n");
  EXPECT_TRUE(fs::exists(chatFolder() / "local_a.json"));
  // No backup folder exists either, so the refusal came before the first step of the delete and
  // there is nothing to undo.
  EXPECT_FALSE(fs::exists(scratch_.path() / "deleted-chats"));
}

TEST_F(ChatEditStoreTest, ADeletePlanNamingAnotherPlaceIsSetAsideAndNotFollowed) {
  writeFile(chatFolder() / "local_a.json", R"({"sessionId":"local_a","title":"Plan"})");
  auto remove = edit("local_a", ChatAction::delete_);
  ASSERT_EQ(store().add(remove).kind, Kind::queued);
  const fs::path outside = scratch_.path() / "home/notes.txt";
  writeFile(outside, "mine\n");
  // The name matches the run below: 1700000000 is 2023-11-14 22:13:20 in UTC, followed by the chat
  // id. The plan in it carries the queued edit's id and the running state, as an interrupted
  // delete would leave it.
  const fs::path backup = scratch_.path() / "deleted-chats/20231114-221320-local_a";
  writeFile(backup / "archived-sessions.idx", "overwritten\n");
  MovePlan plan{remove.id, "local_a", MovePlan::State::running, std::nullopt, {}};
  // The first step stays within the backup and the chat folder; the second names the notes file.
  // One outside path is enough to reject the whole plan, so the harmless step must not run either.
  plan.steps = {{MoveStep::Kind::moveFolder, (backup / "record.json").string(),
                 (chatFolder() / "local_a.json").string(), std::nullopt},
                {MoveStep::Kind::writeIndex, outside.string(), std::nullopt,
                 (backup / "archived-sessions.idx").string()}};
  writeFile(backup / "plan.json", *json::encode(plan, json::Style::enginePretty()));

  auto ran = store().runDue(profiles(), {}, std::nullopt, Date{1700000000});
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_EQ(ran[0].status, ChatEdit::Status::failed);
  EXPECT_EQ(ran[0].note, "its plan names a place outside the delete (" + outside.string() +
                             "), so it was set aside and not followed. The backup is in " +
                             backup.string());
  EXPECT_EQ(contentOf(outside), "mine\n");
  EXPECT_TRUE(fs::exists(chatFolder() / "local_a.json"));
  EXPECT_FALSE(fs::exists(backup / "plan.json"));
  // The rejected plan is renamed rather than removed, with a suffix that isn't fixed, so only the
  // start of the name is compared.
  bool asideKept = false;
  for (const auto& name : files_test::namesIn(backup)) {
    asideKept = asideKept || name.rfind("plan.json.corrupt-", 0) == 0;
  }
  EXPECT_TRUE(asideKept);
}

// Deletes, archives and unarchives in the queue, killed midway: two deletes (one archived, with
// a transcript and its companion folder; one over an older tombstone), an archive and an
// unarchive.
class ChatEditStoreKilled : public ChatEditStoreTest {
 protected:
  static constexpr const char* kFirst = "0c6f9a53-1111-4222-8333-444455556666";
  static constexpr const char* kSecond = "7d2e1b44-aaaa-4bbb-8ccc-dddddddddddd";
  fs::path project() const { return scratch_.path() / ".claude/projects/-w"; }
  fs::path transcriptOf(const char* session) const {
    return project() / (std::string(session) + ".jsonl");
  }
  fs::path backups() const { return scratch_.path() / "deleted-chats"; }
  // Same queue file and backups as store(), with only the file operations swapped, so a run
  // through these can be interrupted and then looked at through store().
  ChatEditStore storeWith(const MoveFileOps& ops) const {
    return ChatEditStore(file(), backups(), ops);
  }
  std::vector<ChatEdit> runAll(const MoveFileOps& ops) const {
    return storeWith(ops).runDue(profiles(), {}, std::nullopt, Date{1700000000});
  }
  void queueFour() {
    // Called again for every round, so leftovers of the previous round, including its queue,
    // backups and restored chats, must go first.
    for (const auto& entry : fs::directory_iterator(scratch_.path())) fs::remove_all(entry.path());
    records_ = {
        {"local_d1", std::string(R"({"sessionId":"local_d1","title":"D1","isArchived":true,)") +
                         R"("cliSessionId":")" + kFirst + R"("})"},
        {"local_d2", std::string(R"({"sessionId":"local_d2","title":"D2","cliSessionId":")") +
                         kSecond + R"("})"},
        {"local_a", R"({"sessionId":"local_a","title":"A"})"},
        {"local_u", R"({"sessionId":"local_u","title":"U","isArchived":true})"},
    };
    for (const auto& [id, bytes] : records_) writeFile(chatFolder() / (id + ".json"), bytes);
    // Lists exactly the two chats whose records say isArchived, so flag and list agree at the
    // start and any later disagreement comes from the run.
    writeFile(chatFolder() / "archived-sessions.idx", R"({"archived":["local_d1","local_u"]})");
    writeFile(chatFolder() / "deleted_d2", "1600000000000");
    writeFile(transcriptOf(kFirst), "first\n");
    writeFile(project() / kFirst / "subagents/a.jsonl", "sub\n");
    writeFile(transcriptOf(kSecond), "second\n");
    auto first = edit("local_d1", ChatAction::delete_);
    first.transcripts = std::vector<std::string>{transcriptOf(kFirst).string()};
    auto second = edit("local_d2", ChatAction::delete_);
    second.transcripts = std::vector<std::string>{transcriptOf(kSecond).string()};
    // Deletes alternate with archive changes, so an interruption can fall with finished work
    // before it and untouched work after it.
    for (const auto& queued : {first, edit("local_a", ChatAction::archive), second,
                               edit("local_u", ChatAction::unarchive)}) {
      ASSERT_EQ(store().add(queued).kind, Kind::queued);
    }
  }
  // A record that can't be parsed counts as not archived, which makes the check for a finished
  // archive fail instead of crash.
  bool archivedFlag(const std::string& id) const {
    auto record = json::parse(contentOf(chatFolder() / (id + ".json")));
    return record && (*record)["isArchived"] == true;
  }
  bool listed(const std::string& id) const {
    const auto ids = SessionMover::readArchived(chatFolder());
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }
  // A deleted chat as it was: its record, transcript (and companion) and tombstone.
  void expectAsItWas(const std::string& id, const char* session) {
    EXPECT_EQ(contentOf(chatFolder() / (id + ".json")), records_.at(id));
    EXPECT_EQ(contentOf(transcriptOf(session)), id == "local_d1" ? "first\n" : "second\n");
    if (id == "local_d1") {
      EXPECT_EQ(contentOf(project() / kFirst / "subagents/a.jsonl"), "sub\n");
      EXPECT_TRUE(listed(id));
      // This chat had no tombstone before, so one left behind means the delete was only partly
      // undone. The other chat had an older one, which must come back with its old bytes.
      EXPECT_FALSE(fs::exists(chatFolder() / "deleted_d1"));
    } else {
      EXPECT_EQ(contentOf(chatFolder() / "deleted_d2"), "1600000000000");
    }
  }
  // What must hold after the next run: no edit pending, the archive and unarchive done, each
  // delete either done with a manifest restore accepts, or failed with its chat as it was.
  void expectSettled() {
    (void)runAll(MoveFileOps::real());
    // Stops here if anything still waits, because the checks below assume that each edit has
    // reached a final status.
    ASSERT_TRUE(store().pending().empty());
    for (const auto& done : store().all()) {
      SCOPED_TRACE(done.sessionId + ": " + done.note.value_or(""));
      if (done.action != ChatAction::delete_) {
        ASSERT_EQ(done.status, ChatEdit::Status::done);
        const bool archived = done.action == ChatAction::archive;
        EXPECT_EQ(archivedFlag(done.sessionId), archived);
        EXPECT_EQ(listed(done.sessionId), archived);
        continue;
      }
      const char* session = done.sessionId == "local_d1" ? kFirst : kSecond;
      if (done.status == ChatEdit::Status::failed) {
        EXPECT_EQ(done.note, "interrupted, and put back as it was");
        expectAsItWas(done.sessionId, session);
        continue;
      }
      ASSERT_EQ(done.status, ChatEdit::Status::done);
      EXPECT_FALSE(fs::exists(chatFolder() / (done.sessionId + ".json")));
      EXPECT_FALSE(fs::exists(transcriptOf(session)));
      ASSERT_TRUE(done.backupDir);
      // Restoring puts the files back on disk, so the checks that they are gone have to come
      // before it. Afterwards the bytes are compared with what queueFour wrote.
      auto restored = ChatEditor::restore(*done.backupDir);
      ASSERT_TRUE(restored) << restored.error().message;
      EXPECT_EQ(contentOf(chatFolder() / (done.sessionId + ".json")), records_.at(done.sessionId));
      EXPECT_EQ(contentOf(transcriptOf(session)),
                done.sessionId == "local_d1" ? "first\n" : "second\n");
      if (done.sessionId == "local_d1") {
        EXPECT_TRUE(listed("local_d1"));
      }
    }
  }

  // Original bytes of each chat's record by chat id, kept so that a chat put back or restored can
  // be compared exactly.
  std::map<std::string, std::string> records_;
};

TEST_F(ChatEditStoreKilled, AnEditKilledAtAnyCallIsSettledByTheNextRun) {
  queueFour();
  // One run without interruption first: it shows that all four edits are due, so a later failure
  // can be blamed on the kill.
  ASSERT_EQ(runAll(MoveFileOps::real()).size(), 4u);
  // Summed over all rounds. The checks at the end require more than three of each outcome, as
  // otherwise the rounds could all take the same path and leave the other untested.
  int done = 0, putBack = 0;
  // By hand, NIMBREL_EDIT_KILL_ROUNDS=100 adds kills at random moments.
  move_test::killAtEveryCall([&] { queueFour(); },
                             [&](const MoveFileOps& ops) { (void)runAll(ops); },
                             [&] {
                               for (const auto& edit : store().all()) {
                                 // A delete is never recorded failed before the next run settles
                                 // it.
                                 EXPECT_FALSE(edit.action == ChatAction::delete_ &&
                                              edit.status == ChatEdit::Status::failed)
                                     << edit.sessionId << ": " << edit.note.value_or("");
                               }
                               expectSettled();
                               // Statuses are read again because the next run has just decided
                               // them; before it, an interrupted delete has no final status to
                               // count.
                               for (const auto& edit : store().all()) {
                                 if (edit.action != ChatAction::delete_) continue;
                                 done += edit.status == ChatEdit::Status::done;
                                 putBack += edit.status == ChatEdit::Status::failed;
                               }
                             },
                             "NIMBREL_EDIT_KILL_ROUNDS");
  EXPECT_GT(putBack, 3);
  EXPECT_GT(done, 3);
}

}  // namespace
}  // namespace nimbrel::chat_edit_store_test
