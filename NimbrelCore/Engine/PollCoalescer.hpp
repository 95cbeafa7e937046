/*
 * Decides, for each request, whether to poll at once, at a later time, or not at all, measured
 * from the last poll. The caller must report every poll through polled(): a scheduled time that
 * has passed would otherwise answer every later signal with nothing.
 */
#pragma once

#include <optional>

#include "NimbrelProtocol/Date.hpp"

namespace nimbrel {

// Merges requests for a poll so that a burst of them costs at most one extra poll.
struct PollCoalescer {
  struct Decision {
    enum class Kind { pollAt, pollNow, nothing };
    Kind kind = Kind::nothing;
    Date at;

    static Decision pollAtDate(Date date) { return {Kind::pollAt, date}; }
    static Decision pollNow() { return {Kind::pollNow, {}}; }
    static Decision nothing() { return {Kind::nothing, {}}; }
    bool operator==(const Decision& other) const {
      return kind == other.kind && (kind != Kind::pollAt || at == other.at);
    }
  };

  double burst = 0.25;
  double urgent = 0.05;
  Date lastPoll = Date::distantPast();
  std::optional<Date> scheduled;

  // With a last poll at 10.00, a normal signal at 10.10 schedules 10.25. An urgent one at 10.12 is
  // due at 10.05, raised to 10.12, which beats the schedule and polls now.
  Decision signal(Date now, bool isUrgent) {
    Date due = lastPoll + (isUrgent ? urgent : burst);
    if (due < now) due = now;
    if (scheduled && *scheduled <= due) return Decision::nothing();
    if (due <= now) return Decision::pollNow();
    scheduled = due;
    return Decision::pollAtDate(due);
  }

  void polled(Date at) {
    lastPoll = at;
    scheduled.reset();
  }
};

}  // namespace nimbrel
