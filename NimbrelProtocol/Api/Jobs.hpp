#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Json/Json.hpp"

namespace nimbrel {

enum class JobStatus { accepted, running, done, failed, blocked };
bool isFinal(JobStatus status);

// A phone command as the Mac recorded it.
struct Job {
  std::string id;
  std::string requestId;
  std::string command;
  std::optional<std::string> target;
  JobStatus status = JobStatus::accepted;
  std::optional<std::string> reason;
  Date at;

  // A copy whose id and target carry the Mac's scope; unchanged for an absent or empty Mac id.
  Job scoped(const std::optional<std::string>& macId) const;

  template <class V>
  void fields(V& v) {
    v("id", id);
    v("requestId", requestId);
    v("command", command);
    v("target", target);
    v("status", status);
    v("reason", reason);
    v("at", at);
  }
  bool operator==(const Job&) const = default;
};
NIMBREL_JSON(Job)

// The immediate reply to a command.
struct Accepted {
  Job job;

  template <class V>
  void fields(V& v) {
    v("job", job);
  }
  bool operator==(const Accepted&) const = default;
};
NIMBREL_JSON(Accepted)

// The body of a command that carries only its request id; every command body reads as one.
struct PlainCommand {
  std::string requestId;

  // A longer request id makes the body a bad one: the Mac keeps every id it was given.
  static constexpr std::size_t maxRequestIdBytes = 128;

  // The request id a command body names, or `freshId()` when it names none or an empty one.
  static std::string requestIdOf(std::string_view body,
                                 const std::function<std::string()>& freshId);

  template <class V>
  void fields(V& v) {
    v("requestId", requestId);
  }
  bool operator==(const PlainCommand&) const = default;
};
NIMBREL_JSON(PlainCommand)

}  // namespace nimbrel

namespace nimbrel::json {
template <>
struct EnumStrings<JobStatus> {
  static constexpr std::pair<JobStatus, std::string_view> cases[] = {
      {JobStatus::accepted, "accepted"}, {JobStatus::running, "running"}, {JobStatus::done, "done"},
      {JobStatus::failed, "failed"},     {JobStatus::blocked, "blocked"},
  };
};
}  // namespace nimbrel::json
