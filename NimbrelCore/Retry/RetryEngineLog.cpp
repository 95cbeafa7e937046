// The retry log: one JSON line per outcome, appended; and the counts read back from it.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "NimbrelCore/Base/Paths.hpp"
#include "NimbrelCore/Retry/RetryEngine.hpp"
#include "NimbrelProtocol/Models/RetryLog.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/OutsideFile.hpp"
#include "Platform/Unicode.hpp"

namespace nimbrel {

void RetryEngine::log(const RetryItem& item, const std::string& outcome,
                      const std::optional<std::string>& detail, Date now,
                      std::optional<double> latency) const {
  if (files_.log.empty()) return;
  auto line = RetryLogEntry::about(item, now, outcome, detail, latency).line();
  if (!line) return;
  // Appended, created when missing; an existing log is never rewritten whole.
  const int fd =
      ::open(files_.log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)!::write(fd, line->data(), line->size());
  ::close(fd);
}

std::vector<RetryEngine::ModeStats> RetryEngine::stats() {
  return stats(Paths::retryLog());
}

namespace {

// The log's last kOwnFileLimit bytes from the first line that starts within them: the log
// only grows, so a long one is counted over its latest lines.
std::optional<std::string> recentLines(const std::filesystem::path& logFile) {
  auto file = OutsideFile::open(logFile);
  if (!file) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(std::max<off_t>(file->info().st_size, 0));
  const std::uint64_t from = size > kOwnFileLimit ? size - kOwnFileLimit : 0;
  std::string text(static_cast<std::size_t>(size - from), '\0');
  std::size_t filled = 0;
  while (filled < text.size()) {
    const ssize_t got = file->readAt(text.data() + filled, text.size() - filled, from + filled);
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  text.resize(filled);
  if (from > 0) text.erase(0, std::min(text.find('\n'), text.size() - 1) + 1);
  return text;
}

}  // namespace

std::vector<RetryEngine::ModeStats> RetryEngine::stats(const std::filesystem::path& logFile) {
  auto text = recentLines(logFile);
  if (!text) return {};
  return statsOf(*text);
}

std::vector<RetryEngine::ModeStats> RetryEngine::statsOf(std::string_view logText) {
  // A line that is not UTF-8 is skipped on its own; the rest of the log still counts.
  std::string readable;
  for (size_t start = 0; start < logText.size();) {
    const size_t end = std::min(logText.find('\n', start), logText.size());
    const std::string_view line = logText.substr(start, end - start);
    if (unicode::isValidUtf8(line)) readable.append(line).push_back('\n');
    start = end + 1;
  }
  const auto entries = readRetryLog(readable);
  std::vector<ModeStats> result;
  for (const RetryMode mode : allRetryModes) {
    ModeStats stats{mode};
    bool any = false;
    double latencySum = 0;
    std::int64_t latencyCount = 0;
    for (const auto& entry : entries) {
      if (entry.mode != mode) continue;
      any = true;
      if (entry.outcome == "sent") ++stats.sent;
      if (entry.outcome == "send_failed") ++stats.sendFailed;
      if (entry.outcome == "relimited") ++stats.relimited;
      if (entry.outcome == "no_response") ++stats.noResponse;
      if (entry.outcome == "verified") {
        ++stats.verified;
        if (entry.latencySeconds && std::isfinite(*entry.latencySeconds)) {
          latencySum += *entry.latencySeconds;
          ++latencyCount;
        }
      }
    }
    if (!any) continue;
    if (latencyCount > 0) stats.avgLatency = latencySum / static_cast<double>(latencyCount);
    result.push_back(stats);
  }
  return result;
}

}  // namespace nimbrel
