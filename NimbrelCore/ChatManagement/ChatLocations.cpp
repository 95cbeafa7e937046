/*
 * Finds the chat folders, which lie two levels below each profile's sessions folder, turns the
 * JSON records in them into sorted lists, and reads and writes the archived list kept beside them.
 * Folder scans go through forEachEntry and JSON reads through parseObject, so a missing folder or
 * a damaged record simply drops out of a listing. A change to the archived list takes the stricter
 * path: loadIndex, then archivedIds, then writeArchived with the same object, which carries its
 * other keys over. Nothing is remembered between calls.
 */
#include "NimbrelCore/ChatManagement/ChatLocations.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "NimbrelCore/Base/JSONFile.hpp"
#include "NimbrelCore/Base/Paths.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/OutsideFile.hpp"
#include "Platform/Unicode.hpp"

namespace nimbrel {

namespace fs = std::filesystem;

namespace chat_locations_detail {

// 16 MiB, passed as the read limit for chat records and for the archived list alike.
constexpr std::uint64_t kRecordLimit = 16 * 1024 * 1024;
constexpr const char* kIndexName = "archived-sessions.idx";

// substr clamps its count, so a text shorter than the prefix compares unequal instead of failing.
bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}
bool endsWith(std::string_view text, std::string_view suffix) {
  // The size test has to come first: the subtraction is unsigned and would wrap for a shorter
  // text, making substr throw.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// An unreadable file, invalid JSON and JSON whose top level is not an object all give nothing, so
// callers can use find on the result without another type check.
std::optional<json::Node> parseObject(const fs::path& file) {
  auto bytes = readOutsideFile(file, kRecordLimit);
  if (!bytes) return std::nullopt;
  auto node = json::parse(*bytes);
  if (!node || !node->is_object()) return std::nullopt;
  return std::move(*node);
}

// All or nothing: ["a", 5] gives nothing rather than "a", so loadIndex can report the list instead
// of letting a rewrite drop entries. An empty array is a valid, empty list.
std::optional<std::vector<std::string>> textList(const json::Node& object) {
  auto found = object.find("archived");
  if (found == object.end() || !found->is_array()) return std::nullopt;
  std::vector<std::string> ids;
  for (const auto& item : *found) {
    if (!item.is_string()) return std::nullopt;
    ids.push_back(item.get<std::string>());
  }
  return ids;
}

// Trailing slashes are ignored: "/work/app/" gives "app". The loop leaves a lone "/" in place, and
// that gives empty text.
std::string lastComponent(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  auto slash = trimmed.rfind('/');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

// Calls `visit` for each entry of the folder; nothing when it cannot be listed.
template <class F>
void forEachEntry(const fs::path& folder, F&& visit) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  while (const struct dirent* entry = ::readdir(dir)) visit(*entry);
  ::closedir(dir);
}

}  // namespace chat_locations_detail

using namespace chat_locations_detail;

MoverRoots MoverRoots::live() {
  return MoverRoots{Paths::projects(), Paths::moveBackups()};
}

namespace SessionMover {

fs::path sessionsFolder(const Profile& profile) {
  return profile.dataDir.filePath() / "claude-code-sessions";
}

fs::path locationFolder(const Profile& profile, const ChatLocation& location) {
  return sessionsFolder(profile) / location.accountUuid / location.orgUuid;
}

std::vector<std::string> subdirectories(const fs::path& folder) {
  std::vector<std::string> names;
  forEachEntry(folder, [&](const struct dirent& entry) {
    if (entry.d_name[0] == '.') return;
    bool isFolder = entry.d_type == DT_DIR;
    // d_type describes a link itself, and some file systems report no type at all. stat settles
    // both cases because it follows links; a dangling link fails there and is left out.
    if (entry.d_type == DT_LNK || entry.d_type == DT_UNKNOWN) {
      struct stat info {};
      const std::string path = (folder / entry.d_name).string();
      isFolder = ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    }
    if (isFolder) names.emplace_back(entry.d_name);
  });
  // readdir promises no order; sorting keeps the locations in the same order from one listing to
  // the next.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> recordFiles(const fs::path& folder) {
  std::vector<std::string> names;
  forEachEntry(folder, [&](const struct dirent& entry) {
    std::string_view name = entry.d_name;
    if (startsWith(name, "local_") && endsWith(name, ".json")) names.emplace_back(name);
  });
  return names;
}

std::vector<ChatLocation> locations(const std::vector<Profile>& profiles, const Config& config) {
  std::vector<ChatLocation> result;
  for (const auto& profile : profiles) {
    const fs::path sessions = sessionsFolder(profile);
    for (const auto& account : subdirectories(sessions)) {
      for (const auto& org : subdirectories(sessions / account)) {
        auto named = config.orgNames.find(org);
        // An organisation without a configured name is shown by the first 8 characters of its
        // folder name.
        std::string orgName =
            named != config.orgNames.end() ? named->second : unicode::prefixCharacters(org, 8);
        // Counts matching names without opening the files, so it can be higher than the number of
        // chats listChats returns.
        auto count = static_cast<std::int64_t>(recordFiles(sessions / account / org).size());
        result.emplace_back(profile.id, account, org, profile.name,
                            profile.name + " \u00B7 " + orgName, count);
      }
    }
  }
  return result;
}

std::vector<ChatLocation> destinations(const ChatLocation& current,
                                       const std::vector<ChatLocation>& all) {
  std::vector<ChatLocation> result;
  const std::string currentId = current.id();
  for (const auto& location : all) {
    if (location.id() != currentId && location.profileId != "default") result.push_back(location);
  }
  return result;
}

std::vector<ChatRecord> listChats(const ChatLocation& location, const Profile& profile) {
  const fs::path folder = locationFolder(profile, location);
  const auto archivedList = readArchived(folder);
  const std::set<std::string> archived(archivedList.begin(), archivedList.end());
  std::vector<ChatRecord> chats;
  for (const auto& name : recordFiles(folder)) {
    auto record = parseObject(folder / name);
    if (!record) continue;
    auto sessionId = record->find("sessionId");
    // The id is what the archived list is matched against, so a record without a text id is
    // skipped.
    if (sessionId == record->end() || !sessionId->is_string()) continue;
    ChatRecord chat;
    chat.id = sessionId->get<std::string>();
    if (auto cli = record->find("cliSessionId"); cli != record->end() && cli->is_string()) {
      chat.cliSessionId = cli->get<std::string>();
    }
    if (auto cwd = record->find("cwd"); cwd != record->end() && cwd->is_string()) {
      chat.cwd = cwd->get<std::string>();
    }
    auto title = record->find("title");
    if (title != record->end() && title->is_string() && !title->get<std::string>().empty()) {
      chat.title = title->get<std::string>();
    } else {
      // An untitled chat is named after the last folder of its working directory; with neither,
      // the title stays empty.
      chat.title = chat.cwd.empty() ? std::string() : lastComponent(chat.cwd);
    }
    auto activity = record->find("lastActivityAt");
    // A missing or unusable date becomes the distant past, which puts the chat at the end of the
    // newest-first order.
    chat.lastActivityAt = JSONFile::dateMs(activity == record->end() ? nullptr : &*activity)
                              .value_or(Date::distantPast());
    auto flag = record->find("isArchived");
    // Either mark is enough: the record's own flag or an entry in the folder's list. A false flag
    // does not override the list.
    chat.isArchived = (flag != record->end() && flag->is_boolean() && flag->get<bool>()) ||
                      archived.count(chat.id) > 0;
    chat.location = location;
    chats.push_back(std::move(chat));
  }
  std::stable_sort(chats.begin(), chats.end(), [](const ChatRecord& a, const ChatRecord& b) {
    return a.lastActivityAt.seconds > b.lastActivityAt.seconds;
  });
  return chats;
}

// For display only: an unreadable list looks the same as an empty one here, so writing back a list
// built on this result could lose ids. Changes start from loadIndex.
std::vector<std::string> readArchived(const fs::path& folder) {
  auto object = parseObject(folder / kIndexName);
  if (!object) return {};
  return textList(*object).value_or(std::vector<std::string>{});
}

ArchivedIndex loadIndex(const fs::path& folder, const std::string& label) {
  const fs::path file = folder / kIndexName;
  std::error_code error;
  // symlink_status does not follow links, so a dangling link counts as an existing list and ends
  // in the error below, not in "no list".
  if (!fs::exists(fs::symlink_status(file, error))) return {};
  auto object = parseObject(file);
  if (object && !object->empty() && textList(*object)) return {json::Value(*object), {}};
  return {{}, MoveError{"archived list in " + label + " is unreadable", false, {}}};
}

std::vector<std::string> archivedIds(const std::optional<json::Value>& object) {
  if (!object || !object->node().is_object()) return {};
  return textList(object->node()).value_or(std::vector<std::string>{});
}

Expected<std::string> archivedBytes(const std::vector<std::string>& ids,
                                    const std::optional<json::Value>& existing) {
  // Only "archived" is replaced. With ids ["b"], an existing {"v":1,"x":2,"archived":["a"]}
  // becomes {"v":1,"x":2,"archived":["b"]}; without an existing object the result starts from
  // {"v":1}.
  json::Node object =
      existing && existing->node().is_object() ? existing->node() : json::Node{{"v", 1}};
  object["archived"] = ids;
  auto bytes = json::write(object, json::Style::outside());
  if (!bytes) return Error{"the archived list can't be written: " + bytes.error().message};
  return bytes;
}

Status writeArchived(const std::vector<std::string>& ids, const fs::path& folder,
                     const std::optional<json::Value>& existing, const MoveFileOps& ops) {
  auto bytes = archivedBytes(ids, existing);
  // Encoding comes before any file change, so ids that cannot be encoded leave the list on disk as
  // it was.
  if (!bytes) return bytes.error();
  return replaceFile(folder / kIndexName, *bytes, ops);
}

std::string stamp(Date time) {
  // floor drops the fraction, so two times within the same second give the same stamp; the text
  // alone does not make a folder name unique.
  time_t seconds = static_cast<time_t>(std::floor(time.seconds));
  struct tm local {};
  localtime_r(&seconds, &local);
  char text[32];
  strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return text;
}

}  // namespace SessionMover

}  // namespace nimbrel
