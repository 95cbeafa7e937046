// The broker's table of waiting prompts as the host drives it: answers, hand-backs, clears,
// and what it remembers once a prompt has ended (tombstones and the hook outcome log).
#include <algorithm>

#include "NimbrelBridge/Delivery/PromptBroker.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel::bridge {

namespace prompt_answer_detail {

// The message key is left out when there is none, so a hand-back is just {"decision":"defer"}.
json::Value replyOf(std::string_view decision, const std::optional<std::string>& message) {
  json::Node node = json::Node::object();
  node["decision"] = std::string(decision);
  if (message) node["message"] = *message;
  return json::Value(std::move(node));
}

// log() and hookOutcome() both build their key here, so writes and lookups agree: chat "c1" and
// tool use "t9" give "c1/t9".
std::string hookLogKey(const std::string& chatId, const std::string& toolUseId) {
  return chatId + "/" + toolUseId;
}

}  // namespace prompt_answer_detail

using namespace prompt_answer_detail;

// Pairing is tested first, so an unpaired phone releases the request even when the terminal chat
// is unknown. With a paired phone, an empty `terminalChat` gives grace, which the serving loop
// asks about again.
HookHold decideHookHold(bool paired, bool /*reachable*/, std::optional<bool> terminalChat) {
  if (!paired) return HookHold::release;
  if (!terminalChat) return HookHold::grace;
  return *terminalChat ? HookHold::hold : HookHold::release;
}

std::string_view message(PromptAnswerError error) {
  switch (error) {
    case PromptAnswerError::gone:
      return "Prompt no longer pending";
    case PromptAnswerError::noAnswers:
      return "Pick an answer first";
    case PromptAnswerError::notAnswerable:
      return "This question can't be answered from the phone. Answer it on the Mac";
  }
  // Reached only by a value outside the enum; the switch returns for its three named cases.
  return {};
}

// Headless prompts are never covered. With a tool use id the prompt's id must end in it after a
// slash, whatever the times: "t9" covers "c1/t9" but not "c1/xt9". Without one, the prompts of the
// chat dated up to 1 after the tombstone are covered: at 100 it covers 101 but not 101.5.
bool Tombstone::covers(const PendingPrompt& prompt) const {
  if (prompt.source == PendingPrompt::Source::headless) return false;
  if (prompt.chatId != chatId) return false;
  if (toolUseId) return prompt.id.ends_with("/" + *toolUseId);
  return prompt.at <= at + 1;
}

// The waiting entry's own id wins; heldToolUse_ is the fallback when the prompt is not waiting or
// its entry has no tool use id.
std::optional<std::string> PromptBroker::toolUseId(const std::string& promptId) const {
  std::lock_guard guard(lock_);
  if (const auto found = pending_.find(promptId);
      found != pending_.end() && found->second.toolUseId) {
    return found->second.toolUseId;
  }
  if (const auto held = heldToolUse_.find(promptId); held != heldToolUse_.end()) {
    return held->second;
  }
  return std::nullopt;
}

// Works from its arguments alone, so it needs no lock. Exactly one of reply and error is set. A
// denial returns before the input and answer checks, so it succeeds even where an approval would
// be refused.
PromptBroker::ReplyOrError PromptBroker::reply(
    std::string_view tool, const std::optional<json::Value>& input,
    const std::optional<json::Value>& suggestions, PromptDecision decision,
    const std::optional<std::map<std::string, std::string>>& answers) {
  if (decision == PromptDecision::deny) {
    std::string text = "Denied from the phone";
    if (tool == "ExitPlanMode") {
      text = "The user wants you to keep planning. Ask what to change before trying again.";
    } else if (tool == "AskUserQuestion") {
      text = "The user skipped this question from their phone.";
    }
    return {replyOf("deny", text), std::nullopt};
  }
  json::Node node = json::Node::object();
  node["decision"] = "allow";
  if (tool == "AskUserQuestion") {
    if (!input) return {std::nullopt, PromptAnswerError::notAnswerable};
    if (!answers || answers->empty()) return {std::nullopt, PromptAnswerError::noAnswers};
    // Works on a copy of the request's input, so its other fields go back along with the answers.
    // Answers of {"Color?": "Red"} add "answers": {"Color?": "Red"} to that copy.
    json::Node updated = input->node();
    json::Node chosen = json::Node::object();
    for (const auto& [question, answer] : *answers) chosen[question] = answer;
    updated["answers"] = std::move(chosen);
    node["updatedInput"] = std::move(updated);
  } else if (tool == "ExitPlanMode") {
    if (!input) return {std::nullopt, PromptAnswerError::notAnswerable};
    node["updatedInput"] = input->node();
  } else if (decision == PromptDecision::allowAlways && suggestions) {
    // Without suggestions, allowAlways becomes a plain allow. The two tools handled above never
    // get this far, so for them allowAlways equals allow.
    node["updatedPermissions"] = suggestions->node();
  }
  return {json::Value(std::move(node)), std::nullopt};
}

