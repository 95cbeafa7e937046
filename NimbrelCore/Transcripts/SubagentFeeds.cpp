/*
 * Feeds the steps and token counts of running subagents into a chat's work tracker, going on in
 * each transcript where the last poll stopped. `poll` learns from the meta files which subagent
 * belongs to which tool use, hands those pairs to the tracker, then calls `read` for the running
 * agents the tracker can name. `read` consumes whole lines only, so a half-written line is read
 * again once it is complete. `offsets`, `counts` and `linked` carry over from poll to poll and
 * must stay together.
 */
#include "NimbrelCore/Transcripts/SubagentFeeds.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "NimbrelCore/Base/FileStat.hpp"
#include "NimbrelCore/Transcripts/JsonLineRepair.hpp"
#include "NimbrelCore/Transcripts/TokenBuckets.hpp"
#include "NimbrelCore/Transcripts/TranscriptBytes.hpp"
#include "NimbrelCore/Transcripts/TranscriptJsonAccess.hpp"
#include "NimbrelProtocol/Numeric.hpp"
#include "Platform/OutsideFile.hpp"

namespace nimbrel {
namespace {

constexpr std::uint64_t kMetaFileLimit = 1 << 20;

using namespace transcriptjson;

constexpr double listingInterval = 2;
constexpr std::size_t probeBytes = 2048;
constexpr std::size_t readChunk = 4 << 20;
constexpr std::size_t maxSubagentId = 128;
constexpr std::string_view metaPrefix = "agent-";
constexpr std::string_view metaSuffix = ".meta.json";
constexpr std::string_view assistantPattern = R"("type":"assistant")";

}  // namespace

SubagentFeeds SubagentFeeds::forTranscript(const std::filesystem::path& transcript) {
  SubagentFeeds feeds;
  std::filesystem::path base = transcript;
  base.replace_extension();
  feeds.dir = base / "subagents";
  return feeds;
}

// An empty id needs its own test, since `all_of` holds for an empty range. With "." and "/"
// outside the set, an id such as "../x" cannot lead out of the folder.
bool SubagentFeeds::isSubagentId(std::string_view id) {
  if (id.empty() || id.size() > maxSubagentId) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

void SubagentFeeds::poll(WorkTracker& tracker, Date now) {
  const std::vector<std::string> running = tracker.runningAgents();
  if (running.empty()) return;

  const bool someUnlinked = std::any_of(running.begin(), running.end(), [&](const std::string& id) {
    if (tracker.agentId(id)) return false;
    return std::none_of(linked.begin(), linked.end(),
                        [&](const auto& entry) { return entry.second == id; });
  });
  if (someUnlinked && now - listedAt > listingInterval) {
    // Set before the listing, so a folder that is missing or fails to list also waits out the
    // interval.
    listedAt = now;
    std::error_code error;
    simdjson::dom::parser parser;
    for (std::filesystem::directory_iterator it(dir, error), end; !error && it != end;
         it.increment(error)) {
      const std::string name = it->path().filename().string();
      if (name.size() < metaPrefix.size() + metaSuffix.size() || !name.starts_with(metaPrefix) ||
          !name.ends_with(metaSuffix)) {
        continue;
      }
      const std::string subagent =
          name.substr(metaPrefix.size(), name.size() - metaPrefix.size() - metaSuffix.size());
      if (linked.contains(subagent) || !isSubagentId(subagent)) continue;
      const auto text = readWholeFile(it->path(), kMetaFileLimit);
      if (!text) continue;
      object meta;
      if (parser.parse(text->data(), text->size()).get_object().get(meta) != simdjson::SUCCESS) {
        continue;
      }
      // Copied, because the view points into the parser's document, which the next parse
      // overwrites. A file without the key is tried again at a later listing.
      if (auto toolUseId = stringAt(meta, "toolUseId")) linked[subagent] = std::string(*toolUseId);
    }
  }

  for (const auto& [subagent, toolUseId] : linked) tracker.link(subagent, toolUseId);
  for (const auto& toolUseId : running) {
    if (auto subagent = tracker.agentId(toolUseId)) read(*subagent, toolUseId, tracker);
  }
}

void SubagentFeeds::read(const std::string& subagentId, const std::string& toolUseId,
                         WorkTracker& tracker) {
  // The id may come from a transcript line: it must name a file inside `dir`.
  if (!isSubagentId(subagentId)) return;
  const std::filesystem::path file = dir / ("agent-" + subagentId + ".jsonl");
  const std::uint64_t start = offsets.contains(subagentId) ? offsets[subagentId] : 0;
  const auto stat = FileStat::get(file.string());
  if (!stat || stat->isDir || start >= stat->size) return;
  auto input = OutsideFile::open(file);
  if (!input) return;

  simdjson::dom::parser parser;
  std::vector<char> buffer;
  std::size_t pending = 0;
  std::uint64_t position = start;
  // Outside a skipped line, `start + used` is the file offset of the buffer's first byte.
  std::uint64_t used = 0;
  // Inside a line longer than the cap: its bytes are dropped up to its line feed.
  bool skipping = false;
  while (true) {
    if (buffer.size() < pending + readChunk) buffer.resize(pending + readChunk);
    const ssize_t got = input->readAt(buffer.data() + pending, readChunk, position);
    if (got <= 0) break;
    position += static_cast<std::uint64_t>(got);
    const std::size_t filled = pending + static_cast<std::size_t>(got);
    std::string_view data(buffer.data(), filled);
    if (skipping) {
      const std::size_t lf = data.find('\n');
      if (lf == std::string_view::npos) continue;
      skipping = false;
      // `position` is the file offset just after the chunk, so taking off the bytes behind the
      // line feed gives the start of the next line. With `start` 0, `position` 1000, `filled` 300
      // and `lf` 99, 200 bytes remain and `used` becomes 800.
      used = position - start - (filled - lf - 1);
      std::memmove(buffer.data(), buffer.data() + lf + 1, filled - lf - 1);
      pending = 0;
      data = std::string_view(buffer.data(), filled - lf - 1);
    }
    const std::size_t lastLf = data.rfind('\n');
    if (lastLf == std::string_view::npos || lastLf < pending) {
      pending = data.size();
      // `used` stays in front of the long line, so if the file ends before its line feed, the next
      // poll starts at that line again. The swap gives the buffer's memory back, which `clear`
      // would not.
      if (pending > TranscriptBytes::maxLine) {
        skipping = true;
        pending = 0;
        std::vector<char>().swap(buffer);
      }
      continue;
    }
    TranscriptBytes::forEachLine(data.substr(0, lastLf + 1), [&](std::string_view line,
                                                                 std::size_t) {
      if (line.size() > TranscriptBytes::maxLine) return;
      // Searching just the first 2048 bytes drops lines without the pattern there before the
      // costlier JSON parse.
      const std::string_view probe = line.size() >= probeBytes ? line.substr(0, probeBytes) : line;
      if (!TranscriptBytes::fastRange(probe, assistantPattern)) return;
      object root;
      if (JsonLineRepair::parseObject(parser, line, false, root) != simdjson::SUCCESS) return;
      const auto message = objectAt(root, "message");
      if (!message) return;
      const auto usage = objectAt(*message, "usage");
      if (usage && stringAt(*message, "model") != "<synthetic>") {
        if (auto raw = toInt64(TokenCount::fromUsage(*usage).raw)) tracker.tokens(toolUseId, *raw);
      }
      const auto content = valueAt(*message, "content");
      const auto blocks = content ? objectArray(*content) : std::nullopt;
      if (!blocks) return;
      for (element item : *blocks) {
        const object block = item.get_object().value_unsafe();
        if (stringAt(block, "type") != "tool_use") continue;
        // Kept across polls: if one poll saw three calls, the first one in the next poll is number
        // 4.
        const std::int64_t count = ++counts[subagentId];
        tracker.step(toolUseId, stringAt(block, "name").value_or("Tool"),
                     objectAt(block, "input").value_or(emptyObject()), count);
      }
    });
    // With 100 bytes held and the last line feed at index 79, `used` grows by 80 and the 20 bytes
    // behind it move to the front.
    used += lastLf + 1;
    pending = data.size() - (lastLf + 1);
    if (pending > 0) std::memmove(buffer.data(), buffer.data() + lastLf + 1, pending);
  }
  // Reached after a read error too, so lines already passed to the tracker are not read twice.
  offsets[subagentId] = start + used;
}

}  // namespace nimbrel
