#pragma once

// Transcript lines that become chat messages, for the feed and history tests: each builder
// gives one compact JSON line with its line feed.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "NimbrelProtocol/Api/ChatMessage.hpp"

namespace nimbrel::chat_lines_test {

using Json = nlohmann::ordered_json;

inline std::string chatLine(const std::string& type, const std::string& uuid, Json content) {
  return Json{{"type", type},
              {"uuid", uuid},
              {"timestamp", "2025-03-01T10:00:00.500Z"},
              {"message", {{"role", type}, {"content", content}}}}
             .dump() +
         "\n";
}

// A prompt the user typed: one message whose id is `uuid`, its text padded to `width` bytes.
inline std::string said(const std::string& uuid, std::size_t width = 0) {
  std::string text = "said " + uuid;
  if (text.size() < width) text.append(width - text.size(), '.');
  return chatLine("user", uuid, text);
}

inline std::string toolCall(const std::string& uuid, const std::string& id,
                            const std::string& name = "Bash", Json input = Json::object()) {
  return chatLine(
      "assistant", uuid,
      Json::array({{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}}}));
}

inline std::string toolDone(const std::string& uuid, const std::string& id, bool isError = false) {
  return chatLine("user", uuid,
                  Json::array({{{"type", "tool_result"},
                                {"tool_use_id", id},
                                {"is_error", isError},
                                {"content", "out"}}}));
}

// One assistant line with `count` text blocks: `count` messages "<uuid>:0", "<uuid>:1"...
inline std::string replies(const std::string& uuid, int count) {
  Json blocks = Json::array();
  for (int i = 0; i < count; ++i) blocks.push_back({{"type", "text"}, {"text", "part"}});
  return chatLine("assistant", uuid, blocks);
}

// Lines said "m0".."m<n-1>", each padded to `width` bytes of text.
inline std::string saidLines(int count, std::size_t width = 0) {
  std::string text;
  for (int i = 0; i < count; ++i) text += said("m" + std::to_string(i), width);
  return text;
}

inline std::vector<std::string> idsOf(const std::vector<ChatMessage>& messages) {
  std::vector<std::string> ids;
  for (const auto& message : messages) ids.push_back(message.id);
  return ids;
}

// Ids "m<from>".."m<to - 1>".
inline std::vector<std::string> range(int from, int to) {
  std::vector<std::string> ids;
  for (int i = from; i < to; ++i) ids.push_back("m" + std::to_string(i));
  return ids;
}

inline void appendTo(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::app) << bytes;
}

}  // namespace nimbrel::chat_lines_test
