#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "NimbrelProtocol/Json/Json.hpp"

// The permission-prompt tool of headless `claude` runs: a one-tool MCP server over standard
// input and output, one JSON-RPC message a line, that asks the host over the prompt socket
// whether each tool use may run.
namespace nimbrel::PromptTool {

inline constexpr double socketTimeout = 600;
// The longest message line read; a longer one is skipped as a line that is not JSON is.
inline constexpr std::size_t maxRequestLine = 1 << 20;

struct Answer {
  bool allow = false;
  std::optional<std::string> message;
  std::optional<json::Value> updatedInput;  // an object
  bool operator==(const Answer&) const = default;
};

// Asks about one tool call: tool name, input object, tool use id.
using Ask = std::function<Answer(const std::string& tool, const json::Node& input,
                                 const std::optional<std::string>& toolUseId)>;

// Handles messages from `in` one at a time, in order, until it ends; replies go to `out`,
// flushed one by one. A line that is not a JSON object, or is longer than maxRequestLine, gets
// no reply.
void serve(std::FILE* in, std::FILE* out, const Ask& ask);
void serve(const std::string& socketPath, const std::string& sessionId);

// The reply to one message, or nothing when none is due.
std::optional<json::Node> handle(const json::Node& message, const Ask& ask);

Answer ask(const std::string& socketPath, const std::string& sessionId, const std::string& tool,
           const json::Node& input, const std::optional<std::string>& toolUseId);

}  // namespace nimbrel::PromptTool
