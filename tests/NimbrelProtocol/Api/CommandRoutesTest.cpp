#include "NimbrelProtocol/Api/CommandRoutes.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "Platform/Clock.hpp"
#include "WireTestSupport.hpp"

namespace nimbrel::command_routes_test {
namespace {

using testing::reads;
using testing::wire;

template <class T>
bool holds(const CommandBody& body) {
  return std::holds_alternative<T>(body);
}

// A UUID maker that must not be asked.
std::string noFreshId() {
  ADD_FAILURE() << "a fresh request id was made";
  return "unexpected";
}

// Hands out "uuid-1", "uuid-2", ... and counts how often it was asked.
struct CountingUuids {
  int calls = 0;
  CommandRoutes::UuidMaker maker() {
    return [this] { return "uuid-" + std::to_string(++calls); };
  }
};

// The path after "/v1/" as the server hands it on: split on "/", empty parts dropped.
std::vector<std::string> parts(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) out.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

const RoutedCommand* accepted(const std::variant<RoutedCommand, CommandRefusal>& result) {
  return std::get_if<RoutedCommand>(&result);
}

TEST(CommandRoutes, EveryRouteNamesItsJob) {
  struct Case {
    std::string path;
    std::string body;
    std::string command;
    std::optional<std::string> target;
    std::optional<std::string> pathId;
    bool (*bodyIs)(const CommandBody&);
  } cases[] = {
      {"chats/c1/reply", R"({"requestId":"r1","text":"hi"})", "reply", "c1", "c1",
       holds<ReplyBody>},
      {"chats/cmd-7/reply", R"({"requestId":"r1","text":"ls -la"})", "reply", "cmd-7 $ ls -la",
       "cmd-7", holds<ReplyBody>},
      {"chats/c1/prompt", R"({"requestId":"r1","promptId":"p","decision":"deny"})", "prompt", "c1",
       "c1", holds<PromptAnswerBody>},
      {"chats/new", R"({"requestId":"r1","profileId":"work","cwd":"/src","prompt":"go"})",
       "new-chat", "work", std::nullopt, holds<NewChatBody>},
      {"chats/c1/stop", R"({"requestId":"r1"})", "stop", "c1", "c1", holds<PlainCommand>},
      {"chats/c1/open", R"({"requestId":"r1"})", "open", "c1", "c1", holds<PlainCommand>},
      {"chats/c1/take-over", R"({"requestId":"r1","text":"carry on"})", "take-over", "c1", "c1",
       holds<TakeOverBody>},
      {"chats/c1/continue-elsewhere", R"({"requestId":"r1","toProfileId":"p2"})",
       "continue-elsewhere", "c1", "c1", holds<ContinueElsewhereBody>},
      {"chats/c1/schedule-continue", R"({"requestId":"r1","at":1700000000})", "schedule-continue",
       "c1", "c1", holds<ScheduleContinueBody>},
      {"chats/c1/schedule-cancel", R"({"requestId":"r1"})", "schedule-cancel", "c1", "c1",
       holds<PlainCommand>},
      {"chats/c1/manage", R"({"requestId":"r1","action":"archive"})", "chat-archive", "c1", "c1",
       holds<ManageChatBody>},
      {"chats/c1/manage", R"({"requestId":"r1","action":"delete","title":null})", "chat-delete",
       "c1", "c1", holds<ManageChatBody>},
      {"chats/c1/manage", R"({"requestId":"r1","action":"rename","title":"New name"})",
       "chat-rename", "c1 \u2192 New name", "c1", holds<ManageChatBody>},
      {"replies/q1/cancel", R"({"requestId":"r1"})", "cancel-reply", "q1", "q1",
       holds<PlainCommand>},
      {"replies/q1/send-now", R"({"requestId":"r1"})", "send-now", "q1", "q1", holds<PlainCommand>},
      {"queue/i1/retry", R"({"requestId":"r1"})", "retry", "i1", "i1", holds<PlainCommand>},
      {"queue/i1/cancel", R"({"requestId":"r1"})", "cancel-retry", "i1", "i1", holds<PlainCommand>},
      {"accounts/work/mode", R"({"requestId":"r1","mode":"cli"})", "mode", "work", "work",
       holds<ModeBody>},
      {"accounts/visibility", R"({"requestId":"r1","key":"acct-1","hidden":true})", "hide-account",
       "acct-1", std::nullopt, holds<AccountVisibilityBody>},
      {"accounts/visibility", R"({"requestId":"r1","key":"profile:work","hidden":false})",
       "show-account", "profile:work", std::nullopt, holds<AccountVisibilityBody>},
      {"moves", R"({"requestId":"r1","sessionId":"s1","toLocationId":"p/a/o"})", "move", "s1",
       std::nullopt, holds<MoveBody>},
      {"moves/m1/undo", R"({"requestId":"r1"})", "undo-move", "m1", "m1", holds<PlainCommand>},
      {"moves/m1/cancel", R"({"requestId":"r1"})", "cancel-move", "m1", "m1", holds<PlainCommand>},
      {"moves/restart", R"({"requestId":"r1"})", "restart-windows", std::nullopt, std::nullopt,
       holds<PlainCommand>},
      {"edits/e1/restart", R"({"requestId":"r1"})", "restart-edit", "e1", "e1",
       holds<PlainCommand>},
      {"edits/e1/cancel", R"({"requestId":"r1"})", "cancel-edit", "e1", "e1", holds<PlainCommand>},
      {"terminal/run", R"({"requestId":"r1","cwd":"/src","command":"make test"})", "run-command",
       "/src $ make test", std::nullopt, holds<RunCommandBody>},
      {"system/apps/quit", R"({"requestId":"r1","appId":"com.example.app"})", "quit-app",
       "com.example.app", std::nullopt, holds<QuitAppBody>},
      {"system/processes/kill", R"({"requestId":"r1","pid":4242})", "kill", "4242", std::nullopt,
       holds<KillBody>},
      {"system/processes/kill", R"({"requestId":"r1","pid":-1})", "kill", "-1", std::nullopt,
       holds<KillBody>},
      {"system/disk/clean", R"({"requestId":"r1","targets":["caches","logs"]})", "clean-disk",
       "caches,logs", std::nullopt, holds<CleanBody>},
      {"system/auto", R"({"requestId":"r1","enabled":true})", "auto-act", "on", std::nullopt,
       holds<AutoActBody>},
      {"system/auto", R"({"requestId":"r1","enabled":false})", "auto-act", "off", std::nullopt,
       holds<AutoActBody>},
      {"system/claude/close-idle", R"({"requestId":"r1"})", "close-idle-claude", std::nullopt,
       std::nullopt, holds<PlainCommand>},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    const auto result = CommandRoutes::route(parts(c.path), c.body, noFreshId);
    const RoutedCommand* command = accepted(result);
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->command, c.command);
    EXPECT_EQ(command->target, c.target);
    EXPECT_EQ(command->requestId, "r1");
    EXPECT_EQ(command->pathId, c.pathId);
    EXPECT_TRUE(c.bodyIs(command->body));
  }
}

TEST(CommandRoutes, BodiesArePassedOnAsDecoded) {
  const auto prompt = CommandRoutes::route(
      parts("chats/c1/prompt"),
      R"({"requestId":"r1","promptId":"p","decision":"allow","answers":{"Which?":"B"}})",
      noFreshId);
  ASSERT_NE(accepted(prompt), nullptr);
  EXPECT_EQ(accepted(prompt)->body,
            CommandBody(PromptAnswerBody{"r1", "p", PromptDecision::allow, {{{"Which?", "B"}}}}));

  const auto schedule = CommandRoutes::route(parts("chats/c1/schedule-continue"),
                                             R"({"requestId":"r1","at":1700000000.5})", noFreshId);
  ASSERT_NE(accepted(schedule), nullptr);
  EXPECT_EQ(accepted(schedule)->body, CommandBody(ScheduleContinueBody{"r1", Date{1700000000.5}}));

  // A blank reply is fine once an attachment will give it a text.
  const auto attached = CommandRoutes::route(
      parts("chats/c1/reply"), R"({"requestId":"r1","text":" \n","attachments":["up-1"]})",
      noFreshId, [](const std::vector<std::string>& ids) {
        EXPECT_EQ(ids, std::vector<std::string>{"up-1"});
        return std::variant<std::vector<std::string>, CommandRefusal>(
            std::vector<std::string>{"/up/a.png"});
      });
  ASSERT_NE(accepted(attached), nullptr);
  EXPECT_EQ(accepted(attached)->body,
            CommandBody(ReplyBody{"r1", "Attached files (read them from these paths):\n- /up/a.png",
                                  std::vector<std::string>{"up-1"}}));
  EXPECT_EQ(accepted(attached)->files, std::vector<std::string>{"/up/a.png"});
}

TEST(CommandRoutes, Refusals) {
  using Kind = CommandRefusal::Kind;
  const std::string stop = R"({"requestId":"r1"})";
  struct Case {
    std::string path;
    std::string body;
    Kind kind;
  } cases[] = {
      // Paths that name no command.
      {"", stop, Kind::unknownRoute},
      {"chats", stop, Kind::unknownRoute},
      {"chats/c1", stop, Kind::unknownRoute},
      {"chats/c1/messages", stop, Kind::unknownRoute},
      {"chats/c1/stop/now", stop, Kind::unknownRoute},
      {"chats/c1/reply/extra", R"({"requestId":"r1","text":"hi"})", Kind::unknownRoute},
      {"chats//stop", stop, Kind::unknownRoute},
      {"chats/a/b/stop", stop, Kind::unknownRoute},
      {"v1/chats/c1/stop", stop, Kind::unknownRoute},
      {"Chats/c1/stop", stop, Kind::unknownRoute},
      {"chats/c1/Stop", stop, Kind::unknownRoute},
      {"moves/restart/now", stop, Kind::unknownRoute},
      {"system/apps", stop, Kind::unknownRoute},
      {"devices", stop, Kind::unknownRoute},
      // Bodies that are not the route's record.
      {"chats/c1/reply", "", Kind::badBody},
      {"chats/c1/reply", "{", Kind::badBody},
      {"chats/c1/reply", "null", Kind::badBody},
      {"chats/c1/reply", R"({"requestId":"r1"})", Kind::badBody},
      {"chats/c1/reply", R"({"text":"hi"})", Kind::badBody},
      {"chats/c1/reply", R"({"requestId":"r1","text":5})", Kind::badBody},
      {"chats/c1/reply", R"({"requestId":"r1","text":" \n\t"})", Kind::badBody},
      {"chats/c1/reply", R"({"requestId":"r1","text":"","attachments":[]})", Kind::badBody},
      {"chats/c1/prompt", R"({"requestId":"r1","promptId":"p","decision":"always"})",
       Kind::badBody},
      {"chats/new",
       R"({"requestId":"r1","profileId":"w","cwd":"/","prompt":"","target":"Terminal"})",
       Kind::badBody},
      {"chats/c1/take-over", R"({"requestId":"r1","text":false})", Kind::badBody},
      {"chats/c1/take-over", "", Kind::badBody},
      {"chats/c1/continue-elsewhere", R"({"requestId":"r1","toProfileId":5})", Kind::badBody},
      {"chats/c1/schedule-continue", R"({"requestId":"r1","at":"tomorrow"})", Kind::badBody},
      {"chats/c1/manage", R"({"requestId":"r1","action":"Rename"})", Kind::badBody},
      {"accounts/a/mode", R"({"requestId":"r1","mode":"CLI"})", Kind::badBody},
      {"accounts/visibility", R"({"requestId":"r1","key":"","hidden":true})", Kind::badBody},
      {"accounts/visibility", R"({"requestId":"r1","key":"k","hidden":"true"})", Kind::badBody},
      {"moves", R"({"sessionId":"s","toLocationId":"l"})", Kind::badBody},
      {"moves", "[]", Kind::badBody},
      {"terminal/run", R"({"requestId":"r1","cwd":"/src"})", Kind::badBody},
      {"terminal/run", R"({"requestId":"r1","cwd":"","command":"ls"})", Kind::badBody},
      {"system/apps/quit", "", Kind::badBody},
      {"system/processes/kill", R"({"requestId":"r1","pid":"12"})", Kind::badBody},
      {"system/processes/kill", R"({"requestId":"r1","pid":4294967296})", Kind::badBody},
      {"system/disk/clean", R"({"requestId":"r1","targets":"logs"})", Kind::badBody},
      {"system/disk/clean", R"({"requestId":"r1","targets":[]})", Kind::badBody},
      {"chats/c1/manage", R"({"requestId":"r1","action":"rename"})", Kind::badBody},
      {"chats/c1/manage", R"({"requestId":"r1","action":"rename","title":""})", Kind::badBody},
      {"chats/c1/manage", R"({"requestId":"r1","action":"rename","title":"\n\n \n"})",
       Kind::badBody},
      {"system/auto", R"({"requestId":"r1","enabled":1})", Kind::badBody},
      {"chats/c1/stop", R"({"requestId":")" + std::string(129, 'r') + R"("})", Kind::badBody},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("'" + c.path + "' " + c.body);
    const auto result = CommandRoutes::route(parts(c.path), c.body, noFreshId);
    const CommandRefusal* refusal = std::get_if<CommandRefusal>(&result);
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(refusal->kind, c.kind);
  }

  const CommandRefusal notFound{Kind::unknownRoute};
  EXPECT_EQ(notFound.status(), 404);
  EXPECT_EQ(wire(notFound.wireError()), R"({"error":"Not found"})");
  const CommandRefusal badBody{Kind::badBody};
  EXPECT_EQ(badBody.status(), 400);
  EXPECT_EQ(wire(badBody.wireError()), R"({"error":"Bad body"})");
}

TEST(CommandRoutes, PlainCommandsMakeUpMissingRequestIds) {
  struct Case {
    std::string body;
    std::optional<std::string> requestId;  // none: a fresh one
  } cases[] = {
      {"", std::nullopt},
      {"{}", std::nullopt},
      {R"({"requestId":""})", std::nullopt},
      {R"({"requestId":null})", std::nullopt},
      {R"({"requestId":7})", std::nullopt},
      {"not json", std::nullopt},
      {"[]", std::nullopt},
      {R"({"requestId":"r9"})", "r9"},
      {R"({"requestId":"r9","text":"ignored"})", "r9"},
  };
  for (const char* path : {"chats/c1/stop", "moves/restart", "system/claude/close-idle"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(path) + " " + c.body);
      CountingUuids uuids;
      const auto result = CommandRoutes::route(parts(path), c.body, uuids.maker());
      const RoutedCommand* command = accepted(result);
      ASSERT_NE(command, nullptr);
      const std::string expected = c.requestId.value_or("uuid-1");
      EXPECT_EQ(command->requestId, expected);
      EXPECT_EQ(command->body, CommandBody(PlainCommand{expected}));
      EXPECT_EQ(uuids.calls, c.requestId ? 0 : 1);
    }
  }

