#include "NimbrelProtocol/Api/CommandRoutes.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "NimbrelProtocol/Models/LimitPolicy.hpp"
#include "Platform/Clock.hpp"
#include "Platform/Unicode.hpp"

namespace nimbrel::CommandRoutes {
namespace {

constexpr size_t commandTextCharacters = 500;
constexpr size_t titleCharacters = 200;
constexpr size_t jobIdUuidCharacters = 12;
constexpr std::string_view phoneRunPrefix = "cmd-";

// What a route makes of its body: the job's name and target, the decoded record and the
// attached files.
struct Made {
  std::string command;
  std::optional<std::string> target;
  CommandBody body;
  std::vector<std::string> files;
};

using Built = std::variant<Made, CommandRefusal>;

CommandRefusal badBody() {
  return CommandRefusal{CommandRefusal::Kind::badBody, {}};
}

// Reads the body for the path's id (empty for routes without one).
using Build = std::function<Built(const std::string& id, std::string_view body,
                                  const AttachmentResolver& attachments)>;

// A route's path: fixed components, with `idSlot` standing for the one id component.
constexpr std::string_view idSlot = "<id>";

struct Route {
  std::vector<std::string_view> pattern;
  Build build;
  bool plain = false;
};

// A route whose body is only a request id and whose object is the path's id (or nothing).
Route plain(std::vector<std::string_view> pattern, std::string command, bool targetsId = true) {
  return {
      std::move(pattern),
      [command = std::move(command), targetsId](const std::string& id, std::string_view,
                                                const AttachmentResolver&) -> Built {
        return Made{
            command, targetsId ? std::optional<std::string>(id) : std::nullopt, PlainCommand{}, {}};
      },
      true};
}

// A route whose body must decode as `Body`; `finish` names the job and may still refuse it
// (nothing: a bad body).
template <class Body, class Finish>
Route withBody(std::vector<std::string_view> pattern, Finish finish) {
  return {
      std::move(pattern),
      [finish](const std::string& id, std::string_view bytes, const AttachmentResolver&) -> Built {
        auto body = json::decode<Body>(bytes);
        if (!body) return badBody();
        std::optional<Made> made = finish(id, std::move(*body));
        if (!made) return badBody();
        return std::move(*made);
      }};
}

// A route whose body names uploads: `finish` gets the resolved paths.
template <class Body, class Finish>
Route withFiles(std::vector<std::string_view> pattern, Finish finish) {
  return {std::move(pattern),
          [finish](const std::string& id, std::string_view bytes,
                   const AttachmentResolver& attachments) -> Built {
            auto body = json::decode<Body>(bytes);
            if (!body) return badBody();
            std::vector<std::string> files;
            if (body->attachments && !body->attachments->empty()) {
              if (!attachments) {
                return CommandRefusal{CommandRefusal::Kind::attachments,
                                      std::string(NewChatAttachments::noStoreSentence)};
              }
              auto resolved = attachments(*body->attachments);
              if (auto* refusal = std::get_if<CommandRefusal>(&resolved)) return *refusal;
              files = std::move(std::get<std::vector<std::string>>(resolved));
            }
            std::optional<Made> made = finish(id, std::move(*body), files);
            if (!made) return badBody();
            made->files = std::move(files);
            return std::move(*made);
          }};
}

std::string trimmedText(std::string_view text) {
  return unicode::trimmed(text);
}

std::string cut(std::string_view text, size_t characters) {
  return unicode::prefixCharacters(text, characters);
}

const std::vector<Route>& routes() {
  static const std::vector<Route> table = [] {
    std::vector<Route> t;
    t.push_back(withFiles<ReplyBody>(
        {"chats", idSlot, "reply"},
        [](const std::string& id, ReplyBody body, const std::vector<std::string>& files) {
          auto text = body.textToSend(files);
          if (!text) return std::optional<Made>();
          body.text = std::move(*text);
          std::string target = id;
          if (id.starts_with(phoneRunPrefix))
            target += " $ " + cut(body.text, commandTextCharacters);
          return std::optional<Made>(Made{"reply", std::move(target), std::move(body), {}});
        }));
    t.push_back(withBody<PromptAnswerBody>(
        {"chats", idSlot, "prompt"}, [](const std::string& id, PromptAnswerBody body) {
          return std::optional<Made>(Made{"prompt", id, std::move(body)});
        }));
    t.push_back(withFiles<NewChatBody>({"chats", "new"}, [](const std::string&, NewChatBody body,
                                                            const std::vector<std::string>& files) {
      body.prompt = NewChatAttachments::prompt(body.prompt, files);
      // The host reads the fields as they stand: every default already applied.
      body.trust = body.trusts();
      body.openWindow = body.opensWindow();
      body.target = body.chosenTarget();
      std::string target = body.profileId;
      return std::optional<Made>(Made{"new-chat", std::move(target), std::move(body), {}});
    }));
    t.push_back(plain({"chats", idSlot, "stop"}, "stop"));
    t.push_back(plain({"chats", idSlot, "open"}, "open"));
    t.push_back(withBody<TakeOverBody>(
        {"chats", idSlot, "take-over"}, [](const std::string& id, TakeOverBody body) {
          return std::optional<Made>(Made{"take-over", id, std::move(body)});
        }));
    t.push_back(withBody<ContinueElsewhereBody>(
        {"chats", idSlot, "continue-elsewhere"},
        [](const std::string& id, ContinueElsewhereBody body) {
          std::string text = trimmedText(body.text.value_or(""));
          body.text = text.empty() ? std::string(LimitPolicy::continueText) : std::move(text);
          return std::optional<Made>(Made{"continue-elsewhere", id, std::move(body)});
        }));
    t.push_back(withBody<ScheduleContinueBody>(
        {"chats", idSlot, "schedule-continue"},
        [](const std::string& id, ScheduleContinueBody body) {
          return std::optional<Made>(Made{"schedule-continue", id, std::move(body)});
        }));
    t.push_back(plain({"chats", idSlot, "schedule-cancel"}, "schedule-cancel"));
    t.push_back(withBody<ManageChatBody>(
        {"chats", idSlot, "manage"}, [](const std::string& id, ManageChatBody body) {
          std::string command = "chat-" + std::string(json::rawValue(body.action));
          if (body.action == ChatAction::rename) {
            body.title = ChatActions::cleanTitle(body.title);
            if (!body.title) return std::optional<Made>();
          } else {
            body.title.reset();
          }
          std::string target = id;
          if (body.title) target += " \u2192 " + cut(*body.title, titleCharacters);
          return std::optional<Made>(Made{std::move(command), std::move(target), std::move(body)});
        }));
    t.push_back(plain({"replies", idSlot, "cancel"}, "cancel-reply"));
    t.push_back(plain({"replies", idSlot, "send-now"}, "send-now"));
    t.push_back(plain({"queue", idSlot, "retry"}, "retry"));
    t.push_back(plain({"queue", idSlot, "cancel"}, "cancel-retry"));
    t.push_back(
        withBody<ModeBody>({"accounts", idSlot, "mode"}, [](const std::string& id, ModeBody body) {
          return std::optional<Made>(Made{"mode", id, std::move(body)});
        }));
    t.push_back(withBody<AccountVisibilityBody>(
        {"accounts", "visibility"}, [](const std::string&, AccountVisibilityBody body) {
          if (body.key.empty()) return std::optional<Made>();
          std::string command = body.hidden ? "hide-account" : "show-account";
          std::string target = body.key;
          return std::optional<Made>(Made{std::move(command), std::move(target), std::move(body)});
        }));
    t.push_back(withBody<MoveBody>({"moves"}, [](const std::string&, MoveBody body) {
      std::string target = body.sessionId;
      return std::optional<Made>(Made{"move", std::move(target), std::move(body)});
    }));
    t.push_back(plain({"moves", idSlot, "undo"}, "undo-move"));
    t.push_back(plain({"moves", idSlot, "cancel"}, "cancel-move"));
    t.push_back(plain({"moves", "restart"}, "restart-windows", false));
    t.push_back(plain({"edits", idSlot, "restart"}, "restart-edit"));
    t.push_back(plain({"edits", idSlot, "cancel"}, "cancel-edit"));
    t.push_back(
        withBody<RunCommandBody>({"terminal", "run"}, [](const std::string&, RunCommandBody body) {
          if (body.cwd.empty()) return std::optional<Made>();
          body.command = trimmedText(body.command);
          std::string target = body.cwd + " $ " + cut(body.command, commandTextCharacters);
          return std::optional<Made>(Made{"run-command", std::move(target), std::move(body)});
        }));
    t.push_back(
        withBody<QuitAppBody>({"system", "apps", "quit"}, [](const std::string&, QuitAppBody body) {
          std::string target = body.appId;
          return std::optional<Made>(Made{"quit-app", std::move(target), std::move(body)});
        }));
    t.push_back(
        withBody<KillBody>({"system", "processes", "kill"}, [](const std::string&, KillBody body) {
          std::string target = std::to_string(body.pid);
          return std::optional<Made>(Made{"kill", std::move(target), std::move(body)});
        }));
    t.push_back(
        withBody<CleanBody>({"system", "disk", "clean"}, [](const std::string&, CleanBody body) {
          if (body.targets.empty()) return std::optional<Made>();
          std::string target = fmt::format("{}", fmt::join(body.targets, ","));
          return std::optional<Made>(Made{"clean-disk", std::move(target), std::move(body)});
        }));
    t.push_back(withBody<AutoActBody>({"system", "auto"}, [](const std::string&, AutoActBody body) {
      std::string target = body.enabled ? "on" : "off";
      return std::optional<Made>(Made{"auto-act", std::move(target), std::move(body)});
    }));
    t.push_back(plain({"system", "claude", "close-idle"}, "close-idle-claude", false));
    return t;
  }();
  return table;
}

// The path's id when the components follow the pattern; an empty text for a pattern
// without an id.
std::optional<std::string> match(const std::vector<std::string_view>& pattern,
                                 const std::vector<std::string>& parts) {
  if (pattern.size() != parts.size()) return std::nullopt;
  std::optional<std::string> id;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (pattern[i] == idSlot) {
      id = std::string(parts[i]);
    } else if (pattern[i] != parts[i]) {
      return std::nullopt;
    }
  }
  if (!id) id.emplace();
  return id;
}

bool hasIdSlot(const Route& route) {
  return std::find(route.pattern.begin(), route.pattern.end(), idSlot) != route.pattern.end();
}

}  // namespace

