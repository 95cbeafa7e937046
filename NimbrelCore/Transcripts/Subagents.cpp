/*
 * Finds a chat's subagents by listing their transcript files, and reads their details and messages
 * anew on each call. File names decide which subagents exist: one whose meta file is missing or
 * broken is still listed, without the details. `list` joins `agentIds` with `readMeta`, and `find`
 * searches its result, while `lastWrite` looks only at names and write dates. `page` stands apart:
 * it takes the path of one transcript, parses it from the start and cuts one page out of the
 * messages.
 */
#include "NimbrelCore/Transcripts/Subagents.hpp"

#include <algorithm>
#include <charconv>
#include <map>

#include "NimbrelCore/Base/FileStat.hpp"
#include "NimbrelCore/Transcripts/ChatParser.hpp"
#include "NimbrelCore/Transcripts/SubagentFeeds.hpp"
#include "NimbrelCore/Transcripts/TranscriptBytes.hpp"
#include "NimbrelCore/Transcripts/WorkTracker.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "Platform/OutsideFile.hpp"

namespace nimbrel::Subagents {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMetaLimit = 1 << 20;
constexpr std::uint64_t kTranscriptLimit = 256 << 20;

constexpr std::string_view kPrefix = "agent-";
constexpr std::string_view kTranscriptEnding = ".jsonl";

// Subagent ids of the folder's transcripts, as named in it; nothing when it cannot be listed. A
// name whose id is not of the agent id shape is no subagent's.
std::optional<std::vector<std::string>> agentIds(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) return std::nullopt;
  std::vector<std::string> ids;
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    // A failure midway keeps the ids found so far; only a folder that cannot be opened gives
    // nothing.
    if (error) break;
    const std::string name = entries->path().filename().string();
    if (name.size() < kPrefix.size() + kTranscriptEnding.size() || !name.starts_with(kPrefix) ||
        !name.ends_with(kTranscriptEnding)) {
      continue;
    }
    std::string id =
        name.substr(kPrefix.size(), name.size() - kPrefix.size() - kTranscriptEnding.size());
    if (SubagentFeeds::isSubagentId(id)) ids.push_back(std::move(id));
  }
  return ids;
}

fs::path transcriptOf(const fs::path& folder, const std::string& id) {
  return folder / (std::string(kPrefix) + id + std::string(kTranscriptEnding));
}

// `meta` keeps its values when the file cannot be read or is not a JSON object. A key with a value
// of the wrong type counts as absent, or as false for a flag.
void readMeta(const fs::path& file, Meta& meta) {
  auto text = readWholeFile(file, kMetaLimit);
  if (!text) return;
  auto node = json::parse(*text);
  if (!node || !node->is_object()) return;
  auto string = [&](const char* key) -> std::optional<std::string> {
    auto found = node->find(key);
    if (found == node->end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  auto flag = [&](const char* key) {
    auto found = node->find(key);
    return found != node->end() && found->is_boolean() && found->get<bool>();
  };
  meta.toolUseId = string("toolUseId");
  meta.description = string("description");
  meta.type = string("agentType");
  meta.nonInteractive = flag("requestNonInteractive");
  meta.finished = flag("finished");
}

// A decimal whole number with at most one leading sign, or nothing.
std::optional<std::int64_t> decimal(std::string_view text) {
  if (text.starts_with('+') || text.starts_with('-')) {
    const bool negative = text.front() == '-';
    text.remove_prefix(1);
    // The recursive call would accept a second sign, so without this test "--5" would read as 5.
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text.front()))) return {};
    auto value = decimal(text);
    if (!value) return {};
    return negative ? -*value : *value;
  }
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return {};
  return value;
}

}  // namespace

std::string Meta::label() const {
  return Subagents::label(description, type);
}

fs::path dir(const fs::path& transcript) {
  fs::path folder = transcript;
  folder.replace_extension();
  return folder / "subagents";
}