  // A body record with an empty request id is still read; the job gets a fresh id.
  CountingUuids uuids;
  const auto takeOver =
      CommandRoutes::route(parts("chats/c1/take-over"), R"({"requestId":""})", uuids.maker());
  ASSERT_NE(accepted(takeOver), nullptr);
  EXPECT_EQ(accepted(takeOver)->requestId, "uuid-1");
  EXPECT_EQ(accepted(takeOver)->body, CommandBody(TakeOverBody{"", std::nullopt}));
}

std::string repeated(std::string_view piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

std::optional<std::string> targetOf(const std::string& path, const std::string& body) {
  const auto result = CommandRoutes::route(parts(path), body, noFreshId);
  const RoutedCommand* command = accepted(result);
  EXPECT_NE(command, nullptr) << path << " " << body;
  return command ? command->target : std::nullopt;
}

TEST(CommandRoutes, TargetsCutTextByCharacters) {
  // Two flags are two characters of four code points; "é" below is "e" and a combining accent.
  const std::string flags = "\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA";
  const std::string france = "\U0001F1EB\U0001F1F7";
  const std::string accented = "e\u0301";
  const std::string umlaut = "\u00FC";

  struct Case {
    std::string path;
    std::string body;
    std::string target;
  } cases[] = {
      {"chats/cmd-1/reply", R"({"requestId":"r1","text":")" + repeated("a", 499) + flags + R"("})",
       "cmd-1 $ " + repeated("a", 499) + france},
      {"chats/cmd-1/reply", R"({"requestId":"r1","text":")" + repeated(umlaut, 500) + R"("})",
       "cmd-1 $ " + repeated(umlaut, 500)},
      {"chats/cmd-1/reply", R"({"requestId":"r1","text":"line one\nline two"})",
       "cmd-1 $ line one\nline two"},
      {"chats/cmd-/reply", R"({"requestId":"r1","text":"x"})", "cmd- $ x"},
      {"chats/CMD-1/reply", R"({"requestId":"r1","text":"x"})", "CMD-1"},
      {"chats/c-cmd-1/reply", R"({"requestId":"r1","text":"x"})", "c-cmd-1"},
      {"chats/c1/reply", R"({"requestId":"r1","text":")" + repeated("a", 600) + R"("})", "c1"},
      {"chats/c1/manage",
       R"({"requestId":"r1","action":"rename","title":")" + repeated(accented, 201) + R"("})",
       "c1 \u2192 " + repeated(accented, 200)},
      {"chats/c1/manage",
       R"({"requestId":"r1","action":"rename","title":")" + repeated(umlaut, 200) + R"("})",
       "c1 \u2192 " + repeated(umlaut, 200)},
      {"chats/c1/manage", R"({"requestId":"r1","action":"rename","title":" two\nlines "})",
       "c1 \u2192 two lines"},
      {"chats/c1/manage", R"({"requestId":"r1","action":"archive","title":"Kept?"})", "c1"},
      {"terminal/run", R"({"requestId":"r1","cwd":"/tmp","command":" ls -l \n"})", "/tmp $ ls -l"},
      {"terminal/run",
       R"({"requestId":"r1","cwd":"/tmp/\u00e9t\u00e9","command":")" + repeated(umlaut, 501) +
           R"("})",
       "/tmp/\u00e9t\u00e9 $ " + repeated(umlaut, 500)},
      {"terminal/run", R"({"requestId":"r1","cwd":"/","command":""})", "/ $ "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body.substr(0, 80));
    EXPECT_EQ(targetOf(c.path, c.body), c.target);
  }
}

