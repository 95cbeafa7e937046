/*
 * Builds a chat's task list by listing its folder, turning its .json files into items and sorting
 * them. tasks() checks the session id before it touches the disk, then hands each matching file to
 * task(), which gives nothing for a file without a string subject. The listing object is local to
 * the call, so no state is kept and a new call reads the files again.
 */
#include "NimbrelCore/Desktop/TaskReader.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "NimbrelCore/Base/DirectoryListings.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "Platform/OutsideFile.hpp"

namespace nimbrel::TaskReader {
namespace {

// 1 MiB (1048576 bytes), the limit handed to readWholeFile for one task file.
constexpr std::uint64_t kTaskFileLimit = 1 << 20;

// Session ids are UUIDs; anything beyond letters, digits, "-" and "_" could leave the root.
bool isPlainId(const std::string& id) {
  // An empty id would make `root / id` name the root itself.
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
           c == '_';
  });
}

// An id read as a decimal whole number (optional sign, digits only); 0 when it is not one.
std::int64_t idNumber(const std::string& id) {
  std::string_view digits = id;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return 0;
  // from_chars takes a minus but no plus, so "+7" is rebuilt as "7" while "-7" stays.
  std::string text = (negative ? "-" : "") + std::string(digits);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number too large for 64 bits also gives 0.
  if (error != std::errc{} || end != text.data() + text.size()) return 0;
  return value;
}

std::optional<std::string> stringAt(const json::Node& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// An absent or unknown status counts as pending.
TaskItem::Status status(const std::optional<std::string>& text) {
  if (text == "in_progress") return TaskItem::Status::inProgress;
  if (text == "completed") return TaskItem::Status::completed;
  return TaskItem::Status::pending;
}

std::optional<TaskItem> task(const std::filesystem::path& file, const std::string& name) {
  auto bytes = readWholeFile(file, kTaskFileLimit);
  if (!bytes) return std::nullopt;
  auto tree = json::parse(*bytes);
  if (!tree || !tree->is_object()) return std::nullopt;
  auto subject = stringAt(*tree, "subject");
  if (!subject) return std::nullopt;
  TaskItem item;
  item.subject = std::move(*subject);
  item.status = status(stringAt(*tree, "status"));
  // The fallback keeps the extension: "7.json" without an id gets the id "7.json", which idNumber
  // reads as 0.
  item.id = stringAt(*tree, "id").value_or(name);
  item.activeForm = stringAt(*tree, "activeForm");
  return item;
}

}  // namespace

std::vector<TaskItem> tasks(const std::string& cliSessionId, const std::filesystem::path& root) {
  std::vector<TaskItem> result;
  if (!isPlainId(cliSessionId)) return result;
  const std::filesystem::path folder = root / cliSessionId;
  DirectoryListings listing;
  for (const auto& name : listing.names(folder.string())) {
    if (!name.ends_with(".json")) continue;
    if (auto item = task(folder / name, name)) result.push_back(std::move(*item));
  }
  // Ids "10", "2" and "abc" come out as "abc" (0), "2", "10"; "07" and "7" tie as numbers, so text
  // puts "07" first.
  std::stable_sort(result.begin(), result.end(), [](const TaskItem& a, const TaskItem& b) {
    const std::int64_t left = idNumber(a.id), right = idNumber(b.id);
    if (left != right) return left < right;
    return a.id < b.id;
  });
  return result;
}

}  // namespace nimbrel::TaskReader
