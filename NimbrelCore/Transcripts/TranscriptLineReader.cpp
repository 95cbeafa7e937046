#include "NimbrelCore/Transcripts/TranscriptLineReader.hpp"

#include "NimbrelCore/Transcripts/JsonLineRepair.hpp"
#include "NimbrelCore/Transcripts/TranscriptBytes.hpp"
#include "NimbrelCore/Transcripts/TranscriptJsonAccess.hpp"
#include "NimbrelProtocol/Models/Limits.hpp"
#include "NimbrelProtocol/Numeric.hpp"

namespace nimbrel {
namespace {

using namespace transcriptjson;
using Last = TranscriptTail::Last;

constexpr std::string_view typePattern = R"("type":")";
constexpr std::string_view queuedPattern = R"("queueTranscriptOnly":true)";
constexpr std::string_view toolResultPattern = R"("tool_result")";
constexpr std::string_view isErrorPattern = R"("is_error":true)";
constexpr std::string_view interruptPrefix = "[Request interrupted by user";
constexpr std::string_view defaultLimitText = "Usage limit reached";
// A parser needs about 14 bytes of memory per byte of its largest line, so one that grew for a
// long line gives the memory back afterwards.

bool contains(std::string_view bytes, std::string_view pattern) {
  return TranscriptBytes::fastRange(bytes, pattern).has_value();
}

enum class Kind { other, user, assistant };

// Whether `bytes` hold `"type":"assistant"` (first) or `"type":"user"`. With `anyWillDo` it
// stops at the first of either, when the caller treats both alike.
Kind probeKindIn(std::string_view bytes, bool anyWillDo) {
  Kind found = Kind::other;
  std::size_t from = 0;
  while (auto at = TranscriptBytes::fastRange(bytes.substr(from), typePattern)) {
    const std::string_view value = bytes.substr(from + *at + typePattern.size());
    if (value.starts_with("assistant\"")) return Kind::assistant;
    if (value.starts_with("user\"")) {
      if (anyWillDo) return Kind::user;
      found = Kind::user;
    }
    from += *at + 1;
  }
  return found;
}

// The end of a line looked at first when either kind will do: an assistant line names its type
// after its message, so near its end.
constexpr std::size_t endProbeBytes = 512;
// Past where an occurrence of the pattern starts, the bytes that tell its kind.
constexpr std::size_t kindBytes = typePattern.size() + std::string_view("assistant\"").size();

Kind probeKind(std::string_view bytes, bool anyWillDo) {
  if (!anyWillDo || bytes.size() <= 2 * endProbeBytes) return probeKindIn(bytes, anyWillDo);
  const std::size_t split = bytes.size() - endProbeBytes;
  if (const Kind found = probeKindIn(bytes.substr(split), true); found != Kind::other) {
    return found;
  }
  // The rest, with enough of the end that an occurrence starting before it is whole.
  return probeKindIn(bytes.substr(0, split + kindBytes), true);
}

// Whether an assistant line's stop reason ends its turn.
bool endsTurn(std::optional<std::string_view> stopReason) {
  return stopReason == "end_turn" || stopReason == "stop_sequence" || stopReason == "max_tokens" ||
         stopReason == "refusal";
}

}  // namespace

struct TranscriptLineReader::Parser {
  simdjson::dom::parser dom;
};

TranscriptLineReader::TranscriptLineReader(std::shared_ptr<const Clock> clock,
                                           std::size_t keptCapacity)
    : parser_(std::make_unique<Parser>()), clock_(std::move(clock)), keptCapacity_(keptCapacity) {}
TranscriptLineReader::~TranscriptLineReader() = default;
TranscriptLineReader::TranscriptLineReader(TranscriptLineReader&&) noexcept = default;
TranscriptLineReader& TranscriptLineReader::operator=(TranscriptLineReader&&) noexcept = default;

bool TranscriptLineReader::isInterrupt(const simdjson::dom::element* content) {
  if (!content) return false;
  std::string_view text;
  if (content->get_string().get(text) == simdjson::SUCCESS) {
    return text.substr(0, interruptPrefix.size()) == interruptPrefix;
  }
  const auto blocks = objectArray(*content);
  if (!blocks) return false;
  for (element item : *blocks) {
    const object block = item.get_object().value_unsafe();
    if (stringAt(block, "type") != "text") continue;
    if (auto blockText = stringAt(block, "text")) {
      if (blockText->substr(0, interruptPrefix.size()) == interruptPrefix) return true;
    }
  }
  return false;
}

void TranscriptLineReader::processLine(std::string_view line, FileScanState& state,
                                       TokenJournal& tokens, Date horizon) {
  process(line, false, state, tokens, horizon);
}

void TranscriptLineReader::processPaddedLine(std::string_view line, FileScanState& state,
                                             TokenJournal& tokens, Date horizon) {
  process(line, true, state, tokens, horizon);
}

void TranscriptLineReader::processLine(std::string_view line, FileScanState& state,
                                       TokenBuckets& buckets, Date horizon) {
  process(line, false, state, buckets, horizon);
}

void TranscriptLineReader::processPaddedLine(std::string_view line, FileScanState& state,
                                             TokenBuckets& buckets, Date horizon) {
  process(line, true, state, buckets, horizon);
}

