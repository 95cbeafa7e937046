/*
 * Each feed runs three steps in order: a changed level restarts the 60 s hold, a held level
 * becomes confirmed, and confirmed is compared with the last alert.
 */
#include "NimbrelCore/Health/HealthAlerter.hpp"

namespace nimbrel {

HealthAlerter::Outcome HealthAlerter::feed(HealthLevel level, Date now, bool autoEnabled,
                                           double autoAfter) {
  Outcome outcome;
  if (level != candidate) {
    candidate = level;
    candidateSince = now;
  }
  if (level != confirmed && now - candidateSince >= hold) {
    confirmed = level;
    confirmedSince = now;
    if (level != HealthLevel::critical) autoFired = false;
  }
  // Leaving lastAlerted raised for 1800 s keeps a return to the same level silent.
  if (confirmed < lastAlerted) {
    if (!belowSince) belowSince = now;
    if (now - *belowSince >= rearm) {
      lastAlerted = confirmed;
      belowSince.reset();
    }
  } else {
    belowSince.reset();
    if (confirmed > lastAlerted) {
      lastAlerted = confirmed;
      outcome.alert = confirmed;
    }
  }
  if (confirmed == HealthLevel::critical && autoEnabled && !autoFired &&
      now - confirmedSince >= autoAfter) {
    autoFired = true;
    outcome.autoAct = true;
  }
  return outcome;
}

}  // namespace nimbrel
