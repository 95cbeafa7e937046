/*
 * Carries out one action on a chat and returns whether it succeeded, a sentence for the person
 * and, when it was queued, the waiting edit. perform sends command ids to CommandRuns, terminal
 * chats to a transcript rename and the rest to desktop. desktop looks at the waiting edits first,
 * then tries the running window, and changes the record directly only when the profile is not
 * running; a window that fails leads to the queue. The object holds just its collaborators, and
 * profiles are fetched anew whenever they are needed.
 */
#include "NimbrelCore/ChatManagement/ChatManager.hpp"

#include <algorithm>

#include "NimbrelCore/ChatManagement/ChatEditor.hpp"
#include "NimbrelCore/ChatManagement/ChatLocations.hpp"
#include "NimbrelCore/Desktop/SessionIndex.hpp"
#include "NimbrelCore/TerminalSessions/CommandRuns.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel {

namespace fs = std::filesystem;

namespace chat_manager_detail {

std::string quotedTitle(const std::string& text) {
  return "\u201C" + text + "\u201D";
}

std::string verb(ChatAction action) {
  return std::string(label(action));
}

// Whether the chat's record already shows the change.
bool recordShows(ChatAction action, const std::string& newTitle, const fs::path& recordFolder,
                 const std::string& chatId) {
  const fs::path file = ChatEditor::recordURL(chatId, recordFolder);
  auto object = ChatEditor::record(chatId, recordFolder);
  // Null when the record cannot be read. Archive and unarchive then both count as not shown,
  // because nothing proves the state.
  const json::Node* node = object ? &object->node() : nullptr;
  auto flag = [&](const char* key) {
    // A missing or non-boolean flag counts as false.
    if (!node) return false;
    auto found = node->find(key);
    return found != node->end() && found->is_boolean() && found->get<bool>();
  };
  switch (action) {
    case ChatAction::rename: {
      if (node) {
        auto title = node->find("title");
        if (title != node->end() && title->is_string()) {
          return title->get<std::string>() == newTitle;
        }
      }
      // Without a title text in the record, only an empty new title matches. perform turns down
      // empty names for a rename, so for its callers this means "not shown yet".
      return newTitle.empty();
    }
    case ChatAction::archive:
      return flag("isArchived");
    case ChatAction::unarchive:
      // The record must be readable: flag is also false for a missing record, which would
      // otherwise pass for an unarchived chat.
      return node != nullptr && !flag("isArchived");
    case ChatAction::delete_: {
      std::error_code error;
      // Tests the file itself, not the parsed object, so a damaged record that is still there does
      // not count as deleted.
      return !fs::exists(fs::symlink_status(file, error));
    }
    // These two leave no mark in a chat record, so they are reported as not shown.
    case ChatAction::end:
    case ChatAction::remove:
      break;
  }
  return false;
}

}  // namespace chat_manager_detail

using namespace chat_manager_detail;

ChatManager::ChatManager(ChatEditStore edits, std::function<std::vector<Profile>()> profiles,
                         std::function<bool(const Profile&)> isRunning,
                         std::function<std::vector<fs::path>(const SessionInfo&)> transcripts,
                         Window window, fs::path commandDir, std::function<Date()> now)
    : edits_(std::move(edits)),
      profiles_(std::move(profiles)),
      isRunning_(std::move(isRunning)),
      transcripts_(std::move(transcripts)),
      window_(std::move(window)),
      commandDir_(std::move(commandDir)),
      now_(std::move(now)) {}

ChatManager::Outcome ChatManager::perform(ChatAction action, const std::string& chatId,
                                          const std::optional<SessionInfo>& given,
                                          const std::optional<std::string>& title) const {
  // The prefix is tested before any lookup: such an id names a command run and has no chat record
  // to find.
  if (chatId.rfind("cmd-", 0) == 0) return command(action, chatId);
  // What the caller already knows wins; the disk is searched only when no session was given.
  std::optional<SessionInfo> chat = given ? given : archivedChat(chatId);
  if (!chat) return {false, "That chat isn't on the Mac any more", std::nullopt};
  // Checked before the title, so a rename that the chat does not support gives this reason instead
  // of asking for a name.
  if (auto reason = ChatActions::unsupportedReason(action, *chat)) {
    return {false, "Can't " + verb(action) + " this chat: " + *reason, std::nullopt};
  }
  // No title and a title with nothing left after cleaning both become empty text, which only a
  // rename turns down.
  const std::string cleaned = ChatActions::cleanTitle(title).value_or("");
  if (action == ChatAction::rename && cleaned.empty()) {
    return {false, "Give the chat a name", std::nullopt};
  }
  // Whatever action gets this far on a terminal chat runs as a rename, so unsupportedReason has to
  // refuse the others above.
  if (chat->isTerminalChat()) return renameTerminal(*chat, cleaned);
  return desktop(action, *chat, cleaned);
}