TEST(CommandRoutes, AcceptNewJob) {
  ManualClock clock(1700000000.25);
  const auto result =
      CommandRoutes::route(parts("chats/c1/stop"), R"({"requestId":"r1"})", noFreshId);
  ASSERT_NE(accepted(result), nullptr);
  const Accepted reply = CommandRoutes::acceptNew(
      *accepted(result), [] { return std::string("3F2504E0-4F89-11D3-9A0C-0305E82C3301"); }, clock);
  EXPECT_EQ(reply.job, (Job{"job-3f2504e0-4f8", "r1", "stop", "c1", JobStatus::accepted,
                            std::nullopt, Date{1700000000.25}}));
  EXPECT_EQ(wire(reply), R"({"job":{"at":1700000000.25,"command":"stop","id":"job-3f2504e0-4f8",)"
                         R"("requestId":"r1","status":"accepted","target":"c1"}})");

  const auto restart =
      CommandRoutes::route(parts("moves/restart"), "", [] { return std::string("r0"); });
  ASSERT_NE(accepted(restart), nullptr);
  clock.advance(1);
  const Accepted untargeted = CommandRoutes::acceptNew(
      *accepted(restart), [] { return std::string("abcdef12-3456-4789-8abc-def012345678"); },
      clock);
  EXPECT_EQ(wire(untargeted),
            R"({"job":{"at":1700000001.25,"command":"restart-windows","id":"job-abcdef12-345",)"
            R"("requestId":"r0","status":"accepted"}})");
}

