/*
 * Each line goes through consume, which sifts by bytes first: user and assistant lines become
 * messages in parsedLine, and a line too long to parse can still settle a tool call through
 * rawToolResult. A tool call is appended as a message and noted in toolIndex under its call id,
 * where resolve later finds it to record success or failure. Results whose call is unknown wait in
 * orphans until prepend joins an earlier part of the transcript in front. Lines must come in file
 * order, and the caller sets lineAt before each, since nothing here advances it.
 */
#include "NimbrelCore/Transcripts/ChatParser.hpp"

#include "NimbrelCore/Transcripts/JsonLineRepair.hpp"
#include "NimbrelCore/Transcripts/TranscriptBytes.hpp"
#include "NimbrelCore/Transcripts/TranscriptJsonAccess.hpp"
#include "Platform/Clock.hpp"
#include "Platform/Unicode.hpp"
#include "Platform/Uuid.hpp"

namespace nimbrel {
namespace {

constexpr std::size_t kLineMinimum = 21;
// Bytes at the start of a line that are searched for its type; a marker further in is found only
// by the full parse.
constexpr std::size_t kHead = 2048;
constexpr std::size_t kParseLimit = 262145;  // lines this long or longer are never parsed

using transcriptjson::emptyObject;
using transcriptjson::isTrue;
using transcriptjson::stringAt;

simdjson::dom::object objectOr(const simdjson::dom::object& object, std::string_view key) {
  return transcriptjson::objectAt(object, key).value_or(emptyObject());
}

// The value of `key` when it is an array of objects.
std::optional<simdjson::dom::array> objectList(const simdjson::dom::object& object,
                                               std::string_view key) {
  auto value = transcriptjson::valueAt(object, key);
  return value ? transcriptjson::objectArray(*value) : std::nullopt;
}

Date currentTime() {
  return Date{systemClock()->now()};
}

// The parsed line, or nothing when it is not a JSON object. Invalid UTF-8 and lone surrogate
// escapes are repaired first.
std::optional<simdjson::dom::object> parseObject(simdjson::dom::parser& parser,
                                                 std::string_view line) {
  simdjson::dom::object object;
  auto error = JsonLineRepair::parseObject(parser, line, false, object);
  if (error == simdjson::UTF8_ERROR) {
    const std::string repaired = unicode::sanitizeUtf8(line);
    error = JsonLineRepair::parseObject(parser, repaired, false, object);
  }
  if (error != simdjson::SUCCESS) return std::nullopt;
  return object;
}

// One parser per thread, its buffers reused from line to line. The next parse on the thread
// overwrites the object it gave, so whatever is kept from a line must be copied out first.
simdjson::dom::parser& lineParser() {
  thread_local simdjson::dom::parser parser;
  return parser;
}

}  // namespace

std::vector<std::size_t> ChatParser::consume(std::string_view line) {
  if (line.size() < kLineMinimum) return {};
  const std::string_view head = line.substr(0, kHead);
  const bool candidate = TranscriptBytes::fastRange(head, R"("type":"user")") ||
                         TranscriptBytes::fastRange(head, R"("type":"assistant")");
  if (!candidate) {
    if (WorkTracker::isWorkAttachment(head)) {
      if (tracksLine()) {
        if (auto object = parseObject(lineParser(), line)) work.consume(*object);
      }
      return {};
    }
    // When the head was the whole line, there is no marker left to find. A longer line may have
    // its type after the head, so it goes on to the parse.
    if (line.size() <= kHead) return {};
  }
  if (line.size() >= kParseLimit) return rawToolResult(line);

  auto object = parseObject(lineParser(), line);
  if (!object) return {};
  // The marker may have matched inside a nested value, so the line's own top-level type decides.
  const auto type = stringAt(*object, "type");
  if (type != "user" && type != "assistant") return {};
  // Runs before the two filters below, so the tracker also gets side-chain and meta lines that
  // make no message.
  if (tracksLine()) work.consume(*object);
  if (isTrue(*object, "isSidechain") && !sidechain) return {};
  if (isTrue(*object, "isMeta")) return {};
  return parsedLine(*object, type == "assistant");
}

std::vector<std::size_t> ChatParser::parsedLine(const simdjson::dom::object& line, bool assistant) {
  const auto uuidText = stringAt(line, "uuid");
  // A line without a uuid gets a random one, so its message ids differ each time it is read.
  const std::string uuid = uuidText ? std::string(*uuidText) : randomUuidOrAbort();
  const auto timestamp = stringAt(line, "timestamp");
  const auto parsedTime = timestamp ? TranscriptBytes::parseISO(*timestamp) : std::nullopt;
  const Date at = parsedTime ? *parsedTime : currentTime();
  const auto message = objectOr(line, "message");
  const auto blocks = objectList(message, "content");

  if (assistant && isTrue(line, "isApiErrorMessage")) {
    std::string text;
    if (blocks) {
      bool first = true;
      for (auto block : *blocks) {
        std::string_view piece;
        if (block["text"].get_string().get(piece) != simdjson::SUCCESS) continue;
        // The flag marks the first piece, not an empty text: the pieces "" and "x" give a line
        // feed and then x.
        if (!first) text += '\n';
        text += piece;
        first = false;
      }
    }
    if (text.empty()) text = std::string(stringAt(line, "error").value_or("API error"));
    return {append({uuid, ChatMessage::Kind::error, at, std::move(text)})};
  }

  std::string_view plain;
  // Content can be one plain string instead of blocks. Its message takes the line's uuid without a
  // suffix; on an assistant line such content is dropped.
  if (message["content"].get_string().get(plain) == simdjson::SUCCESS) {
    if (assistant) return {};
    auto text = userText(plain);
    if (!text) return {};
    return {append({uuid, ChatMessage::Kind::user, at, std::move(*text)})};
  }

  std::vector<std::size_t> changed;
  if (!blocks) return changed;
  std::size_t position = 0;
  for (auto element : *blocks) {
    const simdjson::dom::object block = element.get_object();
    // The position counts skipped blocks too, so an id depends only on the block's place: the
    // third block of line u is u:2 even when the first two showed nothing.
    const std::string blockId = uuid + ":" + std::to_string(position++);
    const auto kind = stringAt(block, "type");
    if (kind == "text") {
      const auto text = stringAt(block, "text");
      if (!text) continue;
      if (!assistant) {
        auto shown = userText(*text);
        if (shown) changed.push_back(append({blockId, ChatMessage::Kind::user, at, *shown}));
      } else if (!unicode::trimmed(*text).empty()) {
        changed.push_back(append({blockId, ChatMessage::Kind::assistant, at, std::string(*text)}));
      }
    } else if (kind == "tool_use" && assistant) {
      const std::string name(stringAt(block, "name").value_or("Tool"));
      const auto callId = stringAt(block, "id");
      const std::size_t index =
          append({blockId, ChatMessage::Kind::tool, at, oneLiner(name, objectOr(block, "input")),
                  name, std::nullopt, callId ? std::optional<std::string>(*callId) : std::nullopt});
      changed.push_back(index);
      if (callId) {
        // A repeated call id now points to the newer message, which is the one its result will
        // settle.
        toolIndex[std::string(*callId)] = index;
        uses.emplace(*callId);
      }
    } else if (kind == "tool_result" && !assistant) {
      const auto callId = stringAt(block, "tool_use_id");
      if (!callId) continue;
      // A result without is_error counts as a success.
      if (auto index = resolve(std::string(*callId), !isTrue(block, "is_error"))) {
        changed.push_back(*index);
      }
    }
  }
  return changed;
}

// Scans the bytes of an oversized line instead of parsing it. It adds no message: at most it
// settles one waiting call, and a line without a tool-use id is passed over.
std::vector<std::size_t> ChatParser::rawToolResult(std::string_view line) {
  const auto id = TranscriptBytes::toolUseId(line);
  if (!id) return {};
  const bool isError = TranscriptBytes::fastRange(line, R"("is_error":true)").has_value();
  if (tracksLine()) {
    const auto at = TranscriptBytes::timestamp(line);
    work.result(*id, isError, nullptr, at ? *at : currentTime());
  }
  if (auto index = resolve(*id, !isError)) return {*index};
  return {};
}

std::size_t ChatParser::append(ChatMessage message) {
  messages.push_back(std::move(message));
  lineStarts.push_back(lineAt);
  return messages.size() - 1;
}

std::optional<std::size_t> ChatParser::resolve(const std::string& id, bool ok) {
  if (auto waiting = toolIndex.find(id); waiting != toolIndex.end()) {
    const std::size_t index = waiting->second;
    // Once settled, the call is forgotten, so a second result for the same id changes nothing.
    toolIndex.erase(waiting);
    messages[index].toolOK = ok;
    return index;
  }
  // An id in uses had its call here, so it is no orphan. For an orphan the first result stands,
  // since emplace keeps an existing entry.
  if (!uses.count(id)) orphans.emplace(id, ok);
  return std::nullopt;
}

// Example: older has 10 messages with call a open at index 4; this parser has a result for a in
// orphans and call b open at index 2. Afterwards message 4 has its toolOK, b is at 12, and a is in
// neither map. The members work and lineAt stay as they were.
void ChatParser::prepend(const ChatParser& older) {
  std::vector<ChatMessage> joined = older.messages;
  std::map<std::string, std::size_t> stillOpen;
  for (const auto& [id, index] : older.toolIndex) {
    if (auto orphan = orphans.find(id); orphan != orphans.end()) {
      joined[index].toolOK = orphan->second;
    } else if (!uses.count(id)) {
      stillOpen.emplace(id, index);
    }
  }

  // Orphans of the older part stay, as their calls may lie further ahead still; those of this part
  // go when the older part had the call.
  std::map<std::string, bool> joinedOrphans = older.orphans;
  for (const auto& [id, ok] : orphans) {
    if (!older.uses.count(id)) joinedOrphans.emplace(id, ok);
  }
  orphans = std::move(joinedOrphans);
  uses.insert(older.uses.begin(), older.uses.end());

  const std::size_t shift = older.messages.size();
  // Older messages keep their indices because they go in front; only this parser's indices move.
  for (auto& [id, index] : toolIndex) index += shift;
  toolIndex.merge(stillOpen);

  joined.insert(joined.end(), std::make_move_iterator(messages.begin()),
                std::make_move_iterator(messages.end()));
  messages = std::move(joined);
  std::vector<std::uint64_t> starts = older.lineStarts;
  starts.insert(starts.end(), lineStarts.begin(), lineStarts.end());
  lineStarts = std::move(starts);
}

}  // namespace nimbrel
