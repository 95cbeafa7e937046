/*
 * Works out from the end of a transcript which tool calls still lack a result, and whether one of
 * them is held up by the person. openToolUses replays the lines in order through readLine, adding
 * a tool use for each call and dropping it on its result or on an event that ends the turn. Its
 * list then goes to waiting(), which judges the first deciding tool use with isWaiting and,
 * failing that, repeats the reading for the subagents. The judgement rests on timing: how long the
 * transcript has been quiet, how old the call is and whether a child process started since.
 */
#include "NimbrelCore/Prompts/PromptDetector.hpp"

#include <algorithm>
#include <string_view>

#include "NimbrelCore/Transcripts/JsonLineRepair.hpp"
#include "NimbrelCore/Transcripts/TranscriptBytes.hpp"
#include "NimbrelCore/Transcripts/TranscriptJsonAccess.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "Platform/Clock.hpp"
#include "Platform/OutsideFile.hpp"

namespace nimbrel::PromptDetector {
namespace {

using namespace transcriptjson;

constexpr std::string_view toolResultBytes = R"("tool_result")";
constexpr std::string_view toolUseIdBytes = R"("tool_use_id":")";

// The last `tailBytes` of the file (all of it when shorter) followed by simdjson's padding;
// `size` is the number of bytes read. Nothing when the file cannot be opened.
struct Tail {
  // Holds the padding as well as the text, so readers should go through bytes(), which stops at
  // `size`.
  std::string buffer;
  std::size_t size = 0;
  std::string_view bytes() const { return std::string_view(buffer.data(), size); }
};

std::optional<Tail> readTail(const std::filesystem::path& file) {
  auto in = OutsideFile::open(file);
  if (!in) return std::nullopt;
  // A negative size is raised to 0 before the unsigned conversion, which would otherwise turn it
  // into a huge number.
  const auto fileSize = static_cast<std::uint64_t>(std::max<off_t>(in->info().st_size, 0));
  const std::uint64_t window = tailBytes;
  if (!in->seek(fileSize >= window ? fileSize - window : 0)) return std::nullopt;

  Tail tail;
  tail.buffer = in->read(window);
  tail.size = tail.buffer.size();
  // simdjson may read past the end of its input, so the padding follows the last line; `size` was
  // taken before and leaves it out.
  tail.buffer.append(simdjson::SIMDJSON_PADDING, '\0');

  // The seek may have cut the first line.
  if (fileSize > window) {
    // A 300000-byte file is read from offset 37856, and everything up to the first newline there
    // is dropped. If a full window has no newline it stays as one line, and readLine then searches
    // it instead of parsing it.
    const auto newline = tail.bytes().find('\n');
    if (newline != std::string_view::npos) {
      tail.buffer.erase(0, newline + 1);
      tail.size -= newline + 1;
    }
  }
  return tail;
}

bool isSubagentStarter(const std::string& name) {
  return name == "Agent" || name == "Task";
}

void removeId(std::vector<OpenToolUse>& open, std::string_view id) {
  std::erase_if(open, [&](const OpenToolUse& tool) { return tool.id == id; });
}

// A line too long to parse: only the tool results it names by id close tool uses.
void searchLongLine(std::string_view line, std::vector<OpenToolUse>& open) {
  if (!TranscriptBytes::fastRange(line, toolResultBytes)) return;
  std::erase_if(open, [&](const OpenToolUse& tool) {
    // The closing quote belongs to the needle; without it the id "t1" would also match a result
    // for "t12" and close the wrong tool use.
    const std::string needle = std::string(toolUseIdBytes) + tool.id + "\"";
    return TranscriptBytes::fastRange(line, needle).has_value();
  });
}

// Builds from a simdjson block what OpenToolUse::fromInput builds from a json::Node. Names and
// texts are copied into strings, because the next parse with the same parser overwrites the memory
// they point to.
OpenToolUse toolUseFrom(std::string id, const object& block, Date at) {
  OpenToolUse tool;
  tool.id = std::move(id);
  tool.name = std::string(stringAt(block, "name").value_or("Tool"));
  tool.at = at;
  const object& input = objectAt(block, "input").value_or(emptyObject());
  for (auto field : input) {
    std::string_view text;
    if (field.value.get_string().get(text) == simdjson::SUCCESS) {
      tool.fields[std::string(field.key)] = std::string(text);
    }
  }
  if (tool.name == "AskUserQuestion") {
    // PromptQuestion::parse wants a json::Node, so the input is written out and parsed once more,
    // for this tool only. If that fails, the tool use keeps its text fields and has no questions.
    if (auto tree = json::parse(simdjson::to_string(input))) {
      tool.takeQuestions(PromptQuestion::parse(*tree));
    }
  }
  return tool;
}

// Applies one transcript line to `open`. Lines must arrive oldest first, since a result can only
// remove a call already in the list. Lines that don't parse, other types, meta lines and, in a
// chat's own transcript, side-chain lines change nothing.
void readLine(simdjson::dom::parser& parser, std::string_view line, bool sidechain, Date now,
              std::vector<OpenToolUse>& open) {
  if (line.size() >= tailBytes) return searchLongLine(line, open);

  object root;
  if (JsonLineRepair::parseObject(parser, line, true, root) != simdjson::SUCCESS) return;
  const auto type = stringAt(root, "type");
  const bool assistant = type == "assistant";
  if (!assistant && type != "user") return;
  if (!sidechain && isTrue(root, "isSidechain")) return;
  if (isTrue(root, "isMeta")) return;

  const object& message = objectAt(root, "message").value_or(emptyObject());
  std::optional<Date> written;
  if (auto text = stringAt(root, "timestamp")) written = TranscriptBytes::parseISO(*text);
  const Date at = written.value_or(now);

  // An API error line closes everything still open, and its own content is not looked at.
  if (isTrue(root, "isApiErrorMessage")) {
    open.clear();
    return;
  }
  const auto content = valueAt(message, "content");
  // Plain text from the user closes all open tool uses, just as a text block does below; plain
  // text from the assistant leaves them open.
  if (content && content->is_string()) {
    if (!assistant) open.clear();
    return;
  }
  const auto blocks = content ? objectArray(*content) : std::nullopt;
  if (!blocks) return;
  for (element item : *blocks) {
    // value_unsafe skips the error check, so this relies on objectArray having accepted only
    // arrays of objects.
    const object block = item.get_object().value_unsafe();
    const auto blockType = stringAt(block, "type");
    if (!blockType) continue;
    if (assistant && *blockType == "tool_use") {
      // A call without an id is left out, as no result could ever name it and it would stay open.
      if (auto id = stringAt(block, "id")) open.push_back(toolUseFrom(std::string(*id), block, at));
    } else if (!assistant && *blockType == "tool_result") {
      if (auto id = stringAt(block, "tool_use_id")) removeId(open, *id);
    } else if (!assistant && *blockType == "text") {
      open.clear();
    }
  }
}

// The first open tool use that is not an "Agent" or "Task" call.
const OpenToolUse* firstDeciding(const std::vector<OpenToolUse>& open) {
  // The pointer returned leads into `open`, so the vector must outlive it and stay unchanged
  // meanwhile.
  const auto found = std::find_if(open.begin(), open.end(), [](const OpenToolUse& tool) {
    return !isSubagentStarter(tool.name);
  });
  return found == open.end() ? nullptr : &*found;
}

// Serves both as the time a transcript must have been unchanged and as the least age of a tool use
// that has no longer limit of its own.
constexpr double quietSeconds = 4;

}  // namespace

