#include "NimbrelProtocol/Models/ChatManage.hpp"

#include <algorithm>

#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "NimbrelProtocol/Models/SessionInfo.hpp"
#include "Platform/Unicode.hpp"

namespace nimbrel {

std::string_view label(ChatAction action) {
  switch (action) {
    case ChatAction::rename:
      return "rename";
    case ChatAction::archive:
      return "archive";
    case ChatAction::unarchive:
      return "unarchive";
    case ChatAction::delete_:
      return "delete";
    case ChatAction::end:
      return "end session";
    case ChatAction::remove:
      return "remove";
  }
  return {};
}

std::string_view done(ChatAction action) {
  switch (action) {
    case ChatAction::rename:
      return "Renamed";
    case ChatAction::archive:
      return "Archived";
    case ChatAction::unarchive:
      return "Unarchived";
    case ChatAction::delete_:
      return "Deleted";
    case ChatAction::end:
      return "Ended";
    case ChatAction::remove:
      return "Removed";
  }
  return {};
}

bool removesChat(ChatAction action) {
  return action == ChatAction::archive || action == ChatAction::delete_ ||
         action == ChatAction::remove;
}

namespace ChatActions {
namespace {

enum class Kind { command, terminal, desktop };

Kind kindOf(const SessionInfo& chat) {
  if (chat.isCommand.value_or(false)) return Kind::command;
  if (chat.isTerminalChat()) return Kind::terminal;
  return Kind::desktop;
}

// U+000A...U+000D, U+0085, U+2028 and U+2029, each as one space.
std::string lineBreaksAsSpaces(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x0A && c <= 0x0D) {
      out.push_back(' ');
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x85) {
      out.push_back(' ');
      i += 1;
    } else if (c == 0xE2 && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out.push_back(' ');
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

std::vector<ChatAction> supported(const SessionInfo& chat) {
  switch (kindOf(chat)) {
    case Kind::command:
      if (chat.openInTerminal.value_or(false)) return {ChatAction::end};
      return {ChatAction::remove};
    case Kind::terminal:
      return {ChatAction::rename};
    case Kind::desktop:
      if (chat.isArchived) return {ChatAction::rename, ChatAction::unarchive, ChatAction::delete_};
      return {ChatAction::rename, ChatAction::archive, ChatAction::delete_};
  }
  return {};
}

std::optional<std::string> unsupportedReason(ChatAction action, const SessionInfo& chat) {
  const auto offered = supported(chat);
  if (std::find(offered.begin(), offered.end(), action) != offered.end()) return std::nullopt;
  switch (kindOf(chat)) {
    case Kind::command:
      if (action == ChatAction::remove) return "end the session first";
      if (action == ChatAction::end) return "the session has already ended";
      return "a terminal session can only be ended or removed";
    case Kind::desktop:
      if (action == ChatAction::unarchive) return "not archived";
      if (action == ChatAction::archive) return "already archived";
      return "only for terminal sessions";
    case Kind::terminal:
      if (action == ChatAction::archive || action == ChatAction::unarchive)
        return "the claude cli has no archive";
      if (action == ChatAction::delete_) return "the claude cli can't delete a chat";
      return "only for terminal sessions";
  }
  return std::nullopt;
}

std::optional<std::string> cleanTitle(const std::optional<std::string>& title) {
  if (!title) return std::nullopt;
  const std::string flat = lineBreaksAsSpaces(unicode::sanitizeUtf8(*title));
  const std::string trimmed = unicode::trimmed(flat);
  if (trimmed.empty()) return std::nullopt;
  return unicode::prefixCharacters(trimmed, maxTitle);
}

}  // namespace ChatActions

std::string ChatEdit::waitingLine() const {
  std::string verb = action == ChatAction::rename
                         ? "rename to \u201C" + newTitle.value_or("") + "\u201D"
                         : std::string(label(action));
  return verb + " waits for " + profileName + " to close";
}

ChatEditNote ChatEdit::phoneNote() const {
  return ChatEditNote{id, waitingLine(), note};
}

NIMBREL_JSON_DEFINE(ChatEdit)
NIMBREL_JSON_DEFINE(ManageChatBody)

}  // namespace nimbrel
