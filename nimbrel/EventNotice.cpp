/*
 * Turns an engine event into the title and body of a notification. `describe` visits the event's
 * variant with a `Describe` holding the current time, and the overload for the alternative held
 * builds both strings. An alternative without a matching overload doesn't compile, so a new kind
 * of event needs its text here.
 */
#include "nimbrel/EventNotice.hpp"

#include "NimbrelCore/ChatManagement/ChatEdits.hpp"
#include "NimbrelCore/PlanUsage/Format.hpp"
#include "NimbrelProtocol/Json/Json.hpp"

namespace nimbrel::cli {

namespace {

std::string quoted(const std::string& text) {
  return "\u201c" + text + "\u201d";
}

// An empty optional equals neither kind, so an unknown limit reads "usage".
std::string limitWord(std::optional<LimitKind> kind) {
  if (kind == LimitKind::fiveHour) return "5-hour";
  if (kind == LimitKind::weekly) return "weekly";
  return "usage";
}

struct Describe {
  Date now;

  EventNotice operator()(const NimbrelEvent::AccountFree& e) const {
    return {e.profile.name + " is free", "Nothing running. Ready for the next task."};
  }
  EventNotice operator()(const NimbrelEvent::LimitReset& e) const {
    return {e.profile.name + " limit reset", "The account can be used again."};
  }
  EventNotice operator()(const NimbrelEvent::CapSoon& e) const {
    const std::string word = e.kind == LimitKind::weekly ? "weekly" : "5-hour";
    // The difference is the time left until the cap, not a time of day.
    return {e.profile.name + " nearing " + word + " limit",
            "At this pace it hits the cap in ~" + Fmt::duration(e.at - now) + "."};
  }
  EventNotice operator()(const NimbrelEvent::Limited& e) const {
    // Without a known reset time the body stays empty.
    return {e.profile.name + " hit its " + limitWord(e.kind) + " limit",
            e.until ? "Resets " + Fmt::time(*e.until, now) : ""};
  }
  EventNotice operator()(const NimbrelEvent::Retry& e) const { return {"nimbrel", e.text}; }
  EventNotice operator()(const NimbrelEvent::Moved& e) const {
    if (e.move.status == PendingMove::Status::done) {
      return {"Moved " + quoted(e.move.title), "Now in " + e.move.to.label + "."};
    }
    // A move without a note shows its raw status instead, so the body still gives some reason.
    return {"Couldn't move " + quoted(e.move.title),
            e.move.note.value_or(std::string(json::rawValue(e.move.status)))};
  }
  EventNotice operator()(const NimbrelEvent::Edited& e) const {
    // Only the done status takes the wording of `done`; each other status gives "Couldn't " and
    // the action's label.
    const std::string verb = e.edit.status == ChatEdit::Status::done
                                 ? std::string(done(e.edit.action))
                                 : "Couldn't " + std::string(label(e.edit.action));
    return {verb + " " + quoted(e.edit.title), outcome(e.edit)};
  }
};

}  // namespace

EventNotice describe(const NimbrelEvent& event, Date now) {
  return std::visit(Describe{now}, event.value);
}

}  // namespace nimbrel::cli