std::vector<OpenToolUse> openToolUses(const std::filesystem::path& transcript, bool sidechain,
                                      Date now) {
  std::vector<OpenToolUse> open;
  const auto tail = readTail(transcript);
  if (!tail) return open;
  simdjson::dom::parser parser;
  TranscriptBytes::forEachLine(tail->bytes(), [&](std::string_view line, std::size_t) {
    readLine(parser, line, sidechain, now, open);
  });
  return open;
}

std::vector<OpenToolUse> openToolUses(const std::filesystem::path& transcript, bool sidechain) {
  return openToolUses(transcript, sidechain, Date{systemClock()->now()});
}

std::optional<OpenToolUse> openToolUse(const std::filesystem::path& transcript) {
  auto open = openToolUses(transcript, false);
  if (open.empty()) return std::nullopt;
  return std::move(open.front());
}

// The first matching rule wins. A question or plan waits at once, whatever the clock says; for
// other tools a recent write, a new child process or too low an age means still running. With a
// quiet transcript and no new child, a Bash call 10 seconds old waits, but an "mcp__" call of that
// age does not until it reaches 20.
bool isWaiting(const OpenToolUse& tool, Date transcriptMtime, const std::vector<Date>& childStarts,
               Date now) {
  if (tool.name == "AskUserQuestion" || tool.name == "ExitPlanMode") return true;
  if (now - transcriptMtime < quietSeconds) return false;
  // One second of slack covers a process that seems to start just before its call was logged: for
  // a call at 100, a child started at 99.3 counts and one at 98.5 does not.
  const bool runsProcess = std::any_of(childStarts.begin(), childStarts.end(),
                                       [&](Date started) { return started >= tool.at - 1; });
  if (runsProcess) return false;
  if (isSubagentStarter(tool.name)) return false;
  const double age = now - tool.at;
  if (tool.name == "WebFetch" || tool.name == "WebSearch") return age >= 25;
  if (tool.name.starts_with("mcp__")) return age >= 20;
  return age >= quietSeconds;
}

std::optional<WaitingTool> waiting(const std::vector<OpenToolUse>& openTools,
                                   const std::filesystem::path& transcript, Date transcriptMtime,
                                   const std::vector<Date>& childStarts, Date now) {
  // Even when the chat's own tool use isn't waiting, the search goes on to the subagents.
  if (const OpenToolUse* own = firstDeciding(openTools)) {
    if (isWaiting(*own, transcriptMtime, childStarts, now)) return WaitingTool{*own, std::nullopt};
  }

  std::vector<std::string> starters;
  for (const auto& tool : openTools) {
    if (isSubagentStarter(tool.name)) starters.push_back(tool.id);
  }
  if (starters.empty()) return std::nullopt;

  for (auto& agent : Subagents::list(transcript)) {
    if (agent.nonInteractive || agent.finished || !agent.toolUseId || !agent.mtime) continue;
    // Only subagents started by a call that is still open are considered; the link is the id of
    // that call.
    if (std::find(starters.begin(), starters.end(), *agent.toolUseId) == starters.end()) continue;
    // Comes before isWaiting, which would accept a question at once, so even a subagent's question
    // shows only after its transcript has been quiet for 4 seconds. It also saves reading a
    // transcript still being written.
    if (now - *agent.mtime < quietSeconds) continue;
    // Passing the same `now` to both calls gives an undated tool use an age of exactly 0, so it
    // can't pass an age limit.
    const auto agentTools = openToolUses(agent.transcript, true, now);
    const OpenToolUse* deciding = firstDeciding(agentTools);
    if (deciding && isWaiting(*deciding, *agent.mtime, childStarts, now)) {
      return WaitingTool{*deciding, std::move(agent)};
    }
  }
  return std::nullopt;
}

}  // namespace nimbrel::PromptDetector
