#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "NimbrelProtocol/Api/AccountBodies.hpp"
#include "NimbrelProtocol/Api/Attachments.hpp"
#include "NimbrelProtocol/Api/ChatBodies.hpp"
#include "NimbrelProtocol/Api/ContinueBodies.hpp"
#include "NimbrelProtocol/Api/Errors.hpp"
#include "NimbrelProtocol/Api/Jobs.hpp"
#include "NimbrelProtocol/Api/SystemActions.hpp"
#include "NimbrelProtocol/Api/TakeOver.hpp"
#include "NimbrelProtocol/Models/ChatManage.hpp"

namespace nimbrel {

class Clock;

// The body record of a command, as its route reads it.
using CommandBody = std::variant<PlainCommand, ReplyBody, PromptAnswerBody, NewChatBody,
                                 TakeOverBody, ContinueElsewhereBody, ScheduleContinueBody,
                                 ManageChatBody, ModeBody, AccountVisibilityBody, MoveBody,
                                 RunCommandBody, QuitAppBody, KillBody, CleanBody, AutoActBody>;

// A phone command read from its route and body, ready to be recorded as a job.
struct RoutedCommand {
  std::string command;                // the job's command name
  std::optional<std::string> target;  // what the job acts on; absent for a few commands
  std::string requestId;              // the body's request id, or a fresh one
  std::optional<std::string> pathId;  // the id the path names (chat, reply, item, ...), if any
  // The decoded body. A plain command's record carries the request id above, even when the
  // body was missing or named none.
  CommandBody body;

  bool operator==(const RoutedCommand&) const = default;
};

// Why a command was turned away before any job was recorded.
struct CommandRefusal {
  enum class Kind { unknownRoute, badBody };
  Kind kind = Kind::unknownRoute;

  int status() const { return kind == Kind::unknownRoute ? 404 : 400; }
  std::string_view message() const { return kind == Kind::unknownRoute ? "Not found" : "Bad body"; }
  WireError wireError() const { return WireError{std::string(message())}; }

  bool operator==(const CommandRefusal&) const = default;
};

namespace CommandRoutes {

// Makes a fresh UUID in its text form.
using UuidMaker = std::function<std::string()>;

// Reads a command POSTed under /v1. `path` is the part after "/v1/" ("chats/abc/reply"), split
// on "/"; an id is exactly one non-empty component and nothing may follow the route. `body` is
// the request body, possibly empty. Plain commands take any body and only read a request id
// from it; the other routes need their body record. A missing or empty request id is replaced
// by `freshUuid()`.
std::variant<RoutedCommand, CommandRefusal> route(std::string_view path, std::string_view body,
                                                  const UuidMaker& freshUuid);

// The immediate reply for a command recorded as a new job: id "job-" and the first 12
// characters of a fresh UUID in lower case, status accepted, recorded now.
Accepted acceptNew(const RoutedCommand& command, const UuidMaker& freshUuid, const Clock& clock);

}  // namespace CommandRoutes

}  // namespace nimbrel
