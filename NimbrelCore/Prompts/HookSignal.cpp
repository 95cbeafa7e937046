#include "NimbrelCore/Prompts/HookSignal.hpp"

#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel {
namespace {

using Activity = SessionStatus::Activity;
using Last = TranscriptTail::Last;

bool showsFinishedTurn(const TranscriptTail& tail) {
  return tail.last == Last::assistantDone || tail.last == Last::rateLimited ||
         tail.last == Last::apiError;
}

const json::Node* member(const json::Node& object, const char* key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

}  // namespace

std::optional<HookSignal::Kind> HookSignal::kindFromRaw(std::string_view name) {
  return json::fromRaw<Kind>(name);
}

std::optional<HookSignal> HookSignal::fromHookInput(std::string_view bytes, Date at) {
  auto tree = json::parse(bytes);
  if (!tree || !tree->is_object()) return std::nullopt;
  const json::Node* session = member(*tree, "session_id");
  if (session == nullptr || !session->is_string()) return std::nullopt;
  HookSignal signal;
  signal.sessionId = session->get<std::string>();
  if (signal.sessionId.empty()) return std::nullopt;
  const json::Node* event = member(*tree, "hook_event_name");
  if (event != nullptr && event->is_string()) {
    signal.kind = kindFromRaw(event->get<std::string>()).value_or(Kind::other);
  }
  const json::Node* path = member(*tree, "transcript_path");
  if (path != nullptr && path->is_string()) signal.transcriptPath = path->get<std::string>();
  signal.at = at;
  return signal;
}

Activity HookSignal::activity(Activity read, const std::optional<HookSignal>& hook,
                              const TranscriptTail& tail, Date now) {
  if (!hook) return read;
  if (hook->kind == Kind::userPromptSubmit) {
    if (read != Activity::idle) return read;
    if (now - hook->at >= 600) return Activity::idle;
    if (!tail.lastAt || *tail.lastAt < hook->at) return Activity::working;
    return showsFinishedTurn(tail) ? Activity::idle : Activity::working;
  }
  if (endsTurn(hook->kind)) {
    if (read != Activity::working) return read;
    if (!tail.lastAt || *tail.lastAt <= hook->at + 1) return Activity::idle;
    return showsFinishedTurn(tail) ? Activity::idle : Activity::working;
  }
  return read;
}

NIMBREL_JSON_DEFINE(HookSignal)

}  // namespace nimbrel