std::vector<Meta> list(const fs::path& transcript) {
  const fs::path folder = dir(transcript);
  std::map<std::string, Meta> found;
  for (const auto& id : agentIds(folder).value_or(std::vector<std::string>{})) {
    Meta meta;
    meta.id = id;
    meta.transcript = transcriptOf(folder, id);
    if (auto stat = FileStat::get(meta.transcript.string())) meta.mtime = stat->mtime;
    readMeta(folder / (std::string(kPrefix) + id + ".meta.json"), meta);
    found.emplace(id, std::move(meta));
  }
  std::vector<Meta> result;
  result.reserve(found.size());
  for (auto& [id, meta] : found) result.push_back(std::move(meta));
  // The map hands the entries over in id order and the sort is stable, so equal dates stay in id
  // order. An entry without a date comes first.
  std::stable_sort(result.begin(), result.end(), [](const Meta& a, const Meta& b) {
    return a.mtime.value_or(Date::distantPast()) < b.mtime.value_or(Date::distantPast());
  });
  return result;
}

std::optional<Meta> find(const fs::path& transcript, std::string_view key) {
  const auto all = list(transcript);
  // Ids are tried over the whole list before any tool-use id, so an id match wins wherever it
  // stands. If several entries share a tool-use id, the first in the list's order is returned.
  for (const auto& meta : all) {
    if (meta.id == key) return meta;
  }
  for (const auto& meta : all) {
    if (meta.toolUseId && *meta.toolUseId == key) return meta;
  }
  return std::nullopt;
}

std::optional<Date> lastWrite(const fs::path& transcript, Date since) {
  const fs::path folder = dir(transcript);
  auto ids = agentIds(folder);
  if (!ids) return std::nullopt;
  std::optional<Date> latest;
  for (const auto& id : *ids) {
    auto stat = FileStat::get(transcriptOf(folder, id).string());
    if (!stat || stat->mtime < since) continue;
    if (!latest || stat->mtime > *latest) latest = stat->mtime;
  }
  return latest;
}

std::string label(const std::optional<std::string>& description,
                  const std::optional<std::string>& type) {
  std::optional<std::string> clipped;
  if (description && !description->empty()) clipped = WorkTracker::clip(*description, 60);
  // "general-purpose" is treated like no type: with the description "Find usages" the label is
  // just that, while the type "Explore" gives "Explore: Find usages".
  if (!type || type->empty() || *type == "general-purpose") return clipped.value_or("sub-agent");
  return clipped ? *type + ": " + *clipped : *type;
}

MessagesPage page(const fs::path& subagentTranscript, const std::optional<std::string>& cursor,
                  std::int64_t limit) {
  const std::string bytes =
      readWholeFile(subagentTranscript, kTranscriptLimit).valueOr(std::string());
  ChatParser parser;
  parser.trackWork = false;
  parser.sidechain = true;
  TranscriptBytes::forEachLine(bytes, [&](std::string_view line, std::size_t offset) {
    parser.lineAt = offset;
    parser.consume(line);
  });

  const auto n = static_cast<std::int64_t>(parser.messages.size());
  // A cursor that is absent or not a number means the end of the list, so the newest page. One
  // past the end is brought back to it, and a negative one gives an empty page.
  const std::int64_t end = (cursor ? decimal(*cursor) : std::nullopt).value_or(n);
  const std::int64_t hi = std::clamp<std::int64_t>(end, 0, n);
  // At least one message is taken, so paging moves on even with a limit of 0. With 120 messages
  // and a limit of 50, the pages are 70 to 119 with cursor "70", 20 to 69 with cursor "20", then 0
  // to 19 without a cursor.
  const std::int64_t lo = std::max<std::int64_t>(hi - std::max<std::int64_t>(limit, 1), 0);
  MessagesPage result;
  result.messages.assign(parser.messages.begin() + lo, parser.messages.begin() + hi);
  if (lo > 0) result.cursor = std::to_string(lo);
  return result;
}

}  // namespace nimbrel::Subagents
