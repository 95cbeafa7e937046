#pragma once

// Builders of Claude Code transcript lines for tests, written as Claude Code writes them:
// compact JSON, one object per line, keys in the order given ("type" first).

#include "NimbrelCore/Transcripts/TranscriptJsonAccess.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "NimbrelProtocol/Date.hpp"

namespace nimbrel::transcript_test {

using Json = nlohmann::ordered_json;

// 2025-03-01T12:00:00Z: a bucket boundary (a multiple of 300 seconds).
inline constexpr double t0 = 1740830400;

inline std::string iso(double seconds) {
  return formatIso8601(Date{seconds}).value_or("");
}

inline Json usage(double input, double output, double creation = 0, double read = 0) {
  return {{"input_tokens", input},
          {"output_tokens", output},
          {"cache_creation_input_tokens", creation},
          {"cache_read_input_tokens", read}};
}

inline Json assistant(double at, const std::string& messageId, Json usageObject,
                      Json stopReason = "end_turn", Json content = Json::array()) {
  return {{"type", "assistant"},
          {"parentUuid", nullptr},
          {"isSidechain", false},
          {"message",
           {{"id", messageId},
            {"model", "claude-test"},
            {"role", "assistant"},
            {"content", content},
            {"stop_reason", stopReason},
            {"usage", usageObject}}},
          {"timestamp", iso(at)}};
}

inline Json toolUse(const std::string& id, const std::string& name, Json input) {
  return {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}};
}

inline Json assistantCalls(double at, Json blocks, Json stopReason = "tool_use") {
  return assistant(at, "msg-" + std::to_string(static_cast<long long>(at)), usage(1, 1), stopReason,
                   blocks);
}

// Blocks given in braces are always the content's array: a Json initialised from a brace list of
// one Json is that array with g++ but a copy of the one element with clang.
inline Json assistantCalls(double at, std::initializer_list<Json> blocks,
                           Json stopReason = "tool_use") {
  Json content = Json::array();
  for (const auto& block : blocks) content.push_back(block);
  return assistantCalls(at, std::move(content), std::move(stopReason));
}

inline Json userPrompt(double at, Json content) {
  return {{"type", "user"},
          {"isSidechain", false},
          {"message", {{"role", "user"}, {"content", content}}},
          {"timestamp", iso(at)}};
}

inline Json toolResult(double at, const std::string& id, bool isError = false,
                       Json details = nullptr, const std::string& text = "ok") {
  Json line = userPrompt(at, Json::array({{{"type", "tool_result"},
                                           {"tool_use_id", id},
                                           {"is_error", isError},
                                           {"content", text}}}));
  if (!details.is_null()) line["toolUseResult"] = details;
  return line;
}

inline Json attachment(double at, Json body) {
  return {{"type", "attachment"}, {"attachment", body}, {"timestamp", iso(at)}};
}

// A parsed line as the transcript readers see it; valid until the next parse.
class Parsed {
 public:
  const simdjson::dom::object& operator()(const Json& line) {
    text_ = line.dump();
    if (parser_.parse(text_).get_object().get(object_) != simdjson::SUCCESS) {
      ADD_FAILURE() << "not an object: " << text_;
    }
    return object_;
  }

 private:
  simdjson::dom::parser parser_;
  std::string text_;
  simdjson::dom::object object_;
};

// The growth of this process's peak resident memory while `body` runs, in bytes.
template <class F>
std::int64_t peakGrowth(F&& body) {
  auto kilobytes = [](std::string_view key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with(key)) return std::stoll(line.substr(key.size()));
    }
    return 0LL;
  };
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  const long long before = kilobytes("VmRSS:");
  body();
  return (kilobytes("VmHWM:") - before) * 1024;
}

// A file of `size` zero bytes that takes no disk: a line without a line feed, however long.
inline void putSparse(const std::filesystem::path& file, const std::string& head,
                      std::uintmax_t size, const std::string& tail) {
  { std::ofstream(file, std::ios::binary) << head; }
  std::filesystem::resize_file(file, head.size() + size);
  std::ofstream(file, std::ios::binary | std::ios::app) << tail;
}

}  // namespace nimbrel::transcript_test
