/*
 * Answers JSON-RPC messages read line by line, and turns each tool call into a question to the
 * host. serve() parses a line and passes it to handle(), which picks the reply by method name;
 * callResult() unpacks a tool call, runs the Ask callback and wraps the verdict. The socket form
 * of serve() supplies ask() as that callback, which builds the request line and reads the decision
 * back. The callback blocks the loop, so a later message waits until the current question is
 * answered. A tool runs only on an explicit "allow": a failed exchange or an unusable reply ends
 * in a denial.
 */
#include "NimbrelCore/Prompts/PromptTool.hpp"

#include "NimbrelCore/Prompts/PromptDetector.hpp"
#include "NimbrelCore/Prompts/PromptSocket.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "Platform/Clock.hpp"
#include "Platform/SecureRandom.hpp"

namespace nimbrel::PromptTool {
namespace {

constexpr const char* defaultProtocolVersion = "2025-06-18";
constexpr const char* deniedFromPhone = "Denied from the phone";
constexpr const char* unreachable = "Couldn't reach Nimbrel to ask for approval";

// The pointer leads into `object`, so it is good only while that node lives unchanged. A missing
// key and a value of another type look the same to callers: null.
const json::Node* memberOfType(const json::Node& object, const char* key,
                               json::Node::value_t type) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  if (found == object.end() || found->type() != type) return nullptr;
  return &*found;
}

const json::Node* objectMember(const json::Node& object, const char* key) {
  return memberOfType(object, key, json::Node::value_t::object);
}

const json::Node* stringMember(const json::Node& object, const char* key) {
  return memberOfType(object, key, json::Node::value_t::string);
}

json::Node toolList() {
  json::Node schema = {{"type", "object"},
                       {"properties",
                        {{"tool_name", {{"type", "string"}}},
                         {"input", {{"type", "object"}}},
                         {"tool_use_id", {{"type", "string"}}}}},
                       {"required", json::Node::array({"tool_name", "input"})}};
  json::Node tool = {{"name", "approve"},
                     {"description", "Asks the user on their phone whether a tool may run."},
                     {"inputSchema", std::move(schema)}};
  return {{"tools", json::Node::array({std::move(tool)})}};
}

// Missing or wrongly typed arguments don't fail the call: the input becomes an empty object, the
// tool name "tool", and the id stays absent. The question is still asked with what there is.
json::Node callResult(const json::Node& params, const Ask& ask) {
  const json::Node* given = objectMember(params, "arguments");
  const json::Node arguments = given ? *given : json::Node::object();
  const json::Node* inputFound = objectMember(arguments, "input");
  const json::Node input = inputFound ? *inputFound : json::Node::object();
  const json::Node* toolFound = stringMember(arguments, "tool_name");
  const std::string tool = toolFound ? toolFound->get<std::string>() : "tool";
  std::optional<std::string> toolUseId;
  if (const json::Node* id = stringMember(arguments, "tool_use_id")) {
    toolUseId = id->get<std::string>();
  }
  const Answer answer = ask(tool, input, toolUseId);
  json::Node verdict = json::Node::object();
  if (answer.allow) {
    verdict["behavior"] = "allow";
    // An allowed call always carries an input: the one from the answer when it has one, otherwise
    // the one that was asked about.
    verdict["updatedInput"] = answer.updatedInput ? answer.updatedInput->node() : input;
  } else {
    verdict["behavior"] = "deny";
    verdict["message"] = answer.message.value_or(deniedFromPhone);
  }
  // The verdict travels as JSON text inside a text content item, so it is written once here and
  // escaped again when serve() writes the whole reply.
  auto text = json::write(verdict, json::Style::outside());
  json::Node content = {{"type", "text"}, {"text", text ? *text : std::string("{}")}};
  return {{"content", json::Node::array({std::move(content)})}};
}

}  // namespace

// A message without a text "method", such as a response, gets nothing back. The id is copied
// whatever its type, so a number returns as a number and a string as a string.
std::optional<json::Node> handle(const json::Node& message, const Ask& ask) {
  const json::Node* method = stringMember(message, "method");
  if (!method) return std::nullopt;
  const auto idFound = message.find("id");
  const bool hasId = idFound != message.end();
  const json::Node id = hasId ? *idFound : json::Node(nullptr);
  const std::string name = method->get<std::string>();
  const json::Node* paramsFound = objectMember(message, "params");
  const json::Node params = paramsFound ? *paramsFound : json::Node::object();

  json::Node result;
  if (name == "initialize") {
    const json::Node* version = stringMember(params, "protocolVersion");
    result = {{"protocolVersion", version ? version->get<std::string>() : defaultProtocolVersion},
              {"capabilities", {{"tools", json::Node::object()}}},
              {"serverInfo", {{"name", "nimbrel"}, {"version", "1"}}}};
  } else if (name == "tools/list") {
    result = toolList();
  } else if (name == "tools/call") {
    result = callResult(params, ask);
  } else if (name == "ping") {
    result = json::Node::object();
  } else {
    // An unknown method without an id is a notification, which JSON-RPC leaves unanswered; with an
    // id the caller is waiting and gets the error.
    if (!hasId) return std::nullopt;
    json::Node reply = json::Node::object();
    reply["jsonrpc"] = "2.0";
    reply["id"] = id;
    reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
    return reply;
  }
  json::Node reply = json::Node::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = id;
  reply["result"] = std::move(result);
  return reply;
}

