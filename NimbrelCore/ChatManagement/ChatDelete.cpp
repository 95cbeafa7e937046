// Deleting a desktop chat into a dated backup folder, and putting it back from one.

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <tuple>

#include "NimbrelCore/ChatManagement/ChatEditor.hpp"
#include "NimbrelCore/ChatManagement/ChatLocations.hpp"
#include "NimbrelCore/ChatManagement/MovePlan.hpp"
#include "NimbrelCore/ChatManagement/PlanPlaces.hpp"
#include "NimbrelCore/ChatManagement/SessionMover.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "NimbrelProtocol/Numeric.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/OutsideFile.hpp"

namespace nimbrel::ChatEditor {

NIMBREL_JSON_DEFINE(DeleteManifest)

namespace fs = std::filesystem;

namespace chat_delete_detail {

// One name for two files: the live list in the chat folder and the copy of it kept in the backup.
constexpr const char* kArchivedIndexName = "archived-sessions.idx";

// Asks about the name itself, not what a link leads to, so a dangling link still counts as
// present. A lookup that fails counts as absent.
bool onDisk(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// A link to a folder gives false, so deleteChat leaves a companion that is only a link where it
// is.
bool isPlainFolder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(fs::symlink_status(path, error));
}

// The transcript's place inside the backup: "transcripts/<config>/<project>/". Two
// configuration folders of one name (~/.claude and ~/work/.claude) would meet there, so a
// later transcript whose file or companion folder finds its place taken goes under
// "<config>-2", "<config>-3"... instead: every item keeps a backup path of its own.
fs::path transcriptFolder(const fs::path& backup, const fs::path& transcript,
                          const fs::path& companion, const std::set<fs::path>& taken) {
  // Reads the names off the path: "/h/.claude/projects/p/abc.jsonl" has the project "p" and, two
  // folders above it, the configuration ".claude".
  const fs::path project = transcript.parent_path();
  const std::string config = project.parent_path().parent_path().filename().string();
  const std::string projectName = project.filename().string();
  fs::path folder = backup / "transcripts" / config / projectName;
  // `taken` holds the places planned so far, and the caller adds to it after each item. If
  // ".claude/p/abc.jsonl" is taken, the next try is ".claude-2/p". The companion's place is tested
  // even when no companion exists.
  for (int suffix = 2; taken.count(folder / transcript.filename()) > 0 ||
                       taken.count(folder / companion.filename()) > 0;
       ++suffix) {
    folder = backup / "transcripts" / (config + "-" + std::to_string(suffix)) / projectName;
  }
  return folder;
}

// A sentence's clause: the message without the full stop some errors end with.
std::string clause(std::string message) {
  while (!message.empty() && message.back() == '.') message.pop_back();
  return message;
}

// Gives two spellings of one file, such as one through a link, the same text, so deleteChat can
// spot a repeated transcript. When resolving fails, the path is only tidied as text.
std::string standardPath(const fs::path& path) {
  std::error_code error;
  fs::path resolved = fs::weakly_canonical(fs::absolute(path, error), error);
  return (error ? path.lexically_normal() : resolved).string();
}

// Rounds down, so 12.3456 seconds become "12345". A time that has no 64-bit value is written as
// "0".
std::string wholeMilliseconds(Date time) {
  auto value = toInt64(std::floor(time.seconds * 1000));
  return std::to_string(value.value_or(0));
}

}  // namespace chat_delete_detail

using namespace chat_delete_detail;

// Drops the first six characters whatever they are: "local_abc" gives "deleted_abc". The minimum
// keeps substr from throwing on an id shorter than six, which leaves just "deleted_".
std::string tombstoneName(const std::string& sessionId) {
  return "deleted_" + sessionId.substr(std::min<std::size_t>(6, sessionId.size()));
}

// Tells how to do by hand what restore does. Each pair shows the saved path first and the former
// one second, the reverse of the map's key and value.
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

// Works in phases: check the input, make the backup folder, write out all steps, save copies and
// the plan, then perform the steps in order. A refusal in the first phase leaves the disk
// untouched; later failures clean up through discard or roll back first.
Expected<fs::path> deleteChat(const std::string& sessionId, const fs::path& folder,
                              const std::vector<fs::path>& transcripts, const fs::path& backups,
                              Date now, const MoveFileOps& ops, const std::string& planId) {
  auto loaded = load(sessionId, folder);
  if (!loaded) return loaded.error();
  const auto& record = loaded->node();
  // Loaded even for a chat that isn't archived, so a list that cannot be read refuses the delete
  // while nothing has changed.
  auto index = SessionMover::loadIndex(folder, "this folder");
  if (index.error) return Error{index.error->description};
  std::vector<std::string> archived = SessionMover::archivedIds(index.object);
  const bool listed = std::find(archived.begin(), archived.end(), sessionId) != archived.end();
  // Only the chat's own transcripts go: a path naming any other file moves nothing at all.
  const auto ids = plan_places::transcriptIds(record);
  for (const auto& transcript : transcripts) {
    if (!plan_places::isOwnTranscript(transcript, ids)) {
      return Error{"the delete names a file that isn't one of the chat's transcripts: " +
                   transcript.string()};
    }
  }

  // Once the backup folder exists, an early return has to call discard, or an empty backup stays
  // behind.
  std::string failure;
  auto made = SessionMover::makeBackupFolder(backups, SessionMover::stamp(now) + "-" + sessionId,
                                             ops, failure);
  if (!made) return Error{failure};
  const fs::path backup = *made;
  const fs::path live = folder / kArchivedIndexName;
  const fs::path tombstone = folder / tombstoneName(sessionId);
  // Noted before the steps run, because one of them writes this very file.
  const bool olderTombstone = onDisk(tombstone);
  auto discard = [&] {
    (void)ops.remove(backup / MovePlan::fileName);  // first: a folder without it is no plan
    std::error_code ignored;
    fs::remove_all(backup, ignored);
  };

  // Every change is decided before the first is made, and written down as the delete's plan.
  MovePlan plan{planId, sessionId, MovePlan::State::running, std::nullopt, {}};
  // In a move step `path` is the destination and `from` the present place. The fixed name
  // record.json matters: ChatEditStore::settleInterrupted looks for the record under it when the
  // chat folder no longer has one.
  plan.steps.push_back({MoveStep::Kind::moveFolder,
                        (backup / "record.json").string(),
                        recordURL(sessionId, folder).string(),
                        {}});
  // `taken` collects destinations and `handled` resolved sources: the first keeps two items apart,
  // the second keeps one item from being moved twice.
  std::set<fs::path> taken;
  std::set<std::string> handled;
  for (const auto& transcript : transcripts) {
    // A transcript that has gone is skipped, not an error, so the chat can still be deleted.
    if (!onDisk(transcript) || !handled.insert(standardPath(transcript)).second) continue;
    // The companion is the folder beside the transcript without the extension: "abc.jsonl" goes
    // with "abc".
    const fs::path companion = transcript.parent_path() / transcript.stem();
    const fs::path into = transcriptFolder(backup, transcript, companion, taken);
    for (const fs::path* item : {&transcript, &companion}) {
      if (item == &companion && !isPlainFolder(companion)) continue;
      taken.insert(into / item->filename());
      plan.steps.push_back(
          {MoveStep::Kind::moveFolder, (into / item->filename()).string(), item->string(), {}});
    }
  }
  DeleteManifest manifest;
  manifest.sessionId = sessionId;
  manifest.folder = folder.string();
  if (auto title = record.find("title"); title != record.end() && title->is_string()) {
    manifest.title = title->get<std::string>();
  }
  manifest.at = now;
  // Either sign is enough, the folder's list or the record's own flag. restore reads the result to
  // decide whether the id goes back on the list.
  auto flag = record.find("isArchived");
  manifest.wasArchived =
      listed || (flag != record.end() && flag->is_boolean() && flag->get<bool>());
  // Must run while the plan holds nothing but moves: the steps added further down have no `from`,
  // and reading it there would be undefined.
  for (const auto& step : plan.steps) {
    manifest.moved.emplace(*step.from, step.path);  // the first entry stands
  }
  // Encoded ahead of the first change, so a failure here costs no more than the empty backup
  // folder.
  auto encoded = json::encode(manifest, json::Style::enginePretty());
  if (!encoded) {
    discard();
    return encoded.error();
  }
  const fs::path savedIndex = backup / kArchivedIndexName;
  const fs::path savedTombstone = backup / plan_places::kEarlierTombstone;
  // The last value of the step names the copy a rollback puts back. An unlisted chat gets no such
  // step, and its folder's list is not rewritten.
  if (listed) {
    plan.steps.push_back({MoveStep::Kind::writeIndex, live.string(), {}, savedIndex.string()});
  }
  // A tombstone already there (an older delete's) is kept to be put back.
  plan.steps.push_back({MoveStep::Kind::writeIndex,
                        tombstone.string(),
                        {},
                        olderTombstone ? std::optional(savedTombstone.string()) : std::nullopt});
  // These two come last, so a delete.json in the backup means that the moves before it were made.
  // restore relies on that file.
  plan.steps.push_back({MoveStep::Kind::writeRecord, (backup / "README.txt").string(), {}, {}});
  plan.steps.push_back({MoveStep::Kind::writeRecord, (backup / "delete.json").string(), {}, {}});

  // What a rollback puts back is in the backup before the plan names it.
  auto prepare = [&]() -> Status {
    for (const auto& [needed, from, to] :
         {std::tuple{listed, &live, &savedIndex},
          std::tuple{olderTombstone, &tombstone, &savedTombstone}}) {
      if (!needed) continue;
      auto bytes = readWholeFile(*from);
      if (!bytes) return bytes.error();
      if (auto copied = ops.write(*to, *bytes, 0600); !copied) return copied;
    }
    return move_plan::save(plan, backup, ops);
  };
  if (auto prepared = prepare(); !prepared) {
    discard();
    return prepared.error();
  }

  // Carries out one step from what the plan says, so the saved plan and the work done cannot drift
  // apart. The kind alone is not enough: two kinds cover two files each, told apart by path.
  auto perform = [&](const MoveStep& step) -> Status {
    const fs::path path(step.path);
    switch (step.kind) {
      case MoveStep::Kind::moveFolder:
        if (auto parent = ops.makeFolders(path.parent_path()); !parent) return parent;
        return ops.moveNew(*step.from, path);
      case MoveStep::Kind::writeIndex:
        if (path == live) {
          std::erase(archived, sessionId);
          return SessionMover::writeArchived(archived, folder, index.object, ops);
        }
        // The tombstone holds nothing but the time of the delete, in milliseconds.
        return replaceFile(tombstone, wholeMilliseconds(now), ops);
      case MoveStep::Kind::writeRecord:
        if (path.filename() == "README.txt") {
          return ops.write(path, restoreNote(manifest), 0600);
        }
        return replaceFile(path, *encoded, ops);
      // The plan built above has no step of this kind.
      case MoveStep::Kind::removeRecord:
        break;
    }
    return {};
  };
  // `done` is the index of the step being tried and so the number already made. If step 2 fails,
  // steps 0 and 1 are rolled back; if step 0 fails, the range is empty.
  for (std::size_t done = 0; done < plan.steps.size(); ++done) {
    auto result = perform(plan.steps[done]);
    if (result) continue;
    // Only the steps that were made are taken back.
    const std::string failures = move_plan::rollBack(
        {plan.steps.begin(), plan.steps.begin() + static_cast<std::ptrdiff_t>(done)}, ops);
    const std::string& message = result.error().message;
    if (!failures.empty()) {
      // The backup stays, since it may hold the only copy of what could not be put back.
      return Error{clause(message) + ", and putting it back was incomplete (" + failures +
                   "). What was moved is in " + backup.string()};
    }
    // Everything is back in its place, so the backup holds just spare copies and can go.
    discard();
    return Error{message};
  }
  plan.state = MovePlan::State::finished;
  (void)move_plan::save(plan, backup, ops);  // unmarked, the next run sees it complete
  return backup;
}

// Can be run again after a failure: what is already back in its place is skipped, and the
// remaining items are moved.
Expected<std::string> restore(const fs::path& backup, const MoveFileOps& ops) {
  const Error noManifest{"no delete.json in " + backup.string()};
  auto bytes = readWholeFile(backup / "delete.json");
  if (!bytes) return noManifest;
  auto manifest = json::decode<DeleteManifest>(*bytes);
  if (!manifest) return noManifest;
  // The id names the tombstone: only a well-formed one becomes part of a path.
  if (!SessionMover::isChatId(manifest->sessionId)) return Error{"invalid chat id"};
  // All conflicts are looked for before the first move. Only an item present in both places is
  // one; an item found just at its former path was put back earlier and passes.
  for (const auto& [former, saved] : manifest->moved) {
    if (onDisk(saved) && onDisk(former)) return Error{former + " exists again"};
  }
  for (const auto& [former, saved] : manifest->moved) {
    if (!onDisk(saved)) continue;
    const fs::path target(former);
    if (auto made = ops.makeFolders(target.parent_path()); !made) return made.error();
    if (auto moved = ops.moveNew(saved, target); !moved) return moved.error();
  }
  // The tombstone goes after all the moves, so a restore that stops midway leaves it standing.
  // Failing to remove it does not fail the restore.
  const fs::path folder(manifest->folder);
  (void)ops.remove(folder / tombstoneName(manifest->sessionId));
  // The record brings its own "isArchived" back with it; the folder's list has to be mended here.
  // The id is added only when missing, so a repeated restore doesn't list it twice.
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
