/*
 * Combines a chat's description with its activity, transcript tail, tasks and token counts, as one
 * value that converts to and from JSON. The field lists name the JSON keys, and the enum tables at
 * the end supply the words for the two status enums.
 */
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "NimbrelProtocol/Json/Json.hpp"
#include "NimbrelProtocol/Models/LiveWork.hpp"
#include "NimbrelProtocol/Models/SessionInfo.hpp"
#include "NimbrelProtocol/Models/TranscriptTail.hpp"

namespace nimbrel {

// One entry of a chat's task list.
struct TaskItem {
  enum class Status { pending, inProgress, completed };

  std::string id;
  std::string subject;
  std::optional<std::string> activeForm;
  Status status = Status::pending;

  template <class V>
  void fields(V& v) {
    v("id", id);
    v("subject", subject);
    v("activeForm", activeForm);
    v("status", status);
  }
  bool operator==(const TaskItem&) const = default;
};
NIMBREL_JSON(TaskItem)

// One chat with its live state at the time of a poll.
struct SessionStatus {
  enum class Activity { working, waiting, idle, failed };

  SessionInfo info;
  Activity activity = Activity::idle;
  TranscriptTail tail;
  std::vector<TaskItem> tasks;
  double tokens5h = 0;  // weighted tokens
  double tokens7d = 0;
  std::optional<LiveWork> work;  // brief form

  // Returns a reference into `info`, so it must not outlive this status.
  const std::string& id() const { return info.id; }

  template <class V>
  void fields(V& v) {
    v("info", info);
    v("activity", activity);
    v("tail", tail);
    v("tasks", tasks);
    v("tokens5h", tokens5h);
    v("tokens7d", tokens7d);
    v("work", work);
  }
  // Compares every member, so a change in a token count or a task alone makes two statuses differ.
  bool operator==(const SessionStatus&) const = default;
};
NIMBREL_JSON(SessionStatus)

}  // namespace nimbrel

namespace nimbrel::json {
template <>
struct EnumStrings<TaskItem::Status> {
  // A new enumerator needs a row here too. The words are the JSON form and need not match the C++
  // names: inProgress is "in_progress".
  static constexpr std::pair<TaskItem::Status, std::string_view> cases[] = {
      {TaskItem::Status::pending, "pending"},
      {TaskItem::Status::inProgress, "in_progress"},
      {TaskItem::Status::completed, "completed"}};
};
template <>
struct EnumStrings<SessionStatus::Activity> {
  static constexpr std::pair<SessionStatus::Activity, std::string_view> cases[] = {
      {SessionStatus::Activity::working, "working"},
      {SessionStatus::Activity::waiting, "waiting"},
      {SessionStatus::Activity::idle, "idle"},
      {SessionStatus::Activity::failed, "failed"}};
};
}  // namespace nimbrel::json
