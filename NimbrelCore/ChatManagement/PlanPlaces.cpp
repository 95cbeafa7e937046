/*
 * Judges one step of a stored move or delete plan at a time: nothing comes back when the step
 * fits, otherwise the text of the path that does not. strayInMove and strayInDelete start from
 * "does not fit", and a step passes only when its source, target and saved copy match a shape
 * allowed for its kind. The allowed places are rebuilt from the caller's struct, and the helpers
 * above them compare path text without looking at the disk. The shapes for a move mirror the steps
 * SessionMover::execute puts in its plan, so a change to those steps needs the same change here.
 */
#include "NimbrelCore/ChatManagement/PlanPlaces.hpp"

#include <algorithm>

#include "NimbrelCore/Base/SessionIds.hpp"
#include "NimbrelCore/ChatManagement/ChatEditor.hpp"
#include "NimbrelCore/ChatManagement/SessionMover.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"

namespace nimbrel::plan_places {

namespace fs = std::filesystem;

namespace plan_places_detail {

constexpr const char* kIndex = "archived-sessions.idx";

// Absolute, with no empty, "." or ".." component.
bool plainPath(const fs::path& path) {
  // "/" alone is refused here, because it has no components and all_of is true for an empty range.
  if (!path.is_absolute() || !path.has_relative_path()) return false;
  const fs::path parts = path.relative_path();
  // A final "/" gives an empty last component, so "/a/b/" is not plain although "/a/b" is.
  return std::all_of(parts.begin(), parts.end(), [](const fs::path& part) {
    return SessionMover::isPlainComponent(part.string());
  });
}

// A plain path whose folder is `folder` (written with or without a final "/").
bool directlyIn(const fs::path& path, const fs::path& folder) {
  // parent_path() of "/a/b/c" is "/a/b", which does not equal "/a/b/", so a final "/" is taken off
  // the folder before comparing.
  const fs::path expected = folder.has_filename() ? folder : folder.parent_path();
  return plainPath(path) && path.parent_path() == expected;
}

bool oneOf(const std::string& name, const std::vector<std::string>& ids) {
  return std::find(ids.begin(), ids.end(), name) != ids.end();
}

// "<folder>/projects/<project>/<name>".
bool inAProject(const fs::path& path) {
  // For "/x/projects/p/n" the parent is "/x/projects/p" and the folder above that ends in
  // "projects", so it matches; "/x/projects/n" does not.
  return plainPath(path) && path.parent_path().has_relative_path() &&
         path.parent_path().parent_path().filename() == "projects";
}

// A companion folder: "<folder>/projects/<project>/<id>".
bool isOwnCompanion(const fs::path& path, const std::vector<std::string>& ids) {
  // The whole last component must equal an id, while isOwnTranscript compares the name without its
  // extension.
  return inAProject(path) && oneOf(path.filename().string(), ids);
}

// "<backup>/transcripts/<configuration folder>/<project>/<name>".
bool inBackupTranscripts(const fs::path& path, const fs::path& backup) {
  // Two levels are taken off first: "/b/transcripts/c/p/n" becomes "/b/transcripts/c", which must
  // lie directly in the backup's "transcripts".
  return plainPath(path) && directlyIn(path.parent_path().parent_path(), backup / "transcripts");
}

// An absent path never matches, so a step whose saved copy is optional has to allow its absence
// separately.
bool is(const std::optional<std::string>& path, const fs::path& expected) {
  return path && fs::path(*path) == expected;
}

}  // namespace plan_places_detail

using namespace plan_places_detail;

std::optional<std::string> strayInMove(const MoveStep& step, const MovePlaces& places) {
  const fs::path path(step.path);
  const fs::path record = places.sessionId + ".json";
  bool fits = false;
  switch (step.kind) {
    case MoveStep::Kind::moveFolder: {
      // Also guards the dereference of `from` below.
      if (!step.from || step.saved) break;
      const fs::path from(*step.from);
      // A workspace changes its parent folder but keeps its own name.
      const bool workspace = directlyIn(from, places.sourceScratch) &&
                             directlyIn(path, places.destinationScratch) &&
                             from.filename() == path.filename();
      // No name comparison here: a transcript folder is named after the working folder's path, so
      // its name changes when the workspace moves.
      const bool transcripts = directlyIn(from, places.projects) &&
                               (directlyIn(path, places.projects) ||
                                directlyIn(path, places.backup / "stale-transcripts"));
      fits = workspace || transcripts;
      break;
    }
    case MoveStep::Kind::writeRecord:
      // A move refuses to start when the destination already has the record, so there is no
      // earlier file a saved copy could hold.
      fits = !step.from && !step.saved && path == places.destinationFolder / record;
      break;
    case MoveStep::Kind::writeIndex: {
      if (step.from) break;
      // The list may not have existed before the move, hence the optional copy. When there is one,
      // it must be this side's copy; the destination's is not accepted for the source.
      const bool source =
          path == places.sourceFolder / kIndex &&
          (!step.saved || is(step.saved, places.backup / "source-archived-sessions.idx"));
      const bool destination =
          path == places.destinationFolder / kIndex &&
          (!step.saved || is(step.saved, places.backup / "dest-archived-sessions.idx"));
      fits = source || destination;
      break;
    }
    case MoveStep::Kind::removeRecord:
      fits = !step.from && path == places.sourceFolder / record &&
             (!step.saved || is(step.saved, places.backup / "record.json"));
      break;
  }
  if (fits) return std::nullopt;
  // Both ends are named only for a folder move; a misplaced `from` on another kind of step is not
  // shown.
  return step.from && step.kind == MoveStep::Kind::moveFolder ? *step.from + " -> " + step.path
                                                              : step.path;
}

std::optional<std::string> strayInDelete(const MoveStep& step, const DeletePlaces& places) {
  const fs::path path(step.path);
  bool fits = false;
  switch (step.kind) {
    case MoveStep::Kind::moveFolder: {
      if (!step.from || step.saved) break;
      const fs::path from(*step.from);
      // The record takes a fixed name in the backup, so the names of the two ends are not
      // compared.
      const bool record = from == ChatEditor::recordURL(places.sessionId, places.folder) &&
                          path == places.backup / "record.json";
      const bool transcript = (isOwnTranscript(from, places.transcriptIds) ||
                               isOwnCompanion(from, places.transcriptIds)) &&
                              inBackupTranscripts(path, places.backup) &&
                              from.filename() == path.filename();
      fits = record || transcript;
      break;
    }
    case MoveStep::Kind::writeIndex: {
      if (step.from) break;
      // Unlike the tombstone below, the list must come with its saved copy: a step without one
      // does not fit.
      const bool index = path == places.folder / kIndex && is(step.saved, places.backup / kIndex);
      const bool tombstone = path == places.folder / ChatEditor::tombstoneName(places.sessionId) &&
                             (!step.saved || is(step.saved, places.backup / kEarlierTombstone));
      fits = index || tombstone;
      break;
    }
    case MoveStep::Kind::writeRecord:
      fits = !step.from && !step.saved &&
             (path == places.backup / "delete.json" || path == places.backup / "README.txt");
      break;
    // Never fits: in a delete the record leaves its folder through a moveFolder step into the
    // backup.
    case MoveStep::Kind::removeRecord:
      break;
  }
  if (fits) return std::nullopt;
  return step.from && step.kind == MoveStep::Kind::moveFolder ? *step.from + " -> " + step.path
                                                              : step.path;
}

// The current id comes first, then the prior ones in their stored order, each once. Values of
// another type or shape are skipped without failing the rest.
std::vector<std::string> transcriptIds(const json::Node& record) {
  std::vector<std::string> ids;
  auto take = [&](const json::Node& value) {
    if (!value.is_string()) return;
    const std::string& id = value.get_ref<const std::string&>();
    if (isSessionIdText(id) && !oneOf(id, ids)) ids.push_back(id);
  };
  if (!record.is_object()) return ids;
  if (auto current = record.find("cliSessionId"); current != record.end()) take(*current);
  if (auto prior = record.find("priorCliSessionIds"); prior != record.end() && prior->is_array()) {
    for (const auto& id : *prior) take(id);
  }
  return ids;
}

bool isOwnTranscript(const fs::path& path, const std::vector<std::string>& ids) {
  // Only the last extension is taken off, so "<id>.x.jsonl" is compared as "<id>.x" and does not
  // match.
  if (!inAProject(path) || path.extension() != ".jsonl") return false;
  return oneOf(path.stem().string(), ids);
}

}  // namespace nimbrel::plan_places
