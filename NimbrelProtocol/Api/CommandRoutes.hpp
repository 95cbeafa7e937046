#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "NimbrelProtocol/Api/AccountBodies.hpp"
#include "NimbrelProtocol/Api/Attachments.hpp"
#include "NimbrelProtocol/Api/ChatBodies.hpp"
#include "NimbrelProtocol/Api/ContinueBodies.hpp"
#include "NimbrelProtocol/Api/Errors.hpp"
#include "NimbrelProtocol/Api/Jobs.hpp"
#include "NimbrelProtocol/Api/SystemActions.hpp"
#include "NimbrelProtocol/Api/TakeOver.hpp"
#include "NimbrelProtocol/LiveSync/LiveRef.hpp"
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
  // body was missing or named none. A reply's text and a new chat's prompt already list the
  // attached files, and a new chat's trust, target and window are always present, each as the
  // Mac reads it (a window only for a terminal chat); a rename's title is cleaned and other
  // chat actions carry none; a terminal command is trimmed; a continue elsewhere always has
  // its text.
  CommandBody body;
  // The attached files' paths on this machine (replies and new chats), in the order named.
  std::vector<std::string> files;

  bool operator==(const RoutedCommand&) const = default;
};

// The phone command as the host receives it.
using BridgeCommand = RoutedCommand;

// Why a command was turned away before any job was recorded.
struct CommandRefusal {
  enum class Kind { unknownRoute, badBody, attachments };
  Kind kind = Kind::unknownRoute;
  std::string detail;  // the sentence of an attachment refusal

  int status() const { return kind == Kind::unknownRoute ? 404 : 400; }
  std::string_view message() const {
    switch (kind) {
      case Kind::unknownRoute:
        return "Not found";
      case Kind::badBody:
        return "Bad body";
      case Kind::attachments:
        return detail;
    }
    return "Not found";
  }
  WireError wireError() const { return WireError{std::string(message())}; }

  bool operator==(const CommandRefusal&) const = default;
};

namespace CommandRoutes {

// Makes a fresh UUID in its text form.
using UuidMaker = std::function<std::string()>;

// Turns upload ids into file paths, in the order named, or refuses (an attachment refusal).
// An empty resolver stands for a machine that keeps no uploads.
using AttachmentResolver = std::function<std::variant<std::vector<std::string>, CommandRefusal>(
    const std::vector<std::string>& ids)>;

// Reads a command POSTed under /v1. `parts` are the path's parts after "v1" (empty parts
// already dropped, each percent-decoded); an id is exactly one part, opaque, and nothing may
// follow the route. `body` is the request body, possibly empty. Plain commands take any body
// and only read a request id from it; the other routes need their body record. A missing or
// empty request id is replaced by `freshUuid()`. Attachment ids go through `attachments`.
std::variant<RoutedCommand, CommandRefusal> route(const std::vector<std::string>& parts,
                                                  std::string_view body, const UuidMaker& freshUuid,
                                                  const AttachmentResolver& attachments = {});

// The live entities the command is expected to change: the reply it cancels or sends now, the
// prompt it answers; nothing for the others.
std::vector<LiveRef> effects(const RoutedCommand& command);

// The immediate reply for a command recorded as a new job: id "job-" and the first 12
// characters of a fresh UUID in lower case, status accepted, recorded now.
Accepted acceptNew(const RoutedCommand& command, const UuidMaker& freshUuid, const Clock& clock);

}  // namespace CommandRoutes

}  // namespace nimbrel
