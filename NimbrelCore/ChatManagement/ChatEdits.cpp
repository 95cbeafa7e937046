/*
 * Keeps a queue of chat changes in a JSON file and carries them out when the chat's profile is not
 * running. Adding an edit first reconciles it with those waiting for the same chat, so the queue
 * holds no contradictions. A run settles deletes that were cut short, then applies the due edits
 * one by one through ChatEditor and records each outcome in the queue. An edit's id also names its
 * delete plan, which is how a later run finds the backup that belongs to it.
 */
#include "NimbrelCore/ChatManagement/ChatEdits.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "NimbrelCore/ChatManagement/ChatEditor.hpp"
#include "NimbrelCore/ChatManagement/MovePlan.hpp"
#include "NimbrelCore/ChatManagement/PlanPlaces.hpp"
#include "NimbrelCore/ChatManagement/QueueFile.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "NimbrelProtocol/Numeric.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/FileLock.hpp"
#include "Platform/OutsideFile.hpp"
#include "Platform/SetAside.hpp"
#include "Platform/Uuid.hpp"

namespace nimbrel {

NIMBREL_JSON_DEFINE(ChatEditStore::File)

namespace fs = std::filesystem;

namespace chat_edits_detail {

std::string quoted(const std::string& text) {
  return "\u201c" + text + "\u201d";
}

bool isPending(const ChatEdit& edit) {
  return edit.status == ChatEdit::Status::pending;
}

// Rename and delete have no opposite, so add never cancels them against another edit.
bool opposite(ChatAction a, ChatAction b) {
  return (a == ChatAction::archive && b == ChatAction::unarchive) ||
         (a == ChatAction::unarchive && b == ChatAction::archive);
}

}  // namespace chat_edits_detail

using namespace chat_edits_detail;

// Builds the sentence shown for an edit. A finished rename from A to B reads: Renamed “A” to “B”.
std::string outcome(const ChatEdit& edit) {
  switch (edit.status) {
    case ChatEdit::Status::pending:
      return edit.waitingLine();
    case ChatEdit::Status::done: {
      std::string text =
          edit.action == ChatAction::rename
              ? "Renamed " + quoted(edit.title) + " to " + quoted(edit.newTitle.value_or(""))
              : std::string(done(edit.action)) + " " + quoted(edit.title);
      // Deletes are what set a backup folder, so renames and archive changes end without this
      // part.
      if (edit.backupDir) text += ". A copy is kept in " + *edit.backupDir;
      return text;
    }
    case ChatEdit::Status::failed:
      // The note follows a colon, which is why ChatEditor's errors are lower-case clauses.
      return "Couldn't " + std::string(label(edit.action)) + " " + quoted(edit.title) + ": " +
             edit.note.value_or("unknown error");
  }
  return edit.waitingLine();
}

// Keeps a pointer to `ops`, not a copy: the caller's object must outlive the store.
ChatEditStore::ChatEditStore(fs::path url, fs::path backups, const MoveFileOps& ops)
    : url_(std::move(url)), backups_(std::move(backups)), ops_(&ops) {}

// Gives queue_file the test for a finished edit: done and failed both count, pending does not.
bool ChatEditStore::updateList(const std::function<void(std::vector<ChatEdit>&)>& change) const {
  return queue_file::update(
      url_, &File::edits, kFinishedKept, [](const ChatEdit& edit) { return !isPending(edit); },
      change);
}

std::vector<ChatEdit> ChatEditStore::all() const {
  return queue_file::read(url_, &File::edits);
}

std::vector<ChatEdit> ChatEditStore::pending() const {
  auto edits = queue_file::read(url_, &File::edits);
  std::erase_if(edits, [](const ChatEdit& edit) { return !isPending(edit); });
  return edits;
}

// The rules are tried in order: a waiting delete refuses, the same action merges, the opposite
// action cancels, and anything else is queued. Only pending edits of the same chat take part, so
// finished ones neither block nor change.
ChatEditStore::AddResult ChatEditStore::add(const ChatEdit& edit) const {
  auto [result, saved] = update([&](std::vector<ChatEdit>& edits) -> AddResult {
    auto sameChat = [&](const ChatEdit& other) {
      return other.sessionId == edit.sessionId && isPending(other);
    };
    // A pass of its own over the whole list, so that a delete further down is found before an
    // earlier edit can merge or cancel.
    for (const auto& other : edits) {
      if (sameChat(other) && other.action == ChatAction::delete_) {
        return {AddResult::Kind::refused, std::nullopt,
                "A delete is already waiting for this chat"};
      }
    }
    for (auto& other : edits) {
      if (sameChat(other) && other.action == edit.action) {
        // The waiting edit keeps its id and place and takes the newer name: renaming to B and then
        // to C leaves one rename to C. The caller gets that older edit back, so its id may differ
        // from the one passed in.
        if (edit.action == ChatAction::rename) other.newTitle = edit.newTitle;
        if (edit.note) other.note = edit.note;
        return {AddResult::Kind::queued, other, {}};
      }
    }
    for (auto it = edits.begin(); it != edits.end(); ++it) {
      if (sameChat(*it) && opposite(it->action, edit.action)) {
        // Copied before the erase, which ends the life of the element. With an archive waiting, an
        // unarchive removes it and is not queued itself, so the chat stays as it is.
        ChatEdit cancelled = *it;
        edits.erase(it);
        return {AddResult::Kind::cancelled, std::move(cancelled), {}};
      }
    }
    // A delete makes the chat's other waiting changes pointless: a queued rename and archive both
    // give way to it.
    if (edit.action == ChatAction::delete_) std::erase_if(edits, sameChat);
    edits.push_back(edit);
    return {AddResult::Kind::queued, edit, {}};
  });
  // Whatever was decided in memory did not reach the file, so the result is dropped and the edit
  // reported as refused.
  if (!saved)
    return {AddResult::Kind::refused, std::nullopt, "Couldn't save the change on the Mac"};
  return result;
}

// Gives nothing for an unknown id, for an edit already done or failed, and when the list could not
// be saved. The caller cannot tell these apart.
std::optional<ChatEdit> ChatEditStore::cancel(const std::string& id) const {
  auto [removed, saved] = update([&](std::vector<ChatEdit>& edits) -> std::optional<ChatEdit> {
    for (auto it = edits.begin(); it != edits.end(); ++it) {
      if (it->id == id && isPending(*it)) {
        ChatEdit edit = *it;
        edits.erase(it);
        return edit;
      }
    }
    return std::nullopt;
  });
  if (!saved) return std::nullopt;
  return removed;
}

// Returns true when the edit now has an outcome. False leaves it pending and untouched, for runDue
// to apply in the usual way.
bool ChatEditStore::settleInterrupted(ChatEdit& edit, const std::vector<Profile>& profiles,
                                      Date now) const {
  auto profile = std::find_if(profiles.begin(), profiles.end(),
                              [&](const Profile& p) { return p.id == edit.profileId; });
  if (profile == profiles.end() || !ChatEditor::validFolder(edit.folder)) return false;
  auto found = move_plan::find(backups_, edit.id, edit.sessionId);
  // No plan means that nothing was moved, since deleteChat saves the plan before its first step.
  // The delete can then start from the beginning.
  if (!found) return false;
  auto& [plan, backup] = *found;
  // Describes where this delete may reach. strayInDelete compares the plan's steps with it,
  // because the plan was read back from disk.
  plan_places::DeletePlaces places{
      edit.sessionId, {}, ChatEditor::folder(*profile, edit.folder), backup};
  // The chat's transcripts are known from its record, wherever the delete left it.
  auto record = ChatEditor::record(edit.sessionId, places.folder);
  if (!record) record = ChatEditor::record("record", backup);  // kept there as record.json
  if (record) places.transcriptIds = plan_places::transcriptIds(record->node());
  auto settled = move_plan::settle(
      plan, backup, [&](const MoveStep& step) { return plan_places::strayInDelete(step, places); },
      *ops_);
  // Starts from the worst case, failed with the backup named, and the cases below change what
  // differs. Clearing the note keeps an old one from showing on a delete that ended well.
  edit.finishedAt = now;
  edit.status = ChatEdit::Status::failed;
  edit.backupDir = backup.string();
  edit.note.reset();
  switch (settled.kind) {
    // Whether the earlier run had finished or the steps were completed just now, the chat is
    // deleted and the backup stays.
    case move_plan::Settled::Kind::finished:
    case move_plan::Settled::Kind::completed:
      edit.status = ChatEdit::Status::done;
      break;
    case move_plan::Settled::Kind::rolledBack: {
      // Nothing of the chat is left in the backup: it goes, its plan first.
      (void)ops_->remove(backup / MovePlan::fileName);
      std::error_code ignored;
      fs::remove_all(backup, ignored);
      edit.backupDir.reset();
      edit.note = "interrupted, and put back as it was";
      break;
    }
    // The backup folder is kept and named, as it may still hold files of the chat.
    case move_plan::Settled::Kind::rollBackIncomplete:
      edit.note = "interrupted, and putting it back was incomplete (" + settled.detail +
                  "). What was moved is in " + backup.string();
      break;
    case move_plan::Settled::Kind::strayed:
      edit.note = "its plan names a place outside the delete (" + settled.detail +
                  "), so it was set aside and not followed. The backup is in " + backup.string();
      break;
  }
  return true;
}

// Returns copies of the edits that got an outcome in this run, settled deletes first. Edits of a
// running profile stay pending for a later run.
std::vector<ChatEdit> ChatEditStore::runDue(const std::vector<Profile>& profiles,
                                            const std::set<std::string>& running,
                                            const std::optional<std::set<std::string>>& only,
                                            Date now) const {
  auto mayRun = [&](const ChatEdit& edit) {
    return isPending(edit) && running.count(edit.profileId) == 0;
  };
  std::vector<ChatEdit> ran;
  // Deletes an earlier run left midway are settled before any new edit starts.
  (void)updateList([&](std::vector<ChatEdit>& edits) {
    // `only` is not consulted here: an interrupted delete is settled even when the caller asked
    // for other edits, since its files may lie in two places. All are settled within one update of
    // the list.
    for (auto& edit : edits) {
      if (mayRun(edit) && edit.action == ChatAction::delete_ &&
          settleInterrupted(edit, profiles, now)) {
        ran.push_back(edit);
      }
    }
  });
  // One edit per locked read-modify-write, so the file is saved after each.
  queue_file::runEach<ChatEdit>(
      [this](const auto& change) { return updateList(change); },
      [&](const ChatEdit& edit) { return mayRun(edit) && (!only || only->count(edit.id) > 0); },
      [&](ChatEdit& edit, std::vector<ChatEdit>&) {
        // A failure is final too: the edit leaves the pending state with its reason as the note
        // and is not tried again.
        auto applied = apply(edit, profiles, backups_, now, *ops_);
        if (applied) {
          edit.status = ChatEdit::Status::done;
          // Empty after a rename or an archive change, as those make no backup.
          edit.backupDir = *applied;
          edit.note.reset();
        } else {
          edit.status = ChatEdit::Status::failed;
          edit.note = applied.error().message;
        }
        edit.finishedAt = now;
        // Copied once status, note and time are set, so the caller gets the edit as it goes into
        // the queue.
        ran.push_back(edit);
      });
  return ran;
}

// Success carries the backup folder's path for a delete and an empty optional for the others; an
// error's message becomes the edit's note.
Expected<std::optional<std::string>> ChatEditStore::apply(const ChatEdit& edit,
                                                          const std::vector<Profile>& profiles,
                                                          const fs::path& backups, Date now,
                                                          const MoveFileOps& ops) {
  // Tested first, because the text becomes part of a path further down.
  if (!ChatEditor::validFolder(edit.folder)) return Error{"invalid folder " + edit.folder};
  auto profile = std::find_if(profiles.begin(), profiles.end(),
                              [&](const Profile& p) { return p.id == edit.profileId; });
  if (profile == profiles.end()) {
    return Error{"the " + edit.profileName + " window isn't set up on this Mac any more"};
  }
  const fs::path folder = ChatEditor::folder(*profile, edit.folder);
  switch (edit.action) {
    case ChatAction::rename:
      if (auto renamed =
              ChatEditor::rename(edit.sessionId, folder, edit.newTitle.value_or(""), ops);
          !renamed) {
        return renamed.error();
      }
      return std::optional<std::string>();
    case ChatAction::archive:
    case ChatAction::unarchive:
      if (auto changed = ChatEditor::setArchived(edit.action == ChatAction::archive, edit.sessionId,
                                                 folder, ops);
          !changed) {
        return changed.error();
      }
      return std::optional<std::string>();
    case ChatAction::delete_: {
      std::vector<fs::path> transcripts;
      // An edit without transcripts still deletes the chat: the record alone moves.
      for (const auto& path : edit.transcripts.value_or(std::vector<std::string>{})) {
        transcripts.emplace_back(path);
      }
      // The edit's id goes along as the plan's name, so settleInterrupted can match the backup to
      // this edit after a crash.
      auto backup =
          ChatEditor::deleteChat(edit.sessionId, folder, transcripts, backups, now, ops, edit.id);
      if (!backup) return backup.error();
      return std::optional<std::string>(backup->string());
    }
    // Not changes to a desktop chat's record, so they end in the error below.
    case ChatAction::end:
    case ChatAction::remove:
      break;
  }
  return Error{"not a desktop chat change"};
}

std::string ChatEditStore::newId(Date now) {
  std::string uuid = randomUuidOrAbort().substr(0, 4);
  // Taken as unsigned char because tolower is undefined for negative values.
  std::transform(uuid.begin(), uuid.end(), uuid.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return "ce-" + std::to_string(toInt64(std::floor(now.seconds)).value_or(0)) + "-" + uuid;
}

}  // namespace nimbrel
