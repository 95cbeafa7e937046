/*
 * Tracks each command from queueing to its end as a small state machine. add() creates an entry,
 * toSend() lists what is due, and markSent() records the send; acks, jobs and replica changes then
 * find the entry by command id and settle it. State changes go through move(), which obeys
 * allows(), except for one direct write in disconnected(). stateAt is the start of the time-outs
 * that tick() checks. The queries at the end derive from the entries what screens hide or show for
 * one Mac.
 */
#include "NimbrelProtocol/LiveSync/Outbox.hpp"

#include <algorithm>

#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "NimbrelProtocol/Models/DeliveryIssue.hpp"

namespace nimbrel {
namespace {

using State = OutboxEntry::State;

// Indexed by the variant's index(), so the order must match the alternatives of
// OutboxEffect::value: a Reply has index 1 and is written as "reply". fromJson() compares against
// the same names.
constexpr std::string_view effectNames[] = {"answer", "reply", "stop", "other"};

template <class Effect>
void readEffect(const json::Node& node, OutboxEffect& effect, const json::Context& context) {
  Effect payload{};
  json::requireObject(node);
  json::FieldReader reader(node, context);
  payload.fields(reader);
  // Assigned only once the fields have been read into a local payload.
  effect.value = std::move(payload);
}

}  // namespace

std::optional<std::string> OutboxEffect::chatId() const {
  if (const auto* answer = as<Answer>()) return answer->chatId;
  if (const auto* reply = as<Reply>()) return reply->chatId;
  if (const auto* stop = as<Stop>()) return stop->chatId;
  return std::nullopt;
}

void toJson(json::Node& node, const OutboxEffect& effect, const json::Context& context) {
  node = json::Node::object();
  json::Node& payload = node[std::string(effectNames[effect.value.index()])];
  payload = json::Node::object();
  std::visit(
      [&](const auto& value) {
        json::FieldWriter writer(payload, context);
        // fields() is non-const because it serves both reading and writing, so the const added by
        // the visit has to be cast away.
        const_cast<std::decay_t<decltype(value)>&>(value).fields(writer);
      },
      effect.value);
}

void fromJson(const json::Node& node, OutboxEffect& effect, const json::Context& context) {
  json::requireObject(node);
  // Exactly one key may name the case; an empty object or one with two cases is refused.
  if (node.size() != 1) json::detail::fail("Invalid number of keys found, expected one.");
  const auto only = node.begin();
  const std::string& name = only.key();
  const json::Node& payload = only.value();
  if (name == "answer") {
    readEffect<OutboxEffect::Answer>(payload, effect, context);
  } else if (name == "reply") {
    readEffect<OutboxEffect::Reply>(payload, effect, context);
  } else if (name == "stop") {
    readEffect<OutboxEffect::Stop>(payload, effect, context);
  } else if (name == "other") {
    readEffect<OutboxEffect::Other>(payload, effect, context);
  } else {
    json::detail::fail("unknown effect \"" + name + "\"");
  }
}

OutboxEntry OutboxEntry::make(LiveCommand command, OutboxEffect effect,
                              std::optional<std::string> mac, State state, Date now) {
  OutboxEntry entry;
  // The id must be copied before the command is moved from two lines below.
  entry.cid = command.cid;
  entry.mac = std::move(mac);
  entry.command = std::move(command);
  entry.effect = std::move(effect);
  entry.createdAt = now;
  entry.state = state;
  entry.stateAt = now;
  return entry;
}

// No state may follow itself, so a repeated report does not restart a time-out. Done is final,
// accepted can only lead to done or failed, and a failed entry may still become accepted or done
// when a late answer arrives.
bool Outbox::allows(State from, State to) {
  switch (to) {
    case State::local:
      return from == State::sent || from == State::failed;
    case State::sent:
      return from == State::local || from == State::queuedOffline;
    case State::accepted:
      return from == State::local || from == State::sent || from == State::queuedOffline ||
             from == State::failed;
    case State::done:
      return from != State::done;
    case State::queuedOffline:
      return from == State::local || from == State::sent || from == State::failed;
    case State::failed:
      return from == State::local || from == State::sent || from == State::accepted ||
             from == State::queuedOffline;
  }
  return false;
}

// The pointer refers into entries_, so adding or erasing entries can invalidate it.
const OutboxEntry* Outbox::find(const std::string& cid) const {
  const auto found = std::find_if(entries_.begin(), entries_.end(),
                                  [&](const OutboxEntry& e) { return e.cid == cid; });
  return found == entries_.end() ? nullptr : &*found;
}

OutboxEntry* Outbox::entry(const std::string& cid) {
  return const_cast<OutboxEntry*>(find(cid));
}

void Outbox::move(OutboxEntry& entry, State to, Date now) {
  if (!allows(entry.state, to)) return;
  entry.state = to;
  entry.stateAt = now;
}

void Outbox::accept(OutboxEntry& entry, Date now) {
  // Must run before the move, which overwrites the state tested here. A late acceptance thus drops
  // the reason left by an earlier failure.
  if (entry.state == State::failed) entry.reason.reset();
  move(entry, State::accepted, now);
}

void Outbox::fail(OutboxEntry& entry, std::string_view reason, Date now) {
  // Returning before the reason is written keeps the first failure's reason, and keeps a done
  // entry from gaining one.
  if (entry.state == State::done || entry.state == State::failed) return;
  entry.reason = std::string(reason);
  move(entry, State::failed, now);
}

void Outbox::refuse(OutboxEntry& entry, const std::optional<std::string>& reason, Date now) {
  // A question that was already answered needs nothing more, so the entry ends as done; a failure
  // would make hiddenPromptIds() stop hiding the prompt.
  if (issueFromReason(reason) == DeliveryIssue::alreadyAnswered) {
    move(entry, State::done, now);
  } else {
    fail(entry, reason ? std::string_view(*reason) : reasonRefused, now);
  }
}

void Outbox::settle(OutboxEntry& entry, JobStatus status, const std::optional<std::string>& reason,
                    Date now) {
  switch (status) {
    case JobStatus::accepted:
    // For an entry already accepted, a later running report changes nothing, stateAt included.
    case JobStatus::running:
      accept(entry, now);
      break;
    case JobStatus::done:
      move(entry, State::done, now);
      break;
    case JobStatus::failed:
    case JobStatus::blocked:
      refuse(entry, reason, now);
      break;
  }
}

OutboxEntry Outbox::add(const LiveCommand& command, OutboxEffect effect, const MacId& mac,
                        bool online, Date now) {
  if (const auto* existing = find(command.cid)) return *existing;
  // Offline, a reply starts as queuedOffline and has no time-out, while an answer or stop starts
  // as local and fails in tick() if it stays unsent.
  const State first = !online && effect.waitsOffline() ? State::queuedOffline : State::local;
  entries_.push_back(OutboxEntry::make(command, std::move(effect), mac, first, now));
  return entries_.back();
}

std::vector<OutboxEntry> Outbox::toSend(const MacId& mac) const {
  std::vector<OutboxEntry> result;
  for (const auto& e : entries_) {
    if (e.isFor(mac) && (e.state == State::local || e.state == State::queuedOffline))
      result.push_back(e);
  }
  return result;
}

void Outbox::markSent(const std::string& cid, Date now) {
  auto* e = entry(cid);
  if (!e || (e->state != State::local && e->state != State::queuedOffline)) return;
  // tick() reads this count to tell a command that never went out from one that got no
  // confirmation.
  e->attempts += 1;
  move(*e, State::sent, now);
}

void Outbox::disconnected(const MacId& mac, Date now) {
  for (auto& e : entries_) {
    if (!e.isFor(mac) || (e.state != State::local && e.state != State::sent)) continue;
    // Accepted entries were skipped above, since the Mac already has them. An unconfirmed reply is
    // queued again, which also takes it out of tick()'s time-outs.
    if (e.effect.waitsOffline()) {
      move(e, State::queuedOffline, now);
    } else if (e.state == State::sent) {
      // Written directly because move() would reset stateAt: sent at 100 and cut off at 110, the
      // entry still expires at 130, not 140.
      e.state = State::local;  // the time-out still counts from the send
    }
  }
}

void Outbox::apply(const LiveAck& ack, Date now) {
  auto* e = entry(ack.cid);
  if (!e) return;
  // An ack without a job id leaves a known one in place.
  if (ack.job) e->job = ack.job;
  settle(*e, ack.st, ack.reason, now);
}

void Outbox::apply(const Job& job, Date now) {
  auto* e = entry(job.requestId);
  if (!e) return;
  e->job = job.id;
  settle(*e, job.status, job.reason, now);
}

void Outbox::apply(const LiveChange& change, Date now) {
  for (const auto& job : change.jobs) apply(job, now);
  for (const auto& cid : change.causes) {
    // A command id among the causes ends its entry as done whatever the jobs above made of it,
    // even failed.
    if (auto* e = entry(cid)) move(*e, State::done, now);
  }
}

void Outbox::apply(const LiveApplyResult& result, Date now) {
  if (result.kind == LiveApplyResult::Kind::applied || result.kind == LiveApplyResult::Kind::reset)
    apply(result.change, now);
}

void Outbox::tick(Date now, const LiveState* replica, const MacId& mac) {
  for (auto& e : entries_) {
    if (e.state == State::local || e.state == State::sent) {
      // Covers entries for every Mac, not just the given one. Queued at 0 and never sent, a
      // command fails at 30 as unreachable; sent at 10, it fails at 40 for lack of an ack.
      if (now - e.stateAt >= ackTimeout)
        fail(e, e.attempts == 0 ? reasonUnreachable : reasonNoAck, now);
    } else if (e.state == State::accepted && replica && e.isFor(mac)) {
      // Among accepted entries only answers expire, and only while the replica still holds the
      // prompt. Once the prompt is gone, the entry simply stays accepted.
      const auto* answer = e.effect.as<OutboxEffect::Answer>();
      if (answer && replica->entities().prompts.count(answer->promptId) &&
          now - e.stateAt >= answerTimeout) {
        fail(e, reasonStillOpen, now);
      }
    }
  }
}

void Outbox::retry(const std::string& cid, bool online, Date now) {
  auto* e = entry(cid);
  if (!e || e->state != State::failed) return;
  e->reason.reset();
  // The move sets stateAt to now, so a retried local entry gets a full new time-out. The command
  // and its id stay the same.
  move(*e, !online && e->effect.waitsOffline() ? State::queuedOffline : State::local, now);
}

void Outbox::dismiss(const std::string& cid) {
  std::erase_if(entries_, [&](const OutboxEntry& e) { return e.cid == cid; });
}

void Outbox::removeDone() {
  std::erase_if(entries_, [](const OutboxEntry& e) { return e.state == State::done; });
}

std::set<std::string> Outbox::hiddenPromptIds(const MacId& mac) const {
  std::set<std::string> ids;
  for (const auto& e : entries_) {
    const auto* answer = e.effect.as<OutboxEffect::Answer>();
    // Done answers still hide their prompt until removeDone() or dismiss() drops the entry; failed
    // ones let it show again.
    if (answer && e.isFor(mac) && e.state != State::failed) ids.insert(answer->promptId);
  }
  return ids;
}

std::set<std::string> Outbox::hiddenToolUseIds(const MacId& mac) const {
  std::set<std::string> ids;
  for (const auto& e : entries_) {
    const auto* answer = e.effect.as<OutboxEffect::Answer>();
    if (answer && answer->toolUseId && e.isFor(mac) && e.state != State::failed)
      ids.insert(*answer->toolUseId);
  }
  return ids;
}

std::vector<OutboxEntry> Outbox::replies(const std::string& chatId, const MacId& mac) const {
  std::vector<OutboxEntry> result;
  for (const auto& e : entries_) {
    const auto* reply = e.effect.as<OutboxEffect::Reply>();
    // Failed replies are kept in the result, unlike in the pending-only queries below.
    if (reply && reply->chatId == chatId && e.isFor(mac) && e.state != State::done)
      result.push_back(e);
  }
  return result;
}

std::set<std::string> Outbox::stoppingChats(const MacId& mac) const {
  std::set<std::string> ids;
  for (const auto& e : entries_) {
    const auto* stop = e.effect.as<OutboxEffect::Stop>();
    if (stop && e.isFor(mac) && e.isPending()) ids.insert(stop->chatId);
  }
  return ids;
}

std::set<std::string> Outbox::workingChats(const MacId& mac) const {
  std::set<std::string> ids;
  for (const auto& e : entries_) {
    if (!e.isFor(mac) || !e.isPending()) continue;
    if (e.effect.as<OutboxEffect::Answer>() || e.effect.as<OutboxEffect::Reply>())
      ids.insert(*e.effect.chatId());
  }
  return ids;
}

NIMBREL_JSON_DEFINE(OutboxEntry)
NIMBREL_JSON_DEFINE(Outbox)

}  // namespace nimbrel