std::optional<PromptAnswerError> PromptBroker::answer(
    const std::string& id, PromptDecision decision,
    const std::optional<std::map<std::string, std::string>>& answers) {
  // The entry is copied out because another thread may end the prompt once the lock is dropped,
  // which would leave a reference into pending_ dangling.
  Entry entry;
  {
    std::lock_guard guard(lock_);
    const auto found = pending_.find(id);
    if (found == pending_.end()) return PromptAnswerError::gone;
    entry = found->second;
  }
  auto built = reply(entry.prompt.toolName, entry.input, entry.suggestions, decision, answers);
  // Returns before finish(), so an answer that cannot be built does not end the prompt and another
  // can be tried.
  if (built.error) return built.error;
  // The prompt may have ended since the copy was taken; a false result here reports that as gone,
  // just like a missing id above.
  if (!finish(id, Finish{std::move(built.reply), HookOutcome::answered, true})) {
    return PromptAnswerError::gone;
  }
  return std::nullopt;
}

// Bypasses reply(): no check by tool, and neither updated input nor permissions are sent.
bool PromptBroker::answer(const std::string& id, bool allow,
                          const std::optional<std::string>& message) {
  return finish(id,
                Finish{replyOf(allow ? "allow" : "deny", message), HookOutcome::answered, true});
}

bool PromptBroker::release(const std::string& id) {
  // Unlike an answer, a hand-back asks for no tombstone, since the prompt was not decided here.
  return finish(id, Finish{replyOf("defer", std::nullopt), HookOutcome::handedBack, false});
}

void PromptBroker::clear(const std::string& chatId) {
  // Ids are gathered first so that finish() runs with the lock free and no iteration over pending_
  // in progress. A prompt that ends in between is simply skipped.
  std::vector<std::string> ids;
  {
    std::lock_guard guard(lock_);
    for (const auto& [id, entry] : pending_) {
      if (entry.prompt.chatId == chatId) ids.push_back(id);
    }
  }
  for (const auto& id : ids) {
    if (isHook(id)) {
      finish(id, Finish{replyOf("defer", std::nullopt), HookOutcome::handedBack, false});
    } else {
      // Carries no reply. The serving loop closes a connection without writing when its outbox
      // entry is empty.
      finish(id, Finish{std::nullopt, std::nullopt, false});
    }
  }
}

void PromptBroker::relabel(const std::string& id, const ChatLabel& label) {
  bool handOff = false;
  {
    std::lock_guard guard(lock_);
    const auto found = pending_.find(id);
    // The loop asks the host for the label without the lock, so the prompt can have ended
    // meanwhile.
    if (found == pending_.end()) return;
    PendingPrompt& prompt = found->second.prompt;
    // An unchanged label returns here, so it does not count as a change for onChange.
    if (prompt.chatTitle == label.title && prompt.profileId == label.profileId) return;
    prompt.chatTitle = label.title;
    prompt.profileId = label.profileId;
    // markChanged() needs the lock, so its result is carried out of the block and the hand-over
    // starts after the lock is released.
    handOff = markChanged();
  }
  if (handOff) startHandOver();
}

// Takes no lock itself: the caller must hold lock_, which guards tombstones_.
void PromptBroker::remember(const Entry& entry, Date now) {
  tombstones_.push_back(Tombstone{entry.prompt.chatId, entry.toolUseId, now, entry.prompt.id});
  dropOldTombstones(now);
  if (tombstones_.size() > maxTombstones) {
    // New tombstones go on the end, so trimming the front drops those added first: with 257
    // entries, one goes.
    tombstones_.erase(tombstones_.begin(),
                      tombstones_.end() - static_cast<std::ptrdiff_t>(maxTombstones));
  }
}