ChatManager::Outcome ChatManager::command(ChatAction action, const std::string& id) const {
  if (action != ChatAction::end && action != ChatAction::remove) {
    return {false, "A terminal session can only be ended or removed", std::nullopt};
  }
  // The check above leaves two possible actions, so everything that is not end is remove here.
  RetryResult result = action == ChatAction::end ? CommandRuns::end(id, commandDir_)
                                                 : CommandRuns::remove(id, commandDir_);
  if (result) return {true, result.text(), std::nullopt};
  return {false, result.error().message, std::nullopt};
}

// Builds the session from its record on disk, searching the current profiles; used when the caller
// passed none.
std::optional<SessionInfo> ChatManager::archivedChat(const std::string& id) const {
  auto located = ChatEditor::locate(id, profiles_());
  if (!located) return std::nullopt;
  const fs::path folder = ChatEditor::folder(located->profile, located->folder);
  auto chat =
      SessionIndex::parse(ChatEditor::recordURL(id, folder), located->profile.id, located->folder);
  // desktop needs this folder to find the record again and gives up when it is not valid.
  if (chat) chat->folder = located->folder;
  auto object = ChatEditor::record(id, folder);
  if (!object) return chat;
  auto flag = object->node().find("isArchived");
  if (flag != object->node().end() && flag->is_boolean() && flag->get<bool>()) return chat;
  // The record's own flag did not say archived, so the folder's list decides; an id found there
  // marks the chat as archived.
  const auto listed = SessionMover::readArchived(folder);
  if (chat && std::find(listed.begin(), listed.end(), id) != listed.end()) chat->isArchived = true;
  return chat;
}

ChatManager::Outcome ChatManager::renameTerminal(const SessionInfo& chat,
                                                 const std::string& title) const {
  const auto files = transcripts_(chat);
  if (files.empty()) {
    return {false, "Couldn't rename it: its transcript isn't on the Mac any more", std::nullopt};
  }
  // The transcript is renamed under the command-line session id; a missing or empty one falls back
  // to the chat's own id.
  const std::string sessionId =
      chat.cliSessionId && !chat.cliSessionId->empty() ? *chat.cliSessionId : chat.id;
  // Only the first transcript receives the new name, so the order in which transcripts_ returns
  // the files matters.
  if (auto renamed = ChatEditor::renameTranscript(files.front(), sessionId, title); !renamed) {
    return {false, "Couldn't rename it: " + renamed.error().message, std::nullopt};
  }
  std::string message = "Renamed to " + quotedTitle(title);
  // When it is unknown whether a terminal is open, the hint is left out.
  if (chat.openInTerminal.value_or(false)) {
    message += ". The open terminal shows the new name once the chat is resumed";
  }
  return {true, message, std::nullopt};
}

