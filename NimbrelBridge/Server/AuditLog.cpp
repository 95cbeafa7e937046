#include "NimbrelBridge/Server/AuditLog.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel::bridge {

NIMBREL_JSON_DEFINE(AuditEntry)

namespace audit_log_detail {

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace audit_log_detail

AuditLog::AuditLog(std::filesystem::path file, IssueLookup lookup)
    : file_(std::move(file)), lookup_(std::move(lookup)) {}

void AuditLog::append(std::string_view device, std::string_view command,
                      std::optional<std::string> target, std::string_view result,
                      std::optional<std::string> reason, Date now) {
  AuditEntry entry{now,
                   std::string(device),
                   std::string(command),
                   std::move(target),
                   std::string(result),
                   std::move(reason),
                   std::nullopt,
                   std::nullopt};
  if (result != "done" && entry.reason && lookup_) {
    if (auto note = lookup_(*entry.reason)) {
      entry.issue = std::move(note->issue);
      entry.advice = std::move(note->advice);
    }
  }
  auto line = json::encode(entry, json::Style::wire());
  if (!line) return;
  line->push_back('\n');

  std::lock_guard lock(mutex_);
  last_ = Last{now, entry.command + " " + entry.result + " \u00B7 " + entry.device};
  // Created owner-only: the lines name commands and carry reply texts.
  const int fd =
      ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  audit_log_detail::writeAll(fd, *line);
  ::close(fd);
}

std::optional<AuditLog::Last> AuditLog::last() const {
  std::lock_guard lock(mutex_);
  return last_;
}

}  // namespace nimbrel::bridge
