/*
 * Turns the lines of one chat's transcript into a picture of what is still at work: tool calls
 * waiting for a result, subagents, and background shells and monitors. Each line goes through
 * consume, where an assistant's tool call opens an entry under its id, the tool result with that
 * id closes or promotes it, and notifications or typed text end entries or start a new turn. What
 * a result needs from its call waits in maps keyed by that id, so lines must be fed in transcript
 * order. The queries at the end change nothing: they hide entries that are too old but leave them
 * stored.
 */
#include "NimbrelCore/Transcripts/WorkTracker.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "NimbrelCore/Transcripts/ChatText.hpp"
#include "NimbrelCore/Transcripts/TranscriptBytes.hpp"
#include "NimbrelCore/Transcripts/TranscriptJsonAccess.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "NimbrelProtocol/Numeric.hpp"
#include "Platform/Clock.hpp"
#include "Platform/Unicode.hpp"

namespace nimbrel {
namespace {

using namespace transcriptjson;

// In seconds, like the other limits here: a tool call is shown for one hour, a running agent or
// shell for twelve.
constexpr double toolsShownFor = 3600;
constexpr double runningShownFor = 43200;
constexpr double defaultMonitorTimeout = 300000.0 / 1000.0;
constexpr std::size_t labelLength = 80;
// Counts ended shells only; running ones are kept however many there are.
constexpr std::size_t endedShellsKept = 8;

// An empty string counts as missing, so a blank description falls through to the next key.
std::string firstOf(const object& input, std::initializer_list<std::string_view> keys,
                    std::string_view fallback) {
  for (auto key : keys) {
    if (auto text = nonEmptyStringAt(input, key)) return std::string(*text);
  }
  return std::string(fallback);
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Decimal digits with an optional sign; anything else is nothing.
std::optional<std::int64_t> wholeNumber(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Catches a bare sign and a second sign, such as "+-5", before the digits are parsed.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t magnitude = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The negative range reaches one further than the positive one: "-9223372036854775808" is
  // accepted, the same digits without the sign are not.
  if (magnitude > limit + (negative ? 1 : 0)) return std::nullopt;
  if (!negative) return static_cast<std::int64_t>(magnitude);
  // The smallest value is returned by name because its magnitude does not fit the signed type and
  // could not be negated there.
  return magnitude == limit + 1 ? std::numeric_limits<std::int64_t>::min()
                                : -static_cast<std::int64_t>(magnitude);
}

// Any word other than the two tested counts as stopped, including words for work that is still
// going on, so callers must filter those out first.
LiveWorkStatus endStatus(std::string_view status) {
  if (status == "completed") return LiveWorkStatus::done;
  if (status == "failed") return LiveWorkStatus::failed;
  return LiveWorkStatus::stopped;
}

bool isLineBreak(char32_t c) {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Decodes one UTF-8 sequence at `at`; invalid bytes read as one unit that is no line break.
char32_t decodeAt(std::string_view text, std::size_t at, std::size_t& length) {
  const auto byte = static_cast<unsigned char>(text[at]);
  if (byte < 0x80) {
    length = 1;
    return byte;
  }
  // The lead byte tells the length of the sequence. A stray continuation byte gives 1 and is
  // handled as invalid below.
  std::size_t need = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
  if (need == 1 || at + need > text.size()) {
    length = 1;
    return 0xFFFD;
  }
  // Keeps the payload bits of the lead byte. For E2 80 A8 the length is 3 and the mask 0x0F, which
  // leaves 2; the two following bytes then make it 0x2028, a line separator.
  char32_t value = byte & (0xFF >> (need + 1));
  for (std::size_t i = 1; i < need; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) {
      length = 1;
      return 0xFFFD;
    }
    value = (value << 6) | (next & 0x3F);
  }
  length = need;
  return value;
}

}  // namespace

// A missing or unreadable timestamp is passed on as no date, and the overload below chooses the
// substitute.
void WorkTracker::consume(const simdjson::dom::object& line) {
  const LineMembers members = LineMembers::of(line);
  std::optional<Date> at;
  if (auto text = stringOf(members.timestamp)) at = TranscriptBytes::parseISO(*text);
  consume(members, at);
}

void WorkTracker::consume(const LineMembers& line, std::optional<Date> parsedAt) {
  // Sidechain and meta lines leave no trace here, so their tool calls and texts neither open
  // entries nor start a turn.
  if (isTrue(line.isSidechain) || isTrue(line.isMeta)) return;
  const auto type = stringOf(line.type);
  if (!type) return;
  // Without a date in the line, the moment of reading stands in, and ages are then measured from
  // it.
  const Date at = parsedAt ? *parsedAt : Date{systemClock()->now()};
  const object message = objectOf(line.message).value_or(emptyObject());
  const auto content = valueAt(message, "content");

  if (*type == "assistant") {
    if (content) {
      if (auto blocks = objectArray(*content)) {
        for (element item : *blocks) {
          const object block = item.get_object().value_unsafe();
          if (stringAt(block, "type") != "tool_use") continue;
          const auto id = stringAt(block, "id");
          if (!id) continue;
          const std::string_view name = stringAt(block, "name").value_or("Tool");
          use(std::string(*id), name, objectAt(block, "input").value_or(emptyObject()), at);
        }
      }
    }
    // Comes after the blocks, so it also clears calls opened by this very line. Agents and shells
    // stay, as they may outlive the turn.
    if (stringAt(message, "stop_reason") == "end_turn") tools.clear();
    return;
  }

  if (*type == "user") {
    if (!content) return;
    std::string_view text;
    if (content->get_string().get(text) == simdjson::SUCCESS) {
      userText(text, at);
      return;
    }
    const auto blocks = objectArray(*content);
    if (!blocks) return;
    // The details belong to the whole line and not to a block, so each tool result in the line is
    // given the same ones.
    const auto details = objectOf(line.toolUseResult);
    for (element item : *blocks) {
      const object block = item.get_object().value_unsafe();
      const auto blockType = stringAt(block, "type");
      if (blockType == "tool_result") {
        if (auto id = stringAt(block, "tool_use_id")) {
          result(std::string(*id), isTrue(block, "is_error"), details ? &*details : nullptr, at);
        }
      } else if (blockType == "text") {
        if (auto blockText = stringAt(block, "text")) userText(*blockText, at);
      }
    }
    return;
  }

  if (*type == "attachment") {
    const auto attachment = objectOf(line.attachment);
    if (!attachment) return;
    const auto kind = stringAt(*attachment, "type");
    if (kind == "queued_command") {
      if (auto prompt = stringAt(*attachment, "prompt")) {
        const std::string trimmedPrompt = unicode::trimmed(*prompt);
        // A queued prompt matters only when it is a notification; other queued text does not start
        // a new turn here.
        if (startsWith(trimmedPrompt, "<task-notification>")) notification(trimmedPrompt, at);
      }
    } else if (kind == "task_status") {
      const auto taskId = stringAt(*attachment, "taskId");
      const auto status = stringAt(*attachment, "status");
      // These two must be turned away before endStatus, which would read them as stopped.
      if (!taskId || !status || *status == "running" || *status == "pending") return;
      end({std::string(*taskId)}, endStatus(*status), at);
    }
  }
}

// Agent calls are listed as agents and return early, so they never appear among the running tools.
// All other calls become running tools, and some also leave a note in a side map for result to
// pick up under the same id.
void WorkTracker::use(const std::string& id, std::string_view name, const object& input, Date at) {
  if (name == "Agent" || name == "Task") {
    AgentRun run;
    run.id = id;
    run.description = clip(firstOf(input, {"description", "prompt"}, "subtask"), labelLength);
    if (auto type = nonEmptyStringAt(input, "subagent_type")) run.type = std::string(*type);
    run.status = LiveWorkStatus::running;
    run.background = boolAt(input, "run_in_background").value_or(false);
    run.startedAt = at;
    agents.push_back(std::move(run));
    return;
  }
  if (name == "Bash") {
    shellLabels[id] = clip(firstOf(input, {"description", "command"}, "command"), labelLength);
  } else if (name == "Monitor") {
    shellLabels[id] = clip(firstOf(input, {"description", "command"}, "monitor"), labelLength);
    if (isTrue(input, "persistent")) {
      // Zero stands for no expiry: result records an end time only for a timeout above zero.
      monitorTimeouts[id] = 0;
    } else if (auto milliseconds = numberAt(input, "timeout_ms")) {
      monitorTimeouts[id] = *milliseconds / 1000;
    } else {
      monitorTimeouts[id] = defaultMonitorTimeout;
    }
  } else if (name == "TaskStop" || name == "KillShell" || name == "KillBash") {
    const std::string target = firstOf(input, {"task_id", "shell_id", "bash_id"}, "");
    // Only noted here; the target is ended once the result shows that the stop succeeded.
    if (!target.empty()) stops[id] = target;
  }
  tools[id] = RunningTool{id, std::string(name), label(name, input), at};
}

void WorkTracker::result(const std::string& id, bool isError, const object* info, Date at) {
  std::optional<RunningTool> finished;
  std::optional<std::string> shellLabel;
  std::optional<double> timeout;
  std::optional<std::string> stopTarget;
  // Everything kept under this id is taken out before any decision, so no early return below can
  // leave a stale entry behind.
  if (auto it = tools.find(id); it != tools.end()) {
    finished = std::move(it->second);
    tools.erase(it);
  }
  if (auto it = shellLabels.find(id); it != shellLabels.end()) {
    shellLabel = std::move(it->second);
    shellLabels.erase(it);
  }
  if (auto it = monitorTimeouts.find(id); it != monitorTimeouts.end()) {
    timeout = it->second;
    monitorTimeouts.erase(it);
  }
  if (auto it = stops.find(id); it != stops.end()) {
    stopTarget = std::move(it->second);
    stops.erase(it);
  }

  if (stopTarget && !isError) end({*stopTarget}, LiveWorkStatus::stopped, at);

  const auto agent =
      std::find_if(agents.begin(), agents.end(), [&](const AgentRun& run) { return run.id == id; });
  if (agent != agents.end()) {
    if (info) {
      // From here on the run can be found by its agent id as well as by the id of its tool call.
      if (auto agentKey = stringAt(*info, "agentId")) agentIds[std::string(*agentKey)] = id;
      const bool launchedAsync =
          stringAt(*info, "status") == "async_launched" || isTrue(*info, "isAsync");
      // This result only confirms the launch. The run stays running as a background one, until a
      // later notification or task status ends it.
      if (launchedAsync && !isError) {
        agent->background = true;
        return;
      }
    }
    // A run that something else has already ended keeps its status, end time and counts.
    if (agent->status == LiveWorkStatus::running) {
      agent->status = isError ? LiveWorkStatus::failed : LiveWorkStatus::done;
      agent->endedAt = at;
      if (info) {
        if (auto count = numberAt(*info, "totalToolUseCount")) {
          // The step count never goes down, whereas the token count below is replaced.
          if (auto whole = toInt64(*count)) agent->steps = std::max(agent->steps, *whole);
        }
        if (auto total = numberAt(*info, "totalTokens")) {
          if (auto whole = toInt64(*total)) agent->tokens = *whole;
        }
      }
    }
    return;
  }

  // A call already cleared from the tools, by the end of a turn for example, adds no shell even
  // when its result names a task.
  if (!finished || isError || !info) return;
  const std::string& summary = shellLabel ? *shellLabel : finished->summary;
  if (finished->name == "Bash") {
    if (auto taskId = stringAt(*info, "backgroundTaskId")) {
      addShell(BackgroundShell{std::string(*taskId), BackgroundShell::Kind::shell, summary,
                               LiveWorkStatus::running, at, std::nullopt});
    }
  } else if (finished->name == "Monitor") {
    if (auto taskId = stringAt(*info, "taskId")) {
      const std::string task(*taskId);
      addShell(BackgroundShell{task, BackgroundShell::Kind::monitor, summary,
                               LiveWorkStatus::running, at, std::nullopt});
      // The time runs from the result, not from the call: a timeout_ms of 120000 was stored as
      // 120, so the monitor expires 120 seconds after this line.
      if (timeout && *timeout > 0) expires[task] = at + *timeout;
    }
  }
}

// The key may be an agent id or the id of the tool call; one without a link is tried as it is. The
// pointer leads into the agents vector, so it must not be kept across anything that adds or
// removes runs.
AgentRun* WorkTracker::agentFor(const std::string& key) {
  const auto linkedTo = agentIds.find(key);
  const std::string& agentKey = linkedTo != agentIds.end() ? linkedTo->second : key;
  for (auto& run : agents) {
    if (run.id == agentKey) return &run;
  }
  return nullptr;
}

// Only entries still running are touched, so the first end wins. Naming one run twice, by agent id
// and by tool call id, does no harm.
void WorkTracker::end(const std::vector<std::string>& ids, LiveWorkStatus status, Date at) {
  for (const auto& id : ids) {
    const auto linkedTo = agentIds.find(id);
    const std::string& agentKey = linkedTo != agentIds.end() ? linkedTo->second : id;
    for (auto& run : agents) {
      if (run.id == agentKey && run.status == LiveWorkStatus::running) {
        run.status = status;
        run.endedAt = at;
        break;
      }
    }
    for (auto& shell : shells) {
      if (shell.id == id && shell.status == LiveWorkStatus::running) {
        shell.status = status;
        shell.endedAt = at;
        expires.erase(id);
        break;
      }
    }
  }
}

// Trims only when a shell is added: if nine have ended by then, the one that was added first among
// them goes.
void WorkTracker::addShell(BackgroundShell shell) {
  shells.push_back(std::move(shell));
  const auto ended = [](const BackgroundShell& s) { return s.status != LiveWorkStatus::running; };
  if (static_cast<std::size_t>(std::count_if(shells.begin(), shells.end(), ended)) <=
      endedShellsKept) {
    return;
  }
  // A copy of the id, because erasing shifts the elements a reference would point to.
  const std::string dropped = std::find_if(shells.begin(), shells.end(), ended)->id;
  std::erase_if(shells, [&](const BackgroundShell& s) { return s.id == dropped; });
}

void WorkTracker::notification(std::string_view text, Date at) {
  const auto statuses = tags("status", text);
  if (statuses.empty()) return;
  std::vector<std::string> ids = tags("task-id", text);
  // Both kinds of id are collected, so a run is found by its tool call even when its agent id was
  // never linked.
  for (auto& id : tags("tool-use-id", text)) ids.push_back(std::move(id));
  end(ids, endStatus(statuses.front()), at);

  const auto toolUses = tags("tool_uses", text);
  const auto totalTokens = tags("total_tokens", text);
  const auto stepCount = toolUses.empty() ? std::nullopt : wholeNumber(toolUses.front());
  const auto tokenCount = totalTokens.empty() ? std::nullopt : wholeNumber(totalTokens.front());
  if (!stepCount && !tokenCount) return;
  // Applied after the end and whatever the status, so a finished run still gets its final counts.
  // A run named by two ids takes the same values twice, with no effect.
  for (const auto& id : ids) {
    if (AgentRun* run = agentFor(id)) {
      if (stepCount && *stepCount > run->steps) run->steps = *stepCount;
      if (tokenCount) run->tokens = *tokenCount;
    }
  }
}

void WorkTracker::userText(std::string_view text, Date at) {
  const std::string trimmedText = unicode::trimmed(text);
  if (startsWith(trimmedText, "<task-notification>")) {
    notification(trimmedText, at);
  } else if (startsWith(trimmedText, "[Request interrupted")) {
    // Qualified, since the plain name would find this class's own method. Text for which it gives
    // nothing leaves the turn as it is.
    interrupted(at);
  } else if (nimbrel::userText(trimmedText)) {
    newTurn();
  }
}

// Background agents and shells go on through an interruption; only the open tools and the
// foreground agents stop.
void WorkTracker::interrupted(Date at) {
  tools.clear();
  for (auto& run : agents) {
    if (run.status == LiveWorkStatus::running && !run.background) {
      run.status = LiveWorkStatus::stopped;
      run.endedAt = at;
    }
  }
}

// What still runs in the background carries over into the new turn; finished entries and notes of
// unanswered calls are dropped.
void WorkTracker::newTurn() {
  tools.clear();
  shellLabels.clear();
  stops.clear();
  monitorTimeouts.clear();
  std::erase_if(agents, [](const AgentRun& run) {
    return !(run.status == LiveWorkStatus::running && run.background);
  });
  std::erase_if(
      shells, [](const BackgroundShell& shell) { return shell.status != LiveWorkStatus::running; });
  // Must follow the pruning of the agents, as a link is kept only while its run is still listed.
  std::erase_if(agentIds, [&](const auto& entry) {
    return std::none_of(agents.begin(), agents.end(),
                        [&](const AgentRun& run) { return run.id == entry.second; });
  });
}

void WorkTracker::step(const std::string& agent, std::string_view tool, const object& input,
                       std::optional<std::int64_t> count) {
  AgentRun* run = agentFor(agent);
  if (!run) return;
  // A given count is a total, without one this is a single step. From 4 steps, a count of 7 gives
  // 7, a count of 3 leaves 4, and no count gives 5.
  run->steps = count ? std::max(run->steps, *count) : run->steps + 1;
  run->step = nimbrel::oneLiner(tool, input);
}

void WorkTracker::tokens(const std::string& agent, std::int64_t count) {
  if (AgentRun* run = agentFor(agent)) run->tokens = count;
}

void WorkTracker::link(const std::string& agent, const std::string& toolUseId) {
  const bool known = std::any_of(agents.begin(), agents.end(),
                                 [&](const AgentRun& run) { return run.id == toolUseId; });
  // A link to an unlisted run is ignored, so link must come after the tool call has been consumed.
  if (known) agentIds[agent] = toolUseId;
}

std::vector<std::string> WorkTracker::runningAgents() const {
  std::vector<std::string> ids;
  for (const auto& run : agents) {
    if (run.status == LiveWorkStatus::running) ids.push_back(run.id);
  }
  return ids;
}

std::optional<std::string> WorkTracker::agentId(const std::string& toolUseId) const {
  // The map leads from agent id to tool call, so this direction needs a search through all of it.
  for (const auto& [agent, linkedTo] : agentIds) {
    if (linkedTo == toolUseId) return agent;
  }
  return std::nullopt;
}

std::optional<Date> WorkTracker::earliestBackgroundAgent(Date now) const {
  std::optional<Date> earliest;
  for (const auto& run : agents) {
    if (run.status != LiveWorkStatus::running || !run.background) continue;
    if (!(now - run.startedAt < runningShownFor)) continue;
    if (!earliest || run.startedAt < *earliest) earliest = run.startedAt;
  }
  return earliest;
}

LiveWork WorkTracker::live(Date now) const {
  LiveWork work;
  for (const auto& [id, tool] : tools) {
    if (now - tool.startedAt < toolsShownFor) work.running.push_back(tool);
  }
  // The map's order says nothing about time, so the tools are sorted by their start, the longest
  // running first.
  std::stable_sort(
      work.running.begin(), work.running.end(),
      [](const RunningTool& a, const RunningTool& b) { return a.startedAt < b.startedAt; });
  for (const auto& run : agents) {
    // Age hides running agents only; an ended one is shown until a new turn removes it.
    if (run.status == LiveWorkStatus::running && !(now - run.startedAt < runningShownFor)) continue;
    AgentRun shown = run;
    // Filled in on the copy alone; the stored run is left unchanged.
    if (!shown.agentId) shown.agentId = agentId(run.id);
    work.agents.push_back(std::move(shown));
  }
  for (const auto& shell : shells) {
    if (shell.status == LiveWorkStatus::running) {
      if (now - shell.startedAt > runningShownFor) continue;
      // A monitor past its expiry is merely hidden: its stored status stays running until
      // something ends it.
      if (auto expiry = expires.find(shell.id); expiry != expires.end() && expiry->second < now) {
        continue;
      }
    }
    work.shells.push_back(shell);
  }
  return work;
}

// Gives the first line that is not empty, cut to `n` characters. "\n\nfix build\nthen test" gives
// "fix build"; a text of nothing but line breaks is taken whole.
std::string WorkTracker::clip(std::string_view text, std::size_t n) {
  std::string_view piece = text;
  std::size_t start = 0;
  bool found = false;
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t length = 0;
    const bool atEnd = at == text.size();
    if (atEnd || isLineBreak(decodeAt(text, at, length))) {
      if (at > start) {
        piece = text.substr(start, at - start);
        found = true;
        break;
      }
      if (atEnd) break;
      start = at + length;
    }
    at += atEnd ? 1 : length;
  }
  if (!found) piece = text;
  // Compares bytes, which is enough: a text never has more characters than bytes.
  if (piece.size() <= n) return std::string(piece);
  std::string head = unicode::prefixCharacters(piece, n);
  // More bytes than `n` need not mean more characters: 50 two-byte letters are 100 bytes but fit
  // into 80 characters, and so get no ellipsis.
  if (head.size() >= piece.size()) return std::string(piece);
  return head + "\u2026";
}

// Shows a Bash call by its command, while the label kept for a background shell prefers the
// description.
std::string WorkTracker::label(std::string_view tool, const object& input) {
  if (tool == "Bash") {
    if (auto command = nonEmptyStringAt(input, "command")) {
      return "Bash: " + clip(*command, labelLength);
    }
  } else if (tool == "Monitor") {
    auto text = stringAt(input, "description");
    if (!text) text = stringAt(input, "command");
    return "Monitor: " + clip(text.value_or(""), labelLength);
  }
  return nimbrel::oneLiner(tool, input);
}

// Collects the values in order of appearance, without nesting: "<status> completed </status>"
// gives "completed". An opening tag that is never closed ends the search, and what was found
// before it is kept.
std::vector<std::string> WorkTracker::tags(std::string_view tag, std::string_view text) {
  std::string open("<");
  open.append(tag).append(">");
  std::string close("</");
  close.append(tag).append(">");
  std::vector<std::string> values;
  std::size_t from = 0;
  while (true) {
    const auto opened = text.find(open, from);
    if (opened == std::string_view::npos) break;
    const auto valueStart = opened + open.size();
    const auto closed = text.find(close, valueStart);
    if (closed == std::string_view::npos) break;
    std::string_view value = text.substr(valueStart, closed - valueStart);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    values.emplace_back(value);
    from = closed + close.size();
  }
  return values;
}

// A cheap look at the raw bytes, without parsing. It may accept a line that merely contains these
// words, which consume then sorts out; an attachment kind added there has to be added here too.
bool WorkTracker::isWorkAttachment(std::string_view rawLine) {
  if (!TranscriptBytes::fastRange(rawLine, R"("attachment":{)")) return false;
  return TranscriptBytes::fastRange(rawLine, R"("queued_command")") ||
         TranscriptBytes::fastRange(rawLine, R"("task_status")");
}

NIMBREL_JSON_DEFINE(WorkTracker)

}  // namespace nimbrel
