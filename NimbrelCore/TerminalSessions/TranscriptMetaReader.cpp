#include <simdjson.h>
#include <string.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "NimbrelCore/TerminalSessions/TerminalSessionIndex.hpp"
#include "NimbrelCore/TerminalSessions/TitleText.hpp"
#include "NimbrelCore/Transcripts/TranscriptJsonAccess.hpp"
#include "Platform/OutsideFile.hpp"

namespace nimbrel {
namespace {

constexpr std::uint64_t kHeadBytes = 65536;
constexpr std::uint64_t kTailBytes = 262144;
// A file that grows while it is read is read no further than this past the tail's start.
constexpr std::uint64_t kTailReadLimit = 8 * kTailBytes;

using Object = simdjson::dom::object;
using transcriptjson::isTrue;
using transcriptjson::stringAt;

// The words a line must hold, quoted as JSON writes them, before it is worth decoding.
namespace Needle {
constexpr std::string_view entrypoint = "\"entrypoint\"";
constexpr std::string_view cwd = "\"cwd\"";
constexpr std::string_view user = "\"user\"";
constexpr std::array<std::string_view, 4> titles = {"\"custom-title\"", "\"ai-title\"",
                                                    "\"summary\"", "\"agent-name\""};
}  // namespace Needle

bool contains(std::string_view line, std::string_view needle) {
  return ::memmem(line.data(), line.size(), needle.data(), needle.size()) != nullptr;
}

bool mayBeTitle(std::string_view line) {
  for (auto needle : Needle::titles) {
    if (contains(line, needle)) return true;
  }
  return false;
}

std::optional<std::string> promptText(const Object& line) {
  Object message;
  if (line.at_key("message").get_object().get(message) != simdjson::SUCCESS) return std::nullopt;
  simdjson::dom::element content;
  if (message.at_key("content").get(content) != simdjson::SUCCESS) return std::nullopt;
  std::string_view text;
  simdjson::dom::array parts;
  if (content.get_array().get(parts) == simdjson::SUCCESS) {
    std::optional<Object> firstText;
    for (auto element : parts) {
      Object part;
      if (element.get_object().get(part) != simdjson::SUCCESS) return std::nullopt;
      auto type = stringAt(part, "type");
      if (type == "tool_result") return std::nullopt;
      if (type == "text" && !firstText) firstText = part;
    }
    if (!firstText) return std::nullopt;
    auto value = stringAt(*firstText, "text");
    if (!value) return std::nullopt;
    text = *value;
  } else if (content.get_string().get(text) != simdjson::SUCCESS) {
    return std::nullopt;
  }
  std::string prompt = title_text::trimmedPrompt(text);
  if (prompt.empty() || prompt.starts_with('<')) return std::nullopt;
  return prompt;
}

class MetaReader {
 public:
  TranscriptMeta finish() {
    meta_.customTitle = custom_;
    for (auto* slot : {&custom_, &ai_, &summary_, &agent_}) {
      if (*slot) {
        meta_.title = *slot;
        break;
      }
    }
    return meta_;
  }

  void head(std::string_view chunk) {
    each(
        chunk, false,
        [&](std::string_view line) {
          return (!meta_.entrypoint && contains(line, Needle::entrypoint)) ||
                 (!meta_.cwd && contains(line, Needle::cwd)) ||
                 (!meta_.firstPrompt && contains(line, Needle::user)) || mayBeTitle(line);
        },
        [&](const Object& line) {
          if (!meta_.entrypoint) {
            if (auto entrypoint = stringAt(line, "entrypoint")) meta_.entrypoint = *entrypoint;
          }
          if (!meta_.cwd) {
            if (auto cwd = stringAt(line, "cwd"); cwd && !cwd->empty()) meta_.cwd = *cwd;
          }
          noteTitle(line);
          if (stringAt(line, "type") == "user" && !isTrue(line, "isMeta") &&
              !isTrue(line, "isSidechain")) {
            meta_.hasUser = true;
            if (!meta_.firstPrompt) meta_.firstPrompt = promptText(line);
          }
        });
  }

  void tail(std::string_view chunk, bool dropFirst) {
    each(
        chunk, dropFirst,
        [&](std::string_view line) {
          return mayBeTitle(line) || (!meta_.hasUser && contains(line, Needle::user));
        },
        [&](const Object& line) {
          noteTitle(line);
          if (!meta_.hasUser && stringAt(line, "type") == "user" && !isTrue(line, "isMeta")) {
            meta_.hasUser = true;
          }
        });
  }

 private:
  // Hands every complete, non-empty line the filter accepts and that decodes to an object to
  // `handle`; bytes after the last line feed are not a line.
  template <class Want, class Handle>
  void each(std::string_view chunk, bool dropFirst, Want want, Handle handle) {
    size_t start = 0;
    while (start < chunk.size()) {
      const size_t end = chunk.find('\n', start);
      if (end == std::string_view::npos) break;
      const std::string_view line = chunk.substr(start, end - start);
      start = end + 1;
      if (line.empty()) continue;
      if (dropFirst) {
        dropFirst = false;
        continue;
      }
      if (!want(line)) continue;
      simdjson::dom::element element;
      if (parser_.parse(line.data(), line.size()).get(element) != simdjson::SUCCESS) continue;
      Object object;
      if (element.get_object().get(object) != simdjson::SUCCESS) continue;
      handle(object);
    }
  }

  void noteTitle(const Object& line) {
    auto type = stringAt(line, "type");
    if (!type) return;
    std::optional<std::string>* slot = nullptr;
    std::optional<std::string_view> value;
    if (*type == "custom-title") {
      slot = &custom_;
      value = stringAt(line, "customTitle");
    } else if (*type == "ai-title") {
      slot = &ai_;
      simdjson::dom::element ignored;
      const bool hasAiTitle = line.at_key("aiTitle").get(ignored) == simdjson::SUCCESS;
      value = stringAt(line, hasAiTitle ? "aiTitle" : "title");
    } else if (*type == "summary") {
      slot = &summary_;
      value = stringAt(line, "summary");
    } else if (*type == "agent-name") {
      slot = &agent_;
      value = stringAt(line, "agentName");
    }
    if (slot != nullptr && value && !value->empty()) *slot = std::string(*value);
  }

  simdjson::dom::parser parser_;
  TranscriptMeta meta_;
  std::optional<std::string> custom_, ai_, summary_, agent_;
};

}  // namespace

TranscriptMeta TerminalSessionIndex::readMeta(const std::filesystem::path& transcript,
                                              std::uint64_t size) {
  auto file = OutsideFile::open(transcript);
  if (!file) return {};
  MetaReader reader;
  const std::string head = file->read(kHeadBytes);
  reader.head(head);
  if (head.size() < size) {
    const std::uint64_t start = size > kTailBytes ? size - kTailBytes : head.size();
    file->seek(start);
    const std::string tail = file->read(size - start + kTailReadLimit);
    reader.tail(tail, start > head.size());
  }
  return reader.finish();
}

}  // namespace nimbrel