void serve(std::FILE* in, std::FILE* out, const Ask& ask) {
  std::string line;
  for (;;) {
    line.clear();
    // A line longer than the cap is read to its end but not kept: it is no message.
    bool tooLong = false;
    // An int, not a char, so that EOF stays distinct from the byte 0xFF.
    int c;
    while ((c = std::fgetc(in)) != EOF && c != '\n') {
      if (tooLong) continue;
      if (line.size() < maxRequestLine) {
        line.push_back(static_cast<char>(c));
      } else {
        tooLong = true;
        // Swapping with an empty string gives the buffer's memory back, where clear() could keep
        // about a megabyte allocated while the rest of the line is skipped.
        std::string().swap(line);
      }
    }
    // The end of input counts as the end of a line: a last message without a line feed is still
    // handled, and the loop ends after it.
    if (c == EOF && line.empty() && !tooLong) return;
    if (tooLong) {
      if (c == EOF) return;
      continue;
    }
    if (auto message = json::parse(line); message && message->is_object()) {
      if (auto reply = handle(*message, ask)) {
        if (auto text = json::write(*reply, json::Style::outside())) {
          text->push_back('\n');
          std::fwrite(text->data(), 1, text->size(), out);
          // Standard output to a pipe is buffered in blocks, so without the flush a client could
          // wait for a reply that is still held here.
          std::fflush(out);
        }
      }
    }
    if (c == EOF) return;
  }
}

void serve(const std::string& socketPath, const std::string& sessionId) {
  serve(stdin, stdout,
        [&](const std::string& tool, const json::Node& input,
            const std::optional<std::string>& toolUseId) {
          // The captured references stay good because the inner serve() returns before the two
          // strings go out of scope.
          return ask(socketPath, sessionId, tool, input, toolUseId);
        });
}

// Blocks for at most socketTimeout seconds. The summary and detail shown to the user come from
// PromptDetector, which is given a chat made up here with just an id, a time and a pending
// permission.
Answer ask(const std::string& socketPath, const std::string& sessionId, const std::string& tool,
           const json::Node& input, const std::optional<std::string>& toolUseId) {
  const Date now{systemClock()->now()};
  const OpenToolUse open =
      OpenToolUse::fromInput(toolUseId.value_or(randomUuidOrAbort()), tool, input, now);
  SessionInfo chat;
  chat.id = sessionId;
  chat.lastActivityAt = now;
  chat.hasPendingPermission = true;
  const PendingPrompt prompt = PromptDetector::prompt(chat, open, PendingPrompt::Source::headless);

  json::Node request = json::Node::object();
  request["sessionId"] = sessionId;
  request["toolName"] = tool;
  request["toolUseId"] = toolUseId.value_or("");
  request["summary"] = prompt.summary;
  request["detail"] = prompt.detail.value_or("");
  // The full input goes along for these two tools only; for the others the host gets just the
  // summary and the detail.
  if (tool == "AskUserQuestion" || tool == "ExitPlanMode") request["input"] = input;
  auto line = json::write(request, json::Style::outside());
  if (!line) return Answer{false, "bad request", std::nullopt};

  auto reply = UnixSocket::request(socketPath, *line, socketTimeout);
  if (!reply) return Answer{false, unreachable, std::nullopt};
  auto parsed = json::parse(*reply);
  // This default Answer denies without a message, so callResult() fills in "Denied from the
  // phone".
  if (!parsed || !parsed->is_object()) return Answer{};
  Answer answer;
  const json::Node* decision = stringMember(*parsed, "decision");
  // Compared exactly: a missing decision, one that isn't text, or "Allow" with a capital all deny.
  answer.allow = decision && decision->get<std::string>() == "allow";
  if (const json::Node* message = stringMember(*parsed, "message")) {
    answer.message = message->get<std::string>();
  }
  if (const json::Node* updated = objectMember(*parsed, "updatedInput")) {
    answer.updatedInput = json::Value(*updated);
  }
  return answer;
}

}  // namespace nimbrel::PromptTool
