/*
 * Reads the desktop app's chat records for a profile and returns them with the latest activity
 * first. The sessions function walks <data folder>/claude-code-sessions/<account>/<org>, and parse
 * and parseRecord turn one JSON file into a SessionInfo. A cache keyed by full path is shared by
 * all profiles and spares a record whose time stamp has not moved from being read again. Each call
 * stamps the entries it meets with its own number, and unstamped entries under the same root are
 * dropped at the end.
 */
#include "NimbrelCore/Desktop/SessionIndex.hpp"

#include <algorithm>

#include "NimbrelCore/Base/FileStat.hpp"
#include "NimbrelCore/Base/JSONFile.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "Platform/OutsideFile.hpp"

namespace nimbrel {
namespace {

// 16 << 20 is 16777216 bytes, the bound for reading one record.
constexpr std::uint64_t kChatRecordLimit = 16 << 20;

// Records older than this when first met are not read at all.
constexpr double kMaxRecordAgeSeconds = 691200;
// File time stamps move in coarse steps (a clock tick, or seconds on some file systems): a
// record rewritten within one step keeps its time stamp.
constexpr double kTimeStampSettleSeconds = 2;

bool isHidden(const std::string& name) {
  return !name.empty() && name.front() == '.';
}

bool isRecordName(const std::string& name) {
  return name.starts_with("local_") && name.ends_with(".json");
}

// Ignores trailing slashes: for "/a/b/" the end is index 3 and the slash before it index 2, which
// gives "b". A path of slashes alone gives "/", an empty one stays empty.
std::string lastPathComponent(const std::string& path) {
  const size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? std::string() : std::string("/");
  const size_t start = path.rfind('/', end);
  return path.substr(start == std::string::npos ? 0 : start + 1,
                     end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// The pointer leads into the object, so it must not outlive the parsed tree.
const json::Node* member(const json::Node& object, const char* key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> stringAt(const json::Node& object, const char* key) {
  const json::Node* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::vector<std::string> stringsAt(const json::Node& object, const char* key) {
  std::vector<std::string> result;
  const json::Node* value = member(object, key);
  if (value == nullptr || !value->is_array()) return result;
  for (const auto& element : *value) {
    // One element that is not a text discards the whole list, including those already collected.
    if (!element.is_string()) return {};
    result.push_back(element.get<std::string>());
  }
  return result;
}

}  // namespace

SessionIndex::SessionIndex(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

std::optional<SessionInfo> SessionIndex::parse(const std::filesystem::path& file,
                                               const std::string& profileId,
                                               const std::string& accountUuid) {
  auto bytes = readWholeFile(file, kChatRecordLimit);
  if (!bytes) return std::nullopt;
  return parseRecord(*bytes, profileId, accountUuid);
}

std::optional<SessionInfo> SessionIndex::parseRecord(std::string_view bytes,
                                                     const std::string& profileId,
                                                     const std::string& accountUuid) {
  auto tree = json::parse(bytes);
  if (!tree || !tree->is_object()) return std::nullopt;
  const json::Node& record = *tree;
  auto id = stringAt(record, "sessionId");
  // The session id is the only field a record must have. Any other text field that is missing or
  // of the wrong type falls back to a default.
  if (!id) return std::nullopt;

  SessionInfo info;
  info.id = std::move(*id);
  info.cwd = stringAt(record, "cwd").value_or("");
  const json::Node* pending = member(record, "pendingToolPermissions");
  info.hasPendingPermission = pending != nullptr && pending->is_array() && !pending->empty();
  info.cliSessionId = stringAt(record, "cliSessionId");
  info.priorCliSessionIds = stringsAt(record, "priorCliSessionIds");
  auto title = stringAt(record, "title");
  // A missing or empty title is replaced by the last part of the working folder, so "/work/site"
  // shows as "site".
  info.title = title && !title->empty() ? *title : lastPathComponent(info.cwd);
  if (auto model = stringAt(record, "model")) info.model = std::move(*model);
  if (auto mode = stringAt(record, "permissionMode")) info.permissionMode = std::move(*mode);
  // A record without a usable time gets the distant past and so sorts behind those that have one.
  info.lastActivityAt =
      JSONFile::dateMs(member(record, "lastActivityAt")).value_or(Date::distantPast());
  const json::Node* archived = member(record, "isArchived");
  // Only a JSON true counts; a number or a text in this field leaves the chat unarchived.
  info.isArchived = archived != nullptr && archived->is_boolean() && archived->get<bool>();
  if (auto error = stringAt(record, "error")) info.desktopError = std::move(*error);
  if (auto errorAt = JSONFile::dateMs(member(record, "errorAt"))) info.desktopErrorAt = *errorAt;
  info.profileId = profileId;
  info.accountUuid = accountUuid;
  // The bytes say nothing about the file, so these two are placeholders that sessions fills in
  // after a successful parse.
  info.recordModifiedAt = Date::distantPast();
  info.folder.clear();
  return info;
}

std::vector<SessionInfo> SessionIndex::sessions(const Profile& profile) {
  const std::string root = (profile.dataDir.filePath() / "claude-code-sessions").string();
  // Each root has its own listings, so a pass over one profile leaves those of another alone. The
  // pass opened here is closed by endPass before the return.
  DirectoryListings& listings = listingsByRoot_[root];
  listings.beginPass();
  // Taken once, so that all records in this call are judged against the same moment.
  const Date now{clock_->now()};
  const std::uint64_t call = ++calls_;

  // Pointers into the cache, whose entries stay put while others are added.
  std::vector<const SessionInfo*> found;
  size_t seen = 0;
  // Copies: a listing stays valid only until the same folder is asked for again.
  const std::vector<std::string> accounts = listings.names(root);
  for (const auto& account : accounts) {
    if (isHidden(account)) continue;
    const std::string accountPath = root + "/" + account;
    const std::vector<std::string> orgs = listings.names(accountPath);
    for (const auto& org : orgs) {
      if (isHidden(org)) continue;
      const std::string orgPath = accountPath + "/" + org;
      const std::string folder = account + "/" + org;
      const std::vector<std::string> records = listings.names(orgPath);
      for (const auto& name : records) {
        if (!isRecordName(name)) continue;
        std::string path = orgPath + "/" + name;
        auto stat = FileStat::get(path);
        // A file that cannot be examined, perhaps deleted since the listing, gets the distant past
        // and is therefore too old to be read below.
        const Date mtime = stat ? stat->mtime : Date::distantPast();

        // The path is moved into the cache key, so from here on it must be taken from item->first.
        auto [item, added] = cache_.try_emplace(std::move(path));
        Entry& entry = item->second;
        if (entry.seenInCall != call) ++seen;
        entry.seenInCall = call;
        // A record is read again when it is new, when its time stamp differs in either direction,
        // or when it was last read too soon after being written.
        const bool known = !added && entry.mtime == mtime && !entry.unsettled;
        if (!known) {
          // Cleared first, so that a record which no longer parses does not keep showing its old
          // content.
          entry.info.reset();
          // The limit of 691200 seconds is 8 days. An older record stays in the cache without
          // info, and is considered again only once its time stamp changes.
          if (now - mtime < kMaxRecordAgeSeconds) {
            // The folder text "<account>/<org>" is passed as the account, so accountUuid in the
            // result holds both parts.
            entry.info = parse(item->first, profile.id, folder);
            if (entry.info) {
              entry.info->recordModifiedAt = mtime;
              entry.info->folder = folder;
            }
          }
          entry.mtime = mtime;
          // A time stamp ahead of the clock says nothing about later writes: settled once read.
          const double age = now - mtime;
          // Example: a record written at 100.0 and read at 101.5 has age 1.5 and is read again on
          // the next call; if that comes at 103, age 3 settles it.
          entry.unsettled = stat && age >= 0 && age < kTimeStampSettleSeconds;
        }
        // Entries without info are cached as well, so a broken record is not parsed on each call.
        if (entry.info) found.push_back(&*entry.info);
      }
    }
  }

  // The cache can also be larger because it holds other profiles' records, so the prefix limits
  // the removal to this root. The pointers in found stay valid, since the entries they lead to
  // carry this call's number.
  if (seen < cache_.size()) {
    const std::string prefix = root + "/";
    std::erase_if(cache_, [&](const auto& item) {
      return item.second.seenInCall != call && item.first.starts_with(prefix);
    });
  }
  // The sort is stable, so chats with equal times keep the order in which the folders listed them.
  std::stable_sort(found.begin(), found.end(), [](const SessionInfo* a, const SessionInfo* b) {
    return a->lastActivityAt > b->lastActivityAt;
  });
  std::vector<SessionInfo> result;
  result.reserve(found.size());
  // The caller gets copies, which later calls cannot change or remove along with the cache.
  for (const SessionInfo* info : found) result.push_back(*info);
  listings.endPass();
  return result;
}

}  // namespace nimbrel
