#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Json/Json.hpp"

namespace nimbrel::bridge {

// One line of the audit log.
struct AuditEntry {
  Date at;
  std::string device;
  std::string command;
  std::optional<std::string> target;
  std::string result;
  std::optional<std::string> reason;
  std::optional<std::string> issue;
  std::optional<std::string> advice;

  template <class V>
  void fields(V& v) {
    v("at", at);
    v("device", device);
    v("command", command);
    v("target", target);
    v("result", result);
    v("reason", reason);
    v("issue", issue);
    v("advice", advice);
  }
  bool operator==(const AuditEntry&) const = default;
};
NIMBREL_JSON(AuditEntry)

// The delivery issue a failure reason describes: its raw value and its advice sentence.
struct IssueNote {
  std::string issue;
  std::string advice;
};
// Nothing for an absent reason, one that names no issue, or the "already answered" issue.
using IssueLookup = std::function<std::optional<IssueNote>(std::string_view reason)>;
std::optional<IssueNote> deliveryIssueNote(std::string_view reason);

// What paired phones asked this machine to do: one JSON line per event, appended to a file
// created 0600. Appends never fail the caller; lines from different threads never interleave.
class AuditLog {
 public:
  struct Last {
    Date at;
    std::string text;
  };

  explicit AuditLog(std::filesystem::path file, IssueLookup lookup = deliveryIssueNote);

  void append(std::string_view device, std::string_view command, std::optional<std::string> target,
              std::string_view result, std::optional<std::string> reason, Date now);
  std::optional<Last> last() const;

  const std::filesystem::path& file() const { return file_; }

 private:
  const std::filesystem::path file_;
  const IssueLookup lookup_;
  mutable std::mutex mutex_;
  std::optional<Last> last_;
};

}  // namespace nimbrel::bridge
