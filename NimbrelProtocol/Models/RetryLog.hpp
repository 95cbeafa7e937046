#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Json/Json.hpp"
#include "NimbrelProtocol/Models/RetryItem.hpp"
#include "Platform/Expected.hpp"

namespace nimbrel {

// One line of retry-log.jsonl: one event in the life of one retry item. Deliberately has no
// equality.
struct RetryLogEntry {
  Date at;
  std::string sessionId;
  std::string profileId;
  RetryMode mode = RetryMode::off;
  // "sent", "send_failed", "verified", "relimited" or "no_response"; readers accept any word.
  std::string outcome;
  std::optional<std::string> detail;
  std::optional<double> latencySeconds;

  // An entry about `item`: its session, profile and last mode (off when it never sent).
  static RetryLogEntry about(const RetryItem& item, Date at, std::string outcome,
                             std::optional<std::string> detail = std::nullopt,
                             std::optional<double> latencySeconds = std::nullopt);

  // The entry as one compact JSON line ending in a line feed.
  Expected<std::string> line() const;

  template <class V>
  void fields(V& v) {
    v("at", at);
    v("sessionId", sessionId);
    v("profileId", profileId);
    v("mode", mode);
    v("outcome", outcome);
    v("detail", detail);
    v("latencySeconds", latencySeconds);
  }
};
NIMBREL_JSON(RetryLogEntry)

// The entries of a whole log file in order; empty lines and lines that do not decode are skipped.
std::vector<RetryLogEntry> readRetryLog(std::string_view text);

}  // namespace nimbrel