ChatManager::Outcome ChatManager::desktop(ChatAction action, const SessionInfo& chat,
                                          const std::string& title) const {
  const auto profiles = profiles_();
  auto found = std::find_if(profiles.begin(), profiles.end(),
                            [&](const Profile& p) { return p.id == chat.profileId; });
  if (found == profiles.end()) {
    return {false,
            "The chat's Claude window (" + chat.profileId + ") isn't set up on this Mac any more",
            std::nullopt};
  }
  const Profile profile = *found;
  // Must come before the path is built from the folder, since everything below reads or changes
  // files at that path.
  if (!ChatEditor::validFolder(chat.folder)) {
    return {false, "The Mac doesn't know where this chat's record is", std::nullopt};
  }
  const fs::path recordFolder = ChatEditor::folder(profile, chat.folder);

  // One reading of the clock serves both the id and the creation time, so the two agree.
  const Date now = now_();
  ChatEdit edit;
  edit.id = ChatEditStore::newId(now);
  edit.sessionId = chat.id;
  edit.profileId = profile.id;
  edit.profileName = profile.name;
  edit.folder = chat.folder;
  edit.title = chat.title;
  edit.action = action;
  if (action == ChatAction::rename) edit.newTitle = title;
  edit.createdAt = now;
  edit.status = ChatEdit::Status::pending;
  // The transcript paths are stored in the edit because a queued delete may run much later, when
  // this session is no longer at hand.
  if (action == ChatAction::delete_) {
    std::vector<std::string> paths;
    for (const auto& file : transcripts_(chat)) paths.push_back(file.string());
    edit.transcripts = std::move(paths);
  }

  // A waiting delete or opposite edit sends this one to the store even when the window is closed.
  // Example: unarchive waits and archive is asked for; the store cancels the waiting edit, whereas
  // archiving directly would leave it in the file to undo the change later.
  for (const auto& waiting : edits_.pending()) {
    if (waiting.sessionId != chat.id) continue;
    if (waiting.action == ChatAction::delete_ ||
        (action == ChatAction::archive && waiting.action == ChatAction::unarchive) ||
        (action == ChatAction::unarchive && waiting.action == ChatAction::archive)) {
      return queue(edit, std::nullopt);
    }
  }

  if (isRunning_(profile)) {
    const std::string chatId = chat.id;
    // Captures copies, so the check stays valid however long the window step keeps it. It reads
    // the record afresh at each call, which shows whether the change has reached the disk.
    Verify verify = [action, title, recordFolder, chatId] {
      return recordShows(action, title, recordFolder, chatId);
    };
    const auto windowTitle = title.empty() ? std::nullopt : std::optional<std::string>(title);
    RetryResult result = window_(action, windowTitle, chat, profile, verify);
    if (result) return {true, result.text(), std::nullopt};
    // A failure in the window is not final: the edit waits for the window to close, and the error
    // text becomes its note.
    return queue(edit, result.error().message);
  }

  // The window is closed, so the record is changed at once and no queue entry is made. The list
  // holds just this chat's profile.
  auto applied = ChatEditStore::apply(edit, {profile}, edits_.backups(), now_());
  if (!applied) {
    return {
        false,
        "Couldn't " + verb(action) + " " + quotedTitle(chat.title) + ": " + applied.error().message,
        std::nullopt};
  }
  switch (action) {
    case ChatAction::rename:
      return {true,
              "Renamed to " + quotedTitle(title) + ". " + profile.name + " shows it when it opens",
              std::nullopt};
    case ChatAction::archive:
      return {
          true,
          "Archived " + quotedTitle(chat.title) + ". It's in " + profile.name + "'s archived chats",
          std::nullopt};
    case ChatAction::unarchive:
      return {true, "Unarchived " + quotedTitle(chat.title) + ". It's back in the list",
              std::nullopt};
    default: {
      std::string message = "Deleted " + quotedTitle(chat.title) + ".";
      // applied wraps an optional backup folder: the arrow asks whether there is one, and the two
      // stars unwrap first the result, then the folder.
      if (applied->has_value()) message += " A copy is kept on the Mac in " + **applied;
      return {true, message, std::nullopt};
    }
  }
}

// Takes the edit by value so that the reason can be added as its note; no reason means that no
// window was tried.
ChatManager::Outcome ChatManager::queue(ChatEdit edit,
                                        const std::optional<std::string>& why) const {
  edit.note = why;
  const auto result = edits_.add(edit);
  switch (result.kind) {
    case ChatEditStore::AddResult::Kind::queued: {
      // The message and result use the edit the store returned, not the one passed in: it may have
      // been merged into an earlier waiting edit and carry that one's details.
      const ChatEdit& stored = *result.edit;
      std::string message = "It's queued: done when " + stored.profileName +
                            " next closes, or restart that window now from the chat";
      if (why) {
        message = "Couldn't " + verb(stored.action) + " it in the " + stored.profileName +
                  " window (" + *why + "). " + message;
      }
      // Waiting counts as success; the stored edit in the result is what tells a caller that the
      // change has not happened yet.
      return {true, message, stored};
    }
    case ChatEditStore::AddResult::Kind::cancelled:
      return {true,
              "The waiting " + verb(result.edit->action) +
                  " was cancelled: " + quotedTitle(edit.title) + " stays as it is",
              std::nullopt};
    case ChatEditStore::AddResult::Kind::refused:
      break;
  }
  // Reached only when the store refused the edit; its reason is passed on unchanged and nothing
  // was queued.
  return {false, result.reason, std::nullopt};
}

}  // namespace nimbrel
