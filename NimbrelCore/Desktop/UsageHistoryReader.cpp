/*
 * Loads a profile's usage history file and returns its readings sorted by time. read() checks the
 * outer shape, an object with a "samples" array, and gives an empty list when that fails. sample()
 * then converts one element at a time, needing a time and a readings object but tolerating missing
 * values inside it.
 */
#include "NimbrelCore/Desktop/UsageHistoryReader.hpp"

#include <algorithm>

#include "NimbrelCore/Base/JSONFile.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "Platform/OutsideFile.hpp"

namespace nimbrel::UsageHistoryReader {
namespace {

// 16 MiB, the limit handed to readWholeFile.
constexpr std::uint64_t kHistoryFileLimit = 16 << 20;

// The result points into the tree, so it must not outlive it.
const json::Node* member(const json::Node& object, const char* key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A missing or non-numeric reading becomes 0 and can't be told from a real 0.
double numberAt(const json::Node& object, const char* key) {
  const json::Node* value = member(object, key);
  return value != nullptr && value->is_number() ? value->get<double>() : 0;
}

std::optional<UsageSample> sample(const json::Node& element) {
  if (!element.is_object()) return std::nullopt;
  auto t = JSONFile::dateMs(member(element, "t"));
  const json::Node* readings = member(element, "u");
  if (!t || readings == nullptr || !readings->is_object()) return std::nullopt;
  UsageSample result;
  result.t = *t;
  const json::Node* org = member(element, "org");
  if (org != nullptr && org->is_string()) result.org = org->get<std::string>();
  result.fiveHour = numberAt(*readings, "fh");
  result.weekly = numberAt(*readings, "sd");
  return result;
}

}  // namespace

std::vector<UsageSample> read(const Profile& profile) {
  std::vector<UsageSample> result;
  auto bytes =
      readWholeFile(profile.dataDir.filePath() / "plan-usage-history.json", kHistoryFileLimit);
  if (!bytes) return result;
  auto tree = json::parse(*bytes);
  if (!tree || !tree->is_object()) return result;
  const json::Node* samples = member(*tree, "samples");
  if (samples == nullptr || !samples->is_array()) return result;
  // One element that is not an object discards the whole history; an object without a usable time
  // or readings is only skipped below.
  for (const auto& element : *samples) {
    if (!element.is_object()) return {};
  }
  for (const auto& element : *samples) {
    if (auto reading = sample(element)) result.push_back(*reading);
  }
  std::stable_sort(result.begin(), result.end(),
                   [](const UsageSample& a, const UsageSample& b) { return a.t < b.t; });
  return result;
}

}  // namespace nimbrel::UsageHistoryReader