template <class Tokens>
void TranscriptLineReader::process(std::string_view line, bool padded, FileScanState& state,
                                   Tokens& buckets, Date horizon) {
  static_assert(padding >= simdjson::SIMDJSON_PADDING);
  if (line.size() < minimumLine) return;
  // Up to fullSearchLimit bytes the whole line is searched (it holds the probe), and either
  // pattern leads to parsing, with the parsed type deciding; past it only the probe is
  // searched, and a user line may be too long to parse.
  const bool wholeLine = line.size() <= fullSearchLimit;
  // Only a main transcript's user lines change anything, so in any other file a line that
  // holds the user pattern and not the assistant one is done with here, unparsed.
  const Kind kind =
      probeKind(wholeLine ? line : line.substr(0, probeBytes), wholeLine && state.isMain);
  if (kind == Kind::user && !state.isMain) return;
  const bool assistant = kind == Kind::assistant;
  const bool user = kind == Kind::user;

  if (user && line.size() >= oversizedUserLine) {
    if (!state.isMain) return;
    const auto rawTs = TranscriptBytes::timestamp(line);
    if (!contains(line, queuedPattern)) {
      state.tail.last = contains(line, toolResultPattern) ? Last::toolResult : Last::userPrompt;
      if (rawTs) state.tail.lastAt = rawTs;
    }
    const auto id = TranscriptBytes::toolUseId(line);
    if (id && state.work) {
      const Date at = rawTs ? *rawTs : state.tail.lastAt ? *state.tail.lastAt : Date{clock_->now()};
      state.work->result(*id, contains(line, isErrorPattern), nullptr, at);
    }
    return;
  }

  auto& dom = parser_->dom;
  struct ReleaseAfterHugeLine {
    simdjson::dom::parser& dom;
    std::size_t kept;
    ~ReleaseAfterHugeLine() {
      if (dom.capacity() > kept) dom = simdjson::dom::parser();
    }
  } release{dom, keptCapacity_};

  if (!assistant && !user) {
    if (!state.isMain || !WorkTracker::isWorkAttachment(line.substr(0, probeBytes))) return;
    object root;
    if (JsonLineRepair::parseObject(dom, line, padded, root) != simdjson::SUCCESS) return;
    if (!state.work) state.work.emplace();
    state.work->consume(root);
    return;
  }

  object root;
  if (JsonLineRepair::parseObject(dom, line, padded, root) != simdjson::SUCCESS) return;
  // The members this line's readers look at, found in one walk.
  const LineMembers members = LineMembers::of(root);
  const auto type = stringOf(members.type);
  const bool isAssistant = type == "assistant";
  if (!isAssistant && type != "user") return;

  std::optional<Date> parsedTs;
  if (auto text = stringOf(members.timestamp)) parsedTs = TranscriptBytes::parseISO(*text);
  const Date ts = parsedTs ? *parsedTs : Date{clock_->now()};
  const bool sidechain = isTrue(members.isSidechain);

  if (state.isMain && !sidechain) {
    if (!state.work) state.work.emplace();
    state.work->consume(members, parsedTs);
  }

  const auto message = objectOf(members.message);
  if (!isAssistant) {
    if (!state.isMain || sidechain || isTrue(members.isMeta) ||
        isTrue(members.queueTranscriptOnly)) {
      return;
    }
    const auto content = message ? valueAt(*message, "content") : std::nullopt;
    Last last = Last::userPrompt;
    if (isInterrupt(content ? &*content : nullptr)) {
      last = Last::assistantDone;
    } else if (content) {
      if (auto blocks = objectArray(*content)) {
        for (element item : *blocks) {
          if (stringAt(item.get_object().value_unsafe(), "type") == "tool_result") {
            last = Last::toolResult;
            break;
          }
        }
      }
    }
    state.tail.last = last;
    state.tail.lastAt = ts;
    return;
  }

  const object& body = message ? *message : emptyObject();
  if (ts > horizon) {
    const auto usage = objectAt(body, "usage");
    if (usage && stringAt(body, "model") != "<synthetic>") {
      const TokenCount count = TokenCount::fromUsage(*usage);
      const auto id = stringAt(body, "id");
      const bool repeat = id && state.lastMsgId && *id == *state.lastMsgId;
      if (repeat && state.lastMsgAt) {
        buckets.add(count - state.lastMsgCount, *state.lastMsgAt);
      } else {
        buckets.add(count, ts);
        state.lastMsgAt = ts;
      }
      if (!id) {
        state.lastMsgId.reset();
      } else if (!repeat) {
        state.lastMsgId.emplace(*id);
      }
      state.lastMsgCount = count;
    }
  }

  if (!state.isMain || sidechain) return;
  if (isTrue(members.isApiErrorMessage)) {
    if (stringOf(members.error) == "rate_limit") {
      RateLimitHit hit;
      hit.at = ts;
      std::optional<std::string> limitType;
      if (auto limits = objectOf(members.quotaLimits)) {
        if (auto resetsAt = numberAt(*limits, "resetsAt")) hit.resetsAt = dateInRange(*resetsAt);
        if (auto type = stringAt(*limits, "rateLimitType")) limitType = std::string(*type);
      }
      hit.kind = limitKindFromApiValue(limitType);
      hit.text = std::string(defaultLimitText);
      if (auto content = valueAt(body, "content")) {
        if (auto blocks = objectArray(*content); blocks && blocks->size() > 0) {
          const object first = blocks->at(0).get_object().value_unsafe();
          if (auto text = stringAt(first, "text")) hit.text = std::string(*text);
        }
      }
      state.tail.lastRateLimit = std::move(hit);
      state.tail.last = Last::rateLimited;
    } else {
      state.tail.last = Last::apiError;
    }
    state.tail.lastAt = ts;
    return;
  }
  state.tail.last =
      endsTurn(stringAt(body, "stop_reason")) ? Last::assistantDone : Last::assistantTool;
  state.tail.lastAt = ts;
  state.tail.lastSuccessAt = ts;
}

}  // namespace nimbrel
