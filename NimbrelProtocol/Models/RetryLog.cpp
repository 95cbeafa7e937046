/*
 * Builds retry log entries, writes each as a JSON line and reads such lines back. Writer and
 * reader share the line feed as separator, so a line that fails to decode costs only itself.
 */
#include "NimbrelProtocol/Models/RetryLog.hpp"

#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel {

RetryLogEntry RetryLogEntry::about(const RetryItem& item, Date at, std::string outcome,
                                   std::optional<std::string> detail,
                                   std::optional<double> latencySeconds) {
  return RetryLogEntry{at,
                       item.sessionId,
                       item.profileId,
                       item.lastMode.value_or(RetryMode::off),
                       std::move(outcome),
                       std::move(detail),
                       latencySeconds};
}

Expected<std::string> RetryLogEntry::line() const {
  auto text = json::encode(*this, json::Style::engineCompact());
  if (!text) return text.error();
  text->push_back('\n');
  return text;
}

std::vector<RetryLogEntry> readRetryLog(std::string_view text) {
  std::vector<RetryLogEntry> entries;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without a line feed, the line above took all that was left, so the rest becomes empty and
    // the loop ends. Adding 1 to npos would wrap to 0 and read the same line forever.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty()) continue;
    auto entry = json::decode<RetryLogEntry>(line);
    if (entry) entries.push_back(std::move(*entry));
  }
  return entries;
}

NIMBREL_JSON_DEFINE(RetryLogEntry)

}  // namespace nimbrel