TEST(CommandRoutes, PartsAreOpaqueIdsAndEmptyOnesAreGone) {
  for (const char* path : {"/chats/c1/stop", "chats/c1/stop/", "chats///c1//stop//"}) {
    const auto result = CommandRoutes::route(parts(path), R"({"requestId":"r1"})", noFreshId);
    ASSERT_NE(accepted(result), nullptr) << path;
    EXPECT_EQ(accepted(result)->pathId, "c1");
  }
  EXPECT_NE(accepted(CommandRoutes::route(parts("system/claude/close-idle/"),
                                          R"({"requestId":"r1"})", noFreshId)),
            nullptr);
  // A decoded id may hold "/" or a space: it stays one part, passed on as it is.
  for (const std::string id : {"a/b", "c 1", "..", "%2F"}) {
    const auto result =
        CommandRoutes::route({"chats", id, "stop"}, R"({"requestId":"r1"})", noFreshId);
    ASSERT_NE(accepted(result), nullptr) << id;
    EXPECT_EQ(accepted(result)->pathId, id);
    EXPECT_EQ(accepted(result)->target, id);
  }
}

TEST(CommandRoutes, BodiesAreCleanedAsTheHostReceivesThem) {
  const auto run = CommandRoutes::route(
      parts("terminal/run"), R"({"requestId":"r1","cwd":"/tmp","command":" ls -l \n"})", noFreshId);
  ASSERT_NE(accepted(run), nullptr);
  EXPECT_EQ(accepted(run)->body, CommandBody(RunCommandBody{"r1", "/tmp", "ls -l"}));

  struct Continue {
    std::string body;
    std::string text;
  } continues[] = {
      {R"({"requestId":"r1"})", "continue"},
      {R"({"requestId":"r1","text":" \n\t"})", "continue"},
      {R"({"requestId":"r1","text":"  go on\n"})", "go on"},
  };
  for (const Continue& c : continues) {
    const auto result =
        CommandRoutes::route(parts("chats/c1/continue-elsewhere"), c.body, noFreshId);
    ASSERT_NE(accepted(result), nullptr) << c.body;
    EXPECT_EQ(std::get<ContinueElsewhereBody>(accepted(result)->body).text, c.text) << c.body;
  }

  const auto archive =
      CommandRoutes::route(parts("chats/c1/manage"),
                           R"({"requestId":"r1","action":"archive","title":"Old"})", noFreshId);
  ASSERT_NE(accepted(archive), nullptr);
  EXPECT_EQ(accepted(archive)->body,
            CommandBody(ManageChatBody{"r1", ChatAction::archive, std::nullopt}));
  const auto rename = CommandRoutes::route(
      parts("chats/c1/manage"), R"({"requestId":"r1","action":"rename","title":"\n New\nname "})",
      noFreshId);
  ASSERT_NE(accepted(rename), nullptr);
  EXPECT_EQ(accepted(rename)->body,
            CommandBody(ManageChatBody{"r1", ChatAction::rename, "New name"}));
}

