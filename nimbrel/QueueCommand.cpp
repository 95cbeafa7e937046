/*
 * Prints either the retry statistics or the current retry queue. For the queue it creates a
 * monitor, reports any notice from it, polls once and ends the monitor before printing, so the
 * lines come from that one snapshot. Both ways return 0, also when there is nothing to show.
 */
#include <fmt/format.h>

#include <cmath>
#include <memory>

#include "NimbrelCore/Engine/Monitor.hpp"
#include "NimbrelCore/Base/Paths.hpp"
#include "NimbrelCore/PlanUsage/Format.hpp"
#include "NimbrelProtocol/Numeric.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/Clock.hpp"
#include "Platform/Unicode.hpp"
#include "nimbrel/Commands.hpp"
#include "nimbrel/TextStyle.hpp"

namespace nimbrel::cli {
namespace {

// When a chat still to be sent is due; a finished item has no reset to tell of.
std::string resetText(const RetryItem& item, Date now) {
  if (!item.isActive() || !item.resetsAt) return "";
  // A reset time equal to the distant past is no real time; it marks an item that can go at once,
  // so it reads "due now" instead of a date.
  if (*item.resetsAt > Date::distantPast())
    return " \u00b7 resets " + Fmt::time(*item.resetsAt, now);
  return " \u00b7 due now";
}

std::string statsLine(const RetryEngine::ModeStats& stats) {
  // With nothing sent the share is 0, which avoids a division by zero; 3 verified of 4 sent gives
  // 75.
  const double percent =
      stats.sent < 1 ? 0
                     : static_cast<double>(stats.verified) / static_cast<double>(stats.sent) * 100;
  std::string line = A::bold(A::padded(unicode::uppercased(json::rawValue(stats.mode)), 5)) +
                     fmt::format(
                         "sent {} \u00b7 resumed {} ({}%) \u00b7 no reply {} \u00b7 re-limited {} "
                         "\u00b7 send errors {}",
                         stats.sent, stats.verified, toInt64(percent).value_or(0), stats.noResponse,
                         stats.relimited, stats.sendFailed);
  if (stats.avgLatency) {
    // An average that does not convert to a whole number is left off the line.
    if (auto seconds = toInt64(*stats.avgLatency))
      line += fmt::format(" \u00b7 avg reply {}s", *seconds);
  }
  return line;
}

int printStats() {
  const auto stats = RetryEngine::stats();
  if (stats.empty()) {
    printLine(A::dim("No retries logged yet."));
    return 0;
  }
  for (const auto& record : stats) printLine(statsLine(record));
  return 0;
}

}  // namespace

int queueCommand(const Args& args) {
  // Handled before a monitor exists, so asking for statistics neither polls nor touches the queue.
  if (args.has("--stats")) return printStats();

  auto monitor = Monitor::create({false});
  if (const auto& notice = monitor->supportNotice()) warn(*notice);
  if (const auto& aside = monitor->engine().stateSetAside()) {
    printLine(A::safe("The retry queue file couldn't be read, so it was set aside as " +
                      aside->string() + "."));
  }
  // Held by value, since the monitor is given away on the next step and the loop below still needs
  // the queue.
  const Snapshot snapshot = monitor->pollOnce();
  // Closed, so that a deadline timer the poll armed does not hold it into the exit.
  Monitor::endWithProcess(std::move(monitor));
  if (snapshot.queue.empty()) {
    printLine(A::dim("Queue is empty."));
    return 0;
  }
  const Date now{systemClock()->now()};
  for (const auto& item : snapshot.queue) {
    std::string line = A::padded(json::rawValue(item.status), 11) +
                       A::padded(A::safe(item.profileId), 12) + A::trunc(A::safe(item.title), 50);
    if (const std::string reset = resetText(item, now); !reset.empty()) line += A::dim(reset);
    if (item.note) line += A::dim(" \u00b7 " + A::safe(*item.note));
    line += A::dim("  " + A::safe(item.sessionId));
    printLine(line);
  }
  return 0;
}

}  // namespace nimbrel::cli
