/*
 * Edits a chat's record by reading the whole JSON object, changing a few keys and replacing the
 * file. Changes start with load, which tests the id before building a path from it, and end in
 * rewriteRecord. Archiving also has to change the folder's list, so it keeps the record's old
 * bytes until that second write succeeds. Retitling a transcript works differently: it appends
 * lines to the file and leaves what is there alone.
 */
#include "NimbrelCore/ChatManagement/ChatEditor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "NimbrelCore/ChatManagement/ChatLocations.hpp"
#include "NimbrelCore/ChatManagement/SessionMover.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "NimbrelProtocol/Models/ChatManage.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/OutsideFile.hpp"

namespace nimbrel::ChatEditor {

namespace fs = std::filesystem;

namespace chat_editor_detail {

// 16 MiB. readObject and the copy kept by setArchived use the same limit, so a record that loads
// is not too large to be kept.
constexpr std::uint64_t kRecordLimit = 16 * 1024 * 1024;

// Missing, too large, not JSON and not an object all end as nothing. load calls present first to
// tell a missing record from an unreadable one.
std::optional<json::Node> readObject(const fs::path& file) {
  auto bytes = readOutsideFile(file, kRecordLimit);
  if (!bytes) return std::nullopt;
  auto node = json::parse(*bytes);
  if (!node || !node->is_object()) return std::nullopt;
  return std::move(*node);
}

// Looks at the name without following a link, so load reports a dangling link as unreadable and
// not as gone.
bool present(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// Compact, "/" as it is, 0600 from the moment the file exists.
Status rewriteRecord(const fs::path& file, const json::Node& object, const MoveFileOps& ops) {
  // The whole text is built before the file is touched, so an object that cannot be encoded leaves
  // the record as it was.
  auto bytes = json::write(object, json::Style::outside());
  if (!bytes) return bytes.error();
  return replaceFile(file, *bytes, ops);
}

// The status is complete before the descriptor is closed, so an error code set by close cannot get
// into the message.
Status closeAndReport(int fd, Status status) {
  (void)::close(fd);
  return status;
}

Error systemFailure(const std::string& what, const fs::path& file, int code) {
  return Error{what + " " + file.string() + ": " + std::strerror(code)};
}

}  // namespace chat_editor_detail

using namespace chat_editor_detail;

fs::path folder(const Profile& profile, const std::string& folderText) {
  return SessionMover::sessionsFolder(profile) / folderText;
}

// Joins the id as given. load and locate test it with isChatId before they call this.
fs::path recordURL(const std::string& sessionId, const fs::path& folder) {
  return folder / (sessionId + ".json");
}

// Doesn't test the id, which lets ChatEditStore read a backup's record.json by passing "record".
std::optional<json::Value> record(const std::string& sessionId, const fs::path& folder) {
  auto object = readObject(recordURL(sessionId, folder));
  if (!object) return std::nullopt;
  return json::Value(std::move(*object));
}

// Splits at the first slash: "acc/org" gives "acc" and "org". A text without a slash is refused,
// and a second slash stays in the latter part for isPlainComponent to judge.
bool validFolder(std::string_view folderText) {
  auto slash = folderText.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view account = folderText.substr(0, slash);
  std::string_view org = folderText.substr(slash + 1);
  return SessionMover::isPlainComponent(account) && SessionMover::isPlainComponent(org);
}

// Tests only that the record's file is there, not that it can be read, so load may still fail for
// a chat found here.
std::optional<Location> locate(const std::string& sessionId, const std::vector<Profile>& profiles) {
  if (!SessionMover::isChatId(sessionId)) return std::nullopt;
  for (const auto& profile : profiles) {
    if (profile.isTerminal()) continue;
    const fs::path root = SessionMover::sessionsFolder(profile);
    for (const auto& account : SessionMover::subdirectories(root)) {
      for (const auto& org : SessionMover::subdirectories(root / account)) {
        if (present(recordURL(sessionId, root / account / org))) {
          return Location{profile, account + "/" + org};
        }
      }
    }
  }
  return std::nullopt;
}

Expected<json::Value> load(const std::string& sessionId, const fs::path& folder) {
  if (!SessionMover::isChatId(sessionId)) return Error{"invalid chat id"};
  const fs::path file = recordURL(sessionId, folder);
  if (!present(file)) return Error{"the chat's record isn't on the Mac any more"};
  auto object = readObject(file);
  if (!object) return Error{"the chat's record is unreadable"};
  return json::Value(std::move(*object));
}

// The title is cleaned before the disk is read, so an empty name fails first, even for a chat that
// has gone.
Status rename(const std::string& sessionId, const fs::path& folder, const std::string& title,
              const MoveFileOps& ops) {
  auto cleaned = ChatActions::cleanTitle(title);
  if (!cleaned) return Error{"the new name is empty"};
  auto loaded = load(sessionId, folder);
  if (!loaded) return loaded.error();
  json::Node object = loaded->node();
  object["title"] = *cleaned;
  object["titleSource"] = "user";
  return rewriteRecord(recordURL(sessionId, folder), object, ops);
}

// Two files change here, the record first and the folder's list second. The list is loaded before
// either is written, so an unreadable one stops the change early.
Status setArchived(bool archived, const std::string& sessionId, const fs::path& folder,
                   const MoveFileOps& ops) {
  auto loaded = load(sessionId, folder);
  if (!loaded) return loaded.error();
  auto index = SessionMover::loadIndex(folder, "this folder");
  if (index.error) return Error{index.error->description};
  std::vector<std::string> ids = SessionMover::archivedIds(index.object);
  const bool listedBefore = std::find(ids.begin(), ids.end(), sessionId) != ids.end();
  // The list in memory is brought to the wanted state. Archiving a listed chat adds no second
  // entry.
  if (!archived) {
    std::erase(ids, sessionId);
  } else if (!listedBefore) {
    ids.push_back(sessionId);
  }
  const fs::path file = recordURL(sessionId, folder);
  // The record's bytes as they were, to put back when the list cannot follow.
  auto before = readOutsideFile(file, kRecordLimit);
  if (!before) return Error{"the chat's record is unreadable"};
  // A copy of the whole object, so keys this code knows nothing about are written back too.
  json::Node object = loaded->node();
  object["isArchived"] = archived;
  if (auto written = rewriteRecord(file, object, ops); !written) return written;
  // The list already agrees: archiving a listed chat, or unarchiving an unlisted one, needs just
  // the flag in the record.
  if (listedBefore == archived) return {};
  auto listed = SessionMover::writeArchived(ids, folder, index.object, ops);
  if (listed) return {};
  // Puts back the bytes as read, not the object encoded again, which could differ in spacing. If
  // this fails too, the message carries both errors, without the first one's full stop so that the
  // sentence can go on.
  if (auto back = replaceFile(file, *before, ops); !back) {
    std::string message = listed.error().message;
    while (!message.empty() && message.back() == '.') message.pop_back();
    return Error{message + ", and putting it back was incomplete (" + back.error().message + ")"};
  }
  return listed;
}

std::string titleRecords(const std::string& sessionId, const std::string& title) {
  const json::Node custom{
      {"customTitle", title}, {"sessionId", sessionId}, {"type", "custom-title"}};
  const json::Node agent{{"agentName", title}, {"sessionId", sessionId}, {"type", "agent-name"}};
  return json::write(custom, json::Style::outside()).valueOr("") + "\n" +
         json::write(agent, json::Style::outside()).valueOr("") + "\n";
}

// Appends a line feed if one is needed and both title records. The file is open for reading as
// well because its last byte decides about that line feed.
Status renameTranscript(const fs::path& transcript, const std::string& sessionId,
                        const std::string& title) {
  auto cleaned = ChatActions::cleanTitle(title);
  if (!cleaned) return Error{"the new name is empty"};
  // O_APPEND: every write lands at the end as it is at that moment, so a line `claude` appends
  // meanwhile is never overwritten.
  int fd = ::open(transcript.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  // Every failure to open gets this message, also a link as the last part of the path, which
  // O_NOFOLLOW refuses.
  if (fd < 0) return Error{"the chat's transcript isn't on the Mac any more"};
  struct stat info {};
  // Asks the open descriptor, not the path, so the file tested is the one written to. Folders and
  // devices are refused.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    return closeAndReport(fd, Error{"the chat's transcript isn't on the Mac any more"});
  }
  std::string buffer;
  // An empty file needs no separator. One that ends in "}" gets a line feed first; otherwise the
  // first record would join that line and neither could be parsed.
  if (info.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, info.st_size - 1) != 1) {
      return closeAndReport(fd, systemFailure("could not read", transcript, errno));
    }
    if (last != '\n') buffer.push_back('\n');
  }
  // Separator and records go out in one write, so that a line appended by another process doesn't
  // come between them.
  buffer += titleRecords(sessionId, *cleaned);
  ssize_t wrote;
  // EINTR means that no byte was written, so the same buffer can be sent again without doubling
  // anything.
  do {
    wrote = ::write(fd, buffer.data(), buffer.size());
  } while (wrote < 0 && errno == EINTR);
  // A short write is reported and not continued: the rest could land after a line someone else
  // appended in between.
  if (wrote != static_cast<ssize_t>(buffer.size())) {
    return closeAndReport(
        fd, wrote < 0 ? systemFailure("could not write", transcript, errno)
                      : Error{"could not write " + transcript.string() + ": short write"});
  }
  return closeAndReport(fd, {});
}

}  // namespace nimbrel::ChatEditor