std::variant<RoutedCommand, CommandRefusal> route(const std::vector<std::string>& parts,
                                                  std::string_view body, const UuidMaker& freshUuid,
                                                  const AttachmentResolver& attachments) {
  if (std::any_of(parts.begin(), parts.end(), [](const std::string& p) { return p.empty(); })) {
    return CommandRefusal{CommandRefusal::Kind::unknownRoute, {}};
  }
  for (const Route& candidate : routes()) {
    auto id = match(candidate.pattern, parts);
    if (!id) continue;
    Built built = candidate.build(*id, body, attachments);
    if (auto* refusal = std::get_if<CommandRefusal>(&built)) return std::move(*refusal);
    Made& made = std::get<Made>(built);
    std::string requestId = PlainCommand::requestIdOf(body, freshUuid);
    if (requestId.size() > PlainCommand::maxRequestIdBytes) {
      return CommandRefusal{CommandRefusal::Kind::badBody, {}};
    }
    RoutedCommand command{std::move(made.command), std::move(made.target),
                          std::move(requestId),    std::nullopt,
                          std::move(made.body),    std::move(made.files)};
    if (hasIdSlot(candidate)) command.pathId = std::move(*id);
    if (candidate.plain) command.body = PlainCommand{command.requestId};
    return command;
  }
  return CommandRefusal{CommandRefusal::Kind::unknownRoute, {}};
}

std::vector<LiveRef> effects(const RoutedCommand& command) {
  if ((command.command == "cancel-reply" || command.command == "send-now") && command.pathId) {
    return {LiveRef{LiveEntityKind::reply, *command.pathId}};
  }
  if (const auto* answer = std::get_if<PromptAnswerBody>(&command.body)) {
    return {LiveRef{LiveEntityKind::prompt, answer->promptId}};
  }
  return {};
}

Accepted acceptNew(const RoutedCommand& command, const UuidMaker& freshUuid, const Clock& clock) {
  std::string uuid = freshUuid().substr(0, jobIdUuidCharacters);
  for (char& c : uuid) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return Accepted{Job{"job-" + uuid, command.requestId, command.command, command.target,
                      JobStatus::accepted, std::nullopt, Date{clock.now()}}};
}

}  // namespace nimbrel::CommandRoutes
