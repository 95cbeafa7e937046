#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Json/Json.hpp"
#include "NimbrelProtocol/Models/ChatLocation.hpp"

namespace nimbrel {

// One move of a desktop-app chat from one location to another: queued, run later, and kept
// afterwards as a record of what happened.
struct PendingMove {
  enum class Status { pending, done, failed, conflict, undone };

  std::string id;
  std::string sessionId;
  std::string title;
  ChatLocation from;
  ChatLocation to;
  Date createdAt;
  Status status = Status::pending;
  std::optional<Date> finishedAt;
  std::optional<std::string> note;
  std::optional<std::string> backupDir;
  std::optional<std::string> undoOf;

  // "mv-", the whole seconds of `createdAt`, "-" and the first four characters of `uuid`
  // lower-cased. A time with no whole-second form counts as 0.
  static std::string makeId(Date createdAt, std::string_view uuid);

  template <class V>
  void fields(V& v) {
    v("id", id);
    v("sessionId", sessionId);
    v("title", title);
    v("from", from);
    v("to", to);
    v("createdAt", createdAt);
    v("status", status);
    v("finishedAt", finishedAt);
    v("note", note);
    v("backupDir", backupDir);
    v("undoOf", undoOf);
  }
  bool operator==(const PendingMove&) const = default;
};
NIMBREL_JSON(PendingMove)

}  // namespace nimbrel

namespace nimbrel::json {
template <>
struct EnumStrings<PendingMove::Status> {
  static constexpr std::pair<PendingMove::Status, std::string_view> cases[] = {
      {PendingMove::Status::pending, "pending"}, {PendingMove::Status::done, "done"},
      {PendingMove::Status::failed, "failed"},   {PendingMove::Status::conflict, "conflict"},
      {PendingMove::Status::undone, "undone"},
  };
};
}  // namespace nimbrel::json
