#include "NimbrelCore/ChatManagement/ChatEdits.hpp"

namespace nimbrel {

namespace {

std::string quoted(const std::string& text) {
  return "\u201c" + text + "\u201d";
}

}  // namespace

std::string outcome(const ChatEdit& edit) {
  switch (edit.status) {
    case ChatEdit::Status::pending:
      return edit.waitingLine();
    case ChatEdit::Status::done: {
      std::string text =
          edit.action == ChatAction::rename
              ? "Renamed " + quoted(edit.title) + " to " + quoted(edit.newTitle.value_or(""))
              : std::string(done(edit.action)) + " " + quoted(edit.title);
      if (edit.backupDir) text += ". A copy is kept in " + *edit.backupDir;
      return text;
    }
    case ChatEdit::Status::failed:
      return "Couldn't " + std::string(label(edit.action)) + " " + quoted(edit.title) + ": " +
             edit.note.value_or("unknown error");
  }
  return edit.waitingLine();
}

}  // namespace nimbrel
