// Deleting a desktop chat into a dated backup folder, and putting it back from one.

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>

#include "NimbrelCore/ChatManagement/ChatEditor.hpp"
#include "NimbrelCore/ChatManagement/ChatLocations.hpp"
#include "NimbrelCore/ChatManagement/SessionMover.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "NimbrelProtocol/Numeric.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/OutsideFile.hpp"

namespace nimbrel::ChatEditor {

NIMBREL_JSON_DEFINE(DeleteManifest)

namespace fs = std::filesystem;

namespace chat_delete_detail {

constexpr const char* kArchivedIndexName = "archived-sessions.idx";

bool onDisk(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

bool isPlainFolder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(fs::symlink_status(path, error));
}

// What the delete changed so far, each with the step that takes it back.
struct Changes {
  std::vector<std::function<Status()>> undo;
  std::vector<std::pair<fs::path, fs::path>> moved;  // former, backup
};

Status moveInto(const fs::path& from, const fs::path& to, Changes& changes,
                const MoveFileOps& ops) {
  if (auto made = ops.makeFolders(to.parent_path()); !made) return made;
  if (auto moved = ops.moveNew(from, to); !moved) return moved;
  changes.moved.emplace_back(from, to);
  changes.undo.push_back([&ops, from, to] { return ops.moveNew(to, from); });
  return {};
}

// The transcript's place inside the backup: "transcripts/<config>/<project>/". Two
// configuration folders of one name (~/.claude and ~/work/.claude) would meet there, so a
// later transcript whose file or companion folder finds its place taken goes under
// "<config>-2", "<config>-3"... instead: every item keeps a backup path of its own.
fs::path transcriptFolder(const fs::path& backup, const fs::path& transcript,
                          const fs::path& companion) {
  const fs::path project = transcript.parent_path();
  const std::string config = project.parent_path().parent_path().filename().string();
  const std::string projectName = project.filename().string();
  fs::path folder = backup / "transcripts" / config / projectName;
  for (int suffix = 2;
       onDisk(folder / transcript.filename()) || onDisk(folder / companion.filename()); ++suffix) {
    folder = backup / "transcripts" / (config + "-" + std::to_string(suffix)) / projectName;
  }
  return folder;
}

// A sentence's clause: the message without the full stop some errors end with.
std::string clause(std::string message) {
  while (!message.empty() && message.back() == '.') message.pop_back();
  return message;
}

std::string standardPath(const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(fs::absolute(path, error), error);
  return (error ? path.lexically_normal() : resolved).string();
}

std::string wholeMilliseconds(Date time) {
  auto value = toInt64(std::floor(time.seconds * 1000));
  return std::to_string(value.value_or(0));
}

}  // namespace chat_delete_detail

using namespace chat_delete_detail;

std::string tombstoneName(const std::string& sessionId) {
  return "deleted_" + sessionId.substr(std::min<std::size_t>(6, sessionId.size()));
}

std::string restoreNote(const DeleteManifest& manifest) {
  std::string text = "Nimbrel deleted the Claude chat \u201C" + manifest.title + "\u201D (" +
                     manifest.sessionId +
                     ") from the iPhone.\nEverything it removed is in this folder. To put it "
                     "back, quit that Claude window, then move each file back:\n";
  bool first = true;
  for (const auto& [former, backup] : manifest.moved) {  // std::map: ascending former path
    if (!first) text += "\n";
    first = false;
    text += "  " + backup + "\n    -> " + former;
  }
  text += "\nand delete the tombstone " + manifest.folder + "/" +
          tombstoneName(manifest.sessionId) + ".\n";
  return text;
}

Expected<fs::path> deleteChat(const std::string& sessionId, const fs::path& folder,
                              const std::vector<fs::path>& transcripts, const fs::path& backups,
                              Date now, const MoveFileOps& ops) {
  auto loaded = load(sessionId, folder);
  if (!loaded) return loaded.error();
  auto index = SessionMover::loadIndex(folder, "this folder");
  if (index.error) return Error{index.error->description};
  std::vector<std::string> archived = SessionMover::archivedIds(index.object);
  const bool listed = std::find(archived.begin(), archived.end(), sessionId) != archived.end();

  std::string failure;
  auto made = SessionMover::makeBackupFolder(backups, SessionMover::stamp(now) + "-" + sessionId,
                                             ops, failure);
  if (!made) return Error{failure};
  const fs::path backup = *made;
  const fs::path tombstone = folder / tombstoneName(sessionId);
  Changes changes;

  auto run = [&]() -> Status {
    if (auto moved = moveInto(recordURL(sessionId, folder), backup / "record.json", changes, ops);
        !moved) {
      return moved;
    }
    std::set<std::string> handled;
    for (const auto& transcript : transcripts) {
      if (!onDisk(transcript) || !handled.insert(standardPath(transcript)).second) continue;
      const fs::path companion = transcript.parent_path() / transcript.stem();
      const fs::path into = transcriptFolder(backup, transcript, companion);
      if (auto moved = moveInto(transcript, into / transcript.filename(), changes, ops); !moved) {
        return moved;
      }
      if (isPlainFolder(companion)) {
        if (auto moved = moveInto(companion, into / companion.filename(), changes, ops); !moved) {
          return moved;
        }
      }
    }
    if (listed) {
      const fs::path live = folder / kArchivedIndexName;
      auto bytes = readWholeFile(live);
      if (!bytes) return bytes.error();
      if (auto copied = ops.write(backup / kArchivedIndexName, *bytes, 0600); !copied)
        return copied;
      std::erase(archived, sessionId);
      if (auto written = SessionMover::writeArchived(archived, folder, index.object, ops);
          !written) {
        return written;
      }
      changes.undo.push_back(
          [&ops, live, saved = *bytes] { return replaceFile(live, saved, ops); });
    }
    // A tombstone already there (an older delete's) is kept to be put back.
    std::optional<std::string> olderTombstone;
    if (onDisk(tombstone)) {
      auto older = readWholeFile(tombstone);
      if (!older) return older.error();
      olderTombstone = std::move(*older);
    }
    if (auto written = replaceFile(tombstone, wholeMilliseconds(now), ops); !written) {
      return written;
    }
    changes.undo.push_back([&ops, tombstone, olderTombstone]() -> Status {
      if (olderTombstone) return replaceFile(tombstone, *olderTombstone, ops);
      return ops.remove(tombstone);
    });
    DeleteManifest manifest;
    manifest.sessionId = sessionId;
    manifest.folder = folder.string();
    const auto& record = loaded->node();
    if (auto title = record.find("title"); title != record.end() && title->is_string()) {
      manifest.title = title->get<std::string>();
    }
    manifest.at = now;
    auto flag = record.find("isArchived");
    manifest.wasArchived =
        listed || (flag != record.end() && flag->is_boolean() && flag->get<bool>());
    for (const auto& [former, saved] : changes.moved) {
      manifest.moved.emplace(former.string(), saved.string());  // the first entry stands
    }
    auto encoded = json::encode(manifest, json::Style::enginePretty());
    if (!encoded) return encoded.error();
    if (auto wrote = ops.write(backup / "delete.json", *encoded, 0600); !wrote) return wrote;
    return ops.write(backup / "README.txt", restoreNote(manifest), 0600);
  };

  auto done = run();
  if (done) return backup;
  std::vector<std::string> undoFailures;
  for (auto step = changes.undo.rbegin(); step != changes.undo.rend(); ++step) {
    if (auto undone = (*step)(); !undone) undoFailures.push_back(undone.error().message);
  }
  const std::string& message = done.error().message;
  if (!undoFailures.empty()) {
    std::string joined;
    for (const auto& text : undoFailures) joined += (joined.empty() ? "" : "; ") + text;
    return Error{clause(message) + ", and putting it back was incomplete (" + joined +
                 "). What was moved is in " + backup.string()};
  }
  std::error_code ignored;
  fs::remove_all(backup, ignored);
  return Error{message};
}

Expected<std::string> restore(const fs::path& backup, const MoveFileOps& ops) {
  const Error noManifest{"no delete.json in " + backup.string()};
  auto bytes = readWholeFile(backup / "delete.json");
  if (!bytes) return noManifest;
  auto manifest = json::decode<DeleteManifest>(*bytes);
  if (!manifest) return noManifest;
  // The id names the tombstone: only a well-formed one becomes part of a path.
  if (!SessionMover::isChatId(manifest->sessionId)) return Error{"invalid chat id"};
  for (const auto& [former, saved] : manifest->moved) {
    if (onDisk(saved) && onDisk(former)) return Error{former + " exists again"};
  }
  for (const auto& [former, saved] : manifest->moved) {
    if (!onDisk(saved)) continue;
    const fs::path target(former);
    if (auto made = ops.makeFolders(target.parent_path()); !made) return made.error();
    if (auto moved = ops.moveNew(saved, target); !moved) return moved.error();
  }
  const fs::path folder(manifest->folder);
  (void)ops.remove(folder / tombstoneName(manifest->sessionId));
  if (manifest->wasArchived) {
    auto index = SessionMover::loadIndex(folder, "this folder");
    if (index.error) return Error{index.error->description};
    auto ids = SessionMover::archivedIds(index.object);
    if (std::find(ids.begin(), ids.end(), manifest->sessionId) == ids.end()) {
      ids.push_back(manifest->sessionId);
    }
    if (auto written = SessionMover::writeArchived(ids, folder, index.object, ops); !written) {
      return written.error();
    }
  }
  return manifest->sessionId;
}

}  // namespace nimbrel::ChatEditor