TEST(CommandRoutes, ANewChatCarriesItsDefaultsAsTheMacReadsThem) {
  struct Case {
    std::string fields;
    bool trust;
    NewChatTarget target;
    bool openWindow;
  };
  const std::vector<Case> cases = {
      {"", false, NewChatTarget::desktop, false},
      {R"(,"openWindow":true)", false, NewChatTarget::desktop, false},
      {R"(,"target":"desktop","openWindow":true,"trust":true)", true, NewChatTarget::desktop,
       false},
      {R"(,"target":"terminal","openWindow":true)", false, NewChatTarget::terminal, true},
      {R"(,"target":"terminal")", false, NewChatTarget::terminal, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    const auto result = CommandRoutes::route(
        parts("chats/new"),
        R"({"requestId":"r1","profileId":"w","cwd":"/","prompt":"go")" + c.fields + "}", noFreshId);
    ASSERT_NE(accepted(result), nullptr);
    const auto& body = std::get<NewChatBody>(accepted(result)->body);
    EXPECT_EQ(body.trust, c.trust);
    EXPECT_EQ(body.target, c.target);
    EXPECT_EQ(body.openWindow, c.openWindow);
  }
}

TEST(CommandRoutes, AttachmentsBecomePathsOrRefuse) {
  const CommandRoutes::AttachmentResolver twoFiles = [](const std::vector<std::string>& ids) {
    std::vector<std::string> paths;
    for (const auto& id : ids) paths.push_back("/up/" + id);
    return std::variant<std::vector<std::string>, CommandRefusal>(paths);
  };
  const auto chat = CommandRoutes::route(
      parts("chats/new"),
      R"({"requestId":"r1","profileId":"w","cwd":"/src","prompt":"look ","attachments":["a","b"]})",
      noFreshId, twoFiles);
  ASSERT_NE(accepted(chat), nullptr);
  EXPECT_EQ(std::get<NewChatBody>(accepted(chat)->body).prompt,
            "look\n\nAttached files (read them from these paths):\n- /up/a\n- /up/b");
  EXPECT_EQ(accepted(chat)->files, (std::vector<std::string>{"/up/a", "/up/b"}));

  // No attachments: the resolver is never asked, and none is needed.
  const auto plainReply =
      CommandRoutes::route(parts("chats/c1/reply"), R"({"requestId":"r1","text":"hi"})", noFreshId);
  ASSERT_NE(accepted(plainReply), nullptr);
  EXPECT_TRUE(accepted(plainReply)->files.empty());

  const std::string withFile = R"({"requestId":"r1","text":"","attachments":["a"]})";
  const auto noStore = CommandRoutes::route(parts("chats/c1/reply"), withFile, noFreshId);
  ASSERT_NE(std::get_if<CommandRefusal>(&noStore), nullptr);
  EXPECT_EQ(std::get<CommandRefusal>(noStore).status(), 400);
  EXPECT_EQ(std::get<CommandRefusal>(noStore).message(),
            "This Mac can't take attachments. Update Nimbrel on the Mac.");

  const CommandRoutes::AttachmentResolver gone = [](const std::vector<std::string>&) {
    return std::variant<std::vector<std::string>, CommandRefusal>(CommandRefusal{
        CommandRefusal::Kind::attachments, std::string(NewChatAttachments::goneSentence)});
  };
  const auto refused = CommandRoutes::route(parts("chats/c1/reply"), withFile, noFreshId, gone);
  ASSERT_NE(std::get_if<CommandRefusal>(&refused), nullptr);
  EXPECT_EQ(wire(std::get<CommandRefusal>(refused).wireError()),
            R"({"error":"An attached file is no longer on the Mac (they're kept for 7 days). )"
            R"(Attach it again."})");
}

TEST(CommandRoutes, ExpectedEffects) {
  auto effectsOf = [](const std::string& path, const std::string& body) {
    const auto result = CommandRoutes::route(parts(path), body, noFreshId);
    EXPECT_NE(accepted(result), nullptr) << path;
    return accepted(result) ? CommandRoutes::effects(*accepted(result)) : std::vector<LiveRef>{};
  };
  const std::string plainBody = R"({"requestId":"r1"})";
  EXPECT_EQ(effectsOf("replies/q1/cancel", plainBody),
            (std::vector<LiveRef>{{LiveEntityKind::reply, "q1"}}));
  EXPECT_EQ(effectsOf("replies/q1/send-now", plainBody),
            (std::vector<LiveRef>{{LiveEntityKind::reply, "q1"}}));
  EXPECT_EQ(effectsOf("chats/c1/prompt", R"({"requestId":"r1","promptId":"p7","decision":"deny"})"),
            (std::vector<LiveRef>{{LiveEntityKind::prompt, "p7"}}));
  EXPECT_TRUE(effectsOf("chats/c1/stop", plainBody).empty());
  EXPECT_TRUE(effectsOf("queue/q1/cancel", plainBody).empty());
}

TEST(ContinueElsewhereBody, WireForm) {
  ContinueElsewhereBody bare{"r1", std::nullopt, std::nullopt};
  EXPECT_EQ(wire(bare), R"({"requestId":"r1"})");
  EXPECT_EQ(json::decode<ContinueElsewhereBody>(wire(bare)).valueOr({}), bare);

  ContinueElsewhereBody full{"r1", "p2", "pick up / go on"};
  const std::string bytes = wire(full);
  EXPECT_EQ(bytes, R"({"requestId":"r1","text":"pick up \/ go on","toProfileId":"p2"})");
  EXPECT_EQ(json::decode<ContinueElsewhereBody>(bytes).valueOr({}), full);

  auto nulls = json::decode<ContinueElsewhereBody>(
      R"({"requestId":"r1","toProfileId":null,"text":null,"other":1})");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(*nulls, bare);

  for (const char* bad :
       {"", "{}", R"({"toProfileId":"p2"})", R"({"requestId":null})",
        R"({"requestId":"r1","toProfileId":5})", R"({"requestId":"r1","text":false})"}) {
    EXPECT_FALSE(reads<ContinueElsewhereBody>(bad)) << bad;
  }
}

TEST(ScheduleContinueBody, WireForm) {
  ScheduleContinueBody bare{"r1", std::nullopt};
  EXPECT_EQ(wire(bare), R"({"requestId":"r1"})");
  EXPECT_EQ(json::decode<ScheduleContinueBody>(wire(bare)).valueOr({}), bare);

  ScheduleContinueBody timed{"r1", Date{1700000000.5}};
  const std::string bytes = wire(timed);
  EXPECT_EQ(bytes, R"({"at":1700000000.5,"requestId":"r1"})");
  EXPECT_EQ(json::decode<ScheduleContinueBody>(bytes).valueOr({}), timed);

  auto whole = json::decode<ScheduleContinueBody>(R"({"requestId":"r1","at":1700000000})");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->at, Date{1700000000});
  auto unset = json::decode<ScheduleContinueBody>(R"({"requestId":"r1","at":null})");
  ASSERT_TRUE(unset);
  EXPECT_EQ(*unset, bare);

  for (const char* bad :
       {"{}", R"({"at":1700000000})", R"({"requestId":"r1","at":"tomorrow"})",
        R"({"requestId":"r1","at":"2023-11-14T22:13:20Z"})", R"({"requestId":"r1","at":true})"}) {
    EXPECT_FALSE(reads<ScheduleContinueBody>(bad)) << bad;
  }
}

}  // namespace
}  // namespace nimbrel::command_routes_test
