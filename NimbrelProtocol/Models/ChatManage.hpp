#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Json/Json.hpp"
#include "NimbrelProtocol/Models/Drafts.hpp"

namespace nimbrel {

struct SessionInfo;

// What can be done to a chat.
enum class ChatAction { rename, archive, unarchive, delete_, end, remove };
inline constexpr std::array<ChatAction, 6> allChatActions{
    ChatAction::rename,  ChatAction::archive, ChatAction::unarchive,
    ChatAction::delete_, ChatAction::end,     ChatAction::remove};

// The action as a lower-case verb phrase for use inside sentences ("end session").
std::string_view label(ChatAction action);
// The past-tense word that starts a sentence ("Renamed").
std::string_view done(ChatAction action);
// Whether the action takes the chat out of the list of chats.
bool removesChat(ChatAction action);

// Which actions a chat offers, and the rules of chat titles.
namespace ChatActions {
// The longest title, in characters as a reader sees them.
inline constexpr size_t maxTitle = 200;

std::vector<ChatAction> supported(const SessionInfo& chat);
// Nothing when the chat offers the action; otherwise a lower-case fragment without a full
// stop, meant to follow the caller's own words.
std::optional<std::string> unsupportedReason(ChatAction action, const SessionInfo& chat);
// Line breaks become spaces, the ends are trimmed and the title is cut to `maxTitle`
// characters; nothing when no title is left.
std::optional<std::string> cleanTitle(const std::optional<std::string>& title);
}  // namespace ChatActions

// A change to a desktop chat record that waits until its profile's window is closed, or has run.
struct ChatEdit {
  enum class Status { pending, done, failed };

  std::string id;
  std::string sessionId;
  std::string profileId;
  std::string profileName;
  std::string folder;  // account id, "/", organisation id
  std::string title;   // the chat's title when the edit was made
  ChatAction action = ChatAction::rename;
  std::optional<std::string> newTitle;  // a rename's cleaned title
  Date createdAt;
  Status status = Status::pending;
  std::optional<Date> finishedAt;
  // Why a pending edit waits, or a failed edit's error sentence.
  std::optional<std::string> note;
  std::optional<std::string> backupDir;  // where a done delete kept its copy
  std::optional<std::vector<std::string>> transcripts;

  // "archive waits for Work to close"; a rename reads "rename to “New” waits for ...".
  std::string waitingLine() const;
  // The note the chat shows while the edit waits.
  ChatEditNote phoneNote() const;

  template <class V>
  void fields(V& v) {
    v("id", id);
    v("sessionId", sessionId);
    v("profileId", profileId);
    v("profileName", profileName);
    v("folder", folder);
    v("title", title);
    v("action", action);
    v("newTitle", newTitle);
    v("createdAt", createdAt);
    v("status", status);
    v("finishedAt", finishedAt);
    v("note", note);
    v("backupDir", backupDir);
    v("transcripts", transcripts);
  }
  bool operator==(const ChatEdit&) const = default;
};
NIMBREL_JSON(ChatEdit)

// The body of the phone's request to perform a chat action.
struct ManageChatBody {
  std::string requestId;
  ChatAction action = ChatAction::rename;
  std::optional<std::string> title;  // a rename's new title

  template <class V>
  void fields(V& v) {
    v("requestId", requestId);
    v("action", action);
    v("title", title);
  }
  bool operator==(const ManageChatBody&) const = default;
};
NIMBREL_JSON(ManageChatBody)

}  // namespace nimbrel

namespace nimbrel::json {
template <>
struct EnumStrings<ChatAction> {
  static constexpr std::pair<ChatAction, std::string_view> cases[] = {
      {ChatAction::rename, "rename"},
      {ChatAction::archive, "archive"},
      {ChatAction::unarchive, "unarchive"},
      {ChatAction::delete_, "delete"},
      {ChatAction::end, "end"},
      {ChatAction::remove, "remove"}};
};
template <>
struct EnumStrings<ChatEdit::Status> {
  static constexpr std::pair<ChatEdit::Status, std::string_view> cases[] = {
      {ChatEdit::Status::pending, "pending"},
      {ChatEdit::Status::done, "done"},
      {ChatEdit::Status::failed, "failed"}};
};
}  // namespace nimbrel::json