void PromptBroker::dropOldTombstones(Date now) {
  // An age of exactly 3600 is kept; only more than that is dropped. The caller holds the lock.
  std::erase_if(tombstones_,
                [&](const Tombstone& tombstone) { return now - tombstone.at > tombstoneLife; });
}

void PromptBroker::tombstone(const std::string& chatId, const std::optional<std::string>& toolUseId,
                             Date now) {
  std::lock_guard guard(lock_);
  // Expired tombstones are not dropped here, only the count is capped; tombstones() removes them
  // before anyone reads the list.
  tombstones_.push_back(Tombstone{chatId, toolUseId, now, "key-" + toolUseId.value_or(chatId)});
  if (tombstones_.size() > maxTombstones) {
    tombstones_.erase(tombstones_.begin(),
                      tombstones_.end() - static_cast<std::ptrdiff_t>(maxTombstones));
  }
}

std::vector<Tombstone> PromptBroker::tombstones(Date now) {
  std::lock_guard guard(lock_);
  dropOldTombstones(now);
  // Returns a copy, so callers can match prompts against it after the lock is released.
  return tombstones_;
}

bool PromptBroker::isAnswered(const PendingPrompt& prompt, Date now) {
  const auto current = tombstones(now);
  return std::any_of(current.begin(), current.end(),
                     [&](const Tombstone& tombstone) { return tombstone.covers(prompt); });
}

std::vector<PendingPrompt> PromptBroker::removingAnswered(std::vector<PendingPrompt> prompts,
                                                          Date now) {
  // One snapshot serves the whole list, so the lock is taken once rather than per prompt.
  const auto current = tombstones(now);
  if (current.empty()) return prompts;
  std::erase_if(prompts, [&](const PendingPrompt& prompt) {
    return std::any_of(current.begin(), current.end(),
                       [&](const Tombstone& tombstone) { return tombstone.covers(prompt); });
  });
  return prompts;
}

void PromptBroker::log(const std::string& chatId, const std::optional<std::string>& toolUseId,
                       HookOutcome outcome, Date now) {
  // Without a tool use id there is no key to look the outcome up by. The caller holds the lock.
  if (!toolUseId) return;
  // A later outcome for the same tool use replaces the earlier one and renews its time.
  hookLog_[hookLogKey(chatId, *toolUseId)] = {outcome, now};
  if (hookLog_.size() <= maxHookLog) return;
  std::erase_if(hookLog_,
                [&](const auto& item) { return now - item.second.second > tombstoneLife; });
  if (hookLog_.size() <= maxHookLog) return;
  // Nothing expired made enough room, so the oldest entry goes. A call adds at most one entry, so
  // dropping one brings 257 back to 256.
  const auto oldest = std::min_element(
      hookLog_.begin(), hookLog_.end(),
      [](const auto& a, const auto& b) { return a.second.second < b.second.second; });
  hookLog_.erase(oldest);
}

std::optional<HookOutcome> PromptBroker::hookOutcome(const std::string& chatId,
                                                     const std::optional<std::string>& toolUseId,
                                                     Date now) const {
  if (!toolUseId) return std::nullopt;
  std::lock_guard guard(lock_);
  const auto found = hookLog_.find(hookLogKey(chatId, *toolUseId));
  // log() prunes only when over its limit, so an expired entry can still be in the map and its age
  // has to be checked here.
  if (found == hookLog_.end() || now - found->second.second > tombstoneLife) return std::nullopt;
  return found->second.first;
}

std::optional<std::string_view> PromptBroker::hookReason(std::optional<HookOutcome> outcome,
                                                         bool hookInstalled, double age) {
  if (!outcome) {
    // The hook may still report, so no reason is given yet: at age 3 the result is empty, at age 6
    // it depends on whether the hook is installed.
    if (age < hookLateness) return std::nullopt;
    return hookInstalled ? ViewOnlyReason::beforeHook : ViewOnlyReason::hookOff;
  }
  switch (*outcome) {
    case HookOutcome::noPhone:
      return ViewOnlyReason::noPhone;
    case HookOutcome::timedOut:
      return ViewOnlyReason::timedOut;
    // Held, answered and handed-back requests give no reason.
    default:
      return std::nullopt;
  }
}

}  // namespace nimbrel::bridge
