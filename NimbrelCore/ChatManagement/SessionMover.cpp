/*
 * Moves a chat record between two locations in stages: check, back up, plan, then act. execute
 * refuses bad ids, missing records and taken names first, then saves copies of the record and of
 * the archived lists that exist. planScratch adds the folder moves when the chat works in a
 * scratch workspace, and the record and list steps follow them in one MovePlan. The plan is saved
 * before its first step runs, and the steps run in plan order with the removal of the source
 * record last. When a step fails, the ones before it are rolled back, and the error names the
 * backup.
 */
#include "NimbrelCore/ChatManagement/SessionMover.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include "NimbrelCore/ChatManagement/MovePlan.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "Platform/OutsideFile.hpp"
#include "Platform/SecureRandom.hpp"
#include "Platform/Unicode.hpp"

namespace nimbrel::SessionMover {

namespace fs = std::filesystem;

namespace session_mover_detail {

constexpr std::uint64_t kMoveFileLimit = 64 * 1024 * 1024;
constexpr const char* kIndex = "archived-sessions.idx";

// The link itself is looked at, not its target, so a dangling link still counts as a taken name.
bool present(const fs::path& path) {
  std::error_code error;
  return fs::exists(fs::symlink_status(path, error));
}

// Works for a path whose last parts do not exist yet: the existing part has its links resolved and
// the rest is only normalized. On an error the text alone is normalized.
fs::path resolved(const fs::path& path) {
  std::error_code error;
  fs::path result = fs::weakly_canonical(path, error);
  return error ? path.lexically_normal() : result;
}

// The pointer leads into `profiles`, so it holds only while that vector is unchanged; null when no
// profile has the id.
const Profile* findProfile(const std::vector<Profile>& profiles, const std::string& id) {
  for (const auto& profile : profiles) {
    if (profile.id == id) return &profile;
  }
  return nullptr;
}

Status copyFile(const fs::path& from, const fs::path& to, const MoveFileOps& ops) {
  auto bytes = readOutsideFile(from, kMoveFileLimit);
  if (!bytes) return Error{"could not read " + from.string()};
  return ops.write(to, *bytes, 0600);
}

// The cause's conflict flag is kept either way. Empty `failures` means the rollback was complete,
// and the cause's own text then stands unchanged.
MoveError rolledBack(const MoveError& cause, const std::string& failures, const fs::path& backup) {
  MoveError error{cause.description, cause.conflict, backup.string()};
  if (!failures.empty()) {
    error.description = "move failed (" + cause.description +
                        ") and rollback was incomplete: " + failures + " \u2014 backup at " +
                        backup.string();
  }
  return error;
}

// An error that is no conflict and names no backup; for a failed step, rolledBack adds the backup
// afterwards.
MoveError plain(std::string text) {
  return MoveError{std::move(text), false, {}};
}

}  // namespace session_mover_detail

using namespace session_mover_detail;

// A NUL is refused as well, because system calls that take C strings would end the name there.
bool isPlainComponent(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool isChatId(std::string_view id) {
  constexpr std::string_view prefix = "local_";
  // "local_" with nothing after it is refused too. The id becomes part of file names, which is why
  // neither "/" nor "." may follow the prefix.
  if (id.size() <= prefix.size() || id.substr(0, prefix.size()) != prefix) return false;
  return std::all_of(id.begin() + prefix.size(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::optional<fs::path> makeBackupFolder(const fs::path& backups, const std::string& name,
                                         const MoveFileOps& ops, std::string& failure) {
  if (auto made = ops.makeFolders(backups); !made) {
    failure = made.error().message;
    return std::nullopt;
  }
  fs::path folder = backups / name;
  // A second move of the same chat with the same stamp gets a folder of its own, so it cannot
  // write over the first one's saved copies.
  for (int suffix = 2; present(folder); ++suffix) {
    folder = backups / (name + "-" + std::to_string(suffix));
  }
  if (auto made = ops.makeFolders(folder); !made) {
    failure = made.error().message;
    return std::nullopt;
  }
  return folder;
}

std::string projectKey(std::string_view path) {
  std::string key;
  std::string rest(path);
  while (!rest.empty()) {
    std::string character = unicode::prefixCharacters(rest, 1);
    // Falls back to a single byte, so that each round shortens `rest` and the loop ends.
    if (character.empty()) character = rest.substr(0, 1);
    const char c = character[0];
    // A character of several bytes gives one "-", not one per byte, even when its first byte is an
    // ASCII letter: "/tmp/é1" becomes "-tmp--1".
    const bool alnum = character.size() == 1 &&
                       ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
    key += alnum ? character : std::string("-");
    rest.erase(0, character.size());
  }
  return key;
}

Date latestWrite(const fs::path& folder) {
  Date latest = Date::distantPast();
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return latest;
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    const std::string name = it->path().filename().string();
    // The length test comes first because size() - 6 would wrap around for a shorter name.
    if (name.size() < 6 || name.substr(name.size() - 6) != ".jsonl") continue;
    struct stat info {};
    // A file that cannot be examined, such as one that has just gone, is skipped and does not end
    // the search.
    if (::stat(it->path().c_str(), &info) != 0) continue;
    double seconds = static_cast<double>(info.st_mtim.tv_sec) + info.st_mtim.tv_nsec / 1e9;
    if (seconds > latest.seconds) latest = Date{seconds};
  }
  return latest;
}

std::optional<MoveError> writeExclusive(std::string_view bytes, const fs::path& target,
                                        const MoveFileOps& ops) {
  const std::string name = target.filename().string();
  // The temporary file sits beside the target because a hard link cannot cross file systems; the
  // random part keeps two writers apart.
  const fs::path temporary = target.parent_path() / ("." + name + ".tmp-" + randomUuidOrAbort());
  if (auto wrote = ops.write(temporary, bytes, 0600); !wrote) {
    (void)ops.remove(temporary);
    return plain(wrote.error().message);
  }
  // Linking fails when the target name is taken, where a rename would replace the file. The target
  // also appears with its full content at once.
  if (auto linked = ops.link(temporary, target); !linked) {
    (void)ops.remove(temporary);
    // A message starting with "exists:" marks a taken name, which is reported as a conflict and
    // not as a write failure.
    if (linked.error().message.rfind("exists:", 0) == 0) {
      return MoveError{"already exists: " + name, true, {}};
    }
    return plain("could not write " + name + ": " + linked.error().message);
  }
  // If the temporary name cannot be removed, the target is withdrawn as well, so that a reported
  // error does not leave a new record behind. Both removals are attempts whose results are
  // ignored.
  if (auto removed = ops.remove(temporary); !removed) {
    (void)ops.remove(target);
    (void)ops.remove(temporary);
    return plain(removed.error().message);
  }
  return std::nullopt;
}

ScratchPlan planScratch(const std::string& cwd, const ChatLocation& from, const Profile& src,
                        const Profile& dst, const ChatLocation& to, const MoverRoots& roots,
                        const fs::path& backup) {
  std::error_code error;
  const fs::path folder = fs::canonical(fs::path(cwd), error);
  // A working folder that is gone or is no folder gives an empty plan, not an error; execute then
  // moves the record alone and leaves its "cwd" as it was.
  if (error || !fs::is_directory(folder, error)) return {};
  const fs::path srcData = resolved(src.dataDir.filePath());
  const fs::path dstData = resolved(dst.dataDir.filePath());
  // Both sides have their links resolved, so a data folder reached through a link still matches.
  // The workspace must be a direct child: a chat working in a subfolder of one gets an empty plan.
  if (folder.parent_path() != srcData / "scratch-workspaces" / from.accountUuid / from.orgUuid) {
    return {};
  }
  const std::string name = folder.filename().string();
  const fs::path newFolder = dstData / "scratch-workspaces" / to.accountUuid / to.orgUuid / name;
  if (present(newFolder)) {
    return {{}, {}, MoveError{"folder " + name + " already in " + to.label, true, {}}};
  }
  const fs::path newTranscripts = roots.projects / projectKey(newFolder.string());
  std::vector<fs::path> candidates;
  // The transcripts may be filed under the path as the record writes it or under the real path.
  // The two differ when "cwd" goes through a link; when they give the same key, the folder is
  // listed once.
  for (const auto& key : {projectKey(cwd), projectKey(folder.string())}) {
    fs::path candidate = roots.projects / key;
    if (std::find(candidates.begin(), candidates.end(), candidate) == candidates.end() &&
        present(candidate)) {
      candidates.push_back(candidate);
    }
  }
  // A taken transcript name matters only when there is a folder to move there.
  if (!candidates.empty() && present(newTranscripts)) {
    return {{}, {}, MoveError{"transcript folder for " + name + " already exists", true, {}}};
  }
  ScratchPlan plan;
  plan.newCwd = newFolder.string();
  plan.steps.push_back({MoveStep::Kind::moveFolder, newFolder.string(), folder.string(), {}});
  const fs::path* chosen = nullptr;
  Date chosenTime;
  for (const auto& candidate : candidates) {
    Date time = latestWrite(candidate);
    // The first candidate is chosen even if it holds no transcripts, and on equal times the
    // earlier one stays, which is the folder named after "cwd" as written.
    if (chosen == nullptr || time.seconds > chosenTime.seconds) {
      chosen = &candidate;
      chosenTime = time;
    }
  }
  for (const auto& candidate : candidates) {
    // Only one folder can take the new name. With latest writes at 100 and 200, the second becomes
    // the new transcript folder and the first goes to the backup's "stale-transcripts". Comparing
    // addresses works because `candidates` no longer changes.
    const fs::path target =
        &candidate == chosen ? newTranscripts : backup / "stale-transcripts" / candidate.filename();
    plan.steps.push_back({MoveStep::Kind::moveFolder, target.string(), candidate.string(), {}});
  }
  return plan;
}

MoveResult execute(const std::string& sessionId, const ChatLocation& from, const ChatLocation& to,
                   const std::vector<Profile>& profiles, const MoverRoots& roots, Date now,
                   const MoveFileOps& ops, const std::string& moveId) {
  if (!isChatId(sessionId)) return plain("invalid chat id");
  // These four become folder names below the data folders, so they are checked before any path is
  // built from them.
  for (const auto* component : {&from.accountUuid, &from.orgUuid, &to.accountUuid, &to.orgUuid}) {
    if (!isPlainComponent(*component)) return plain("invalid location \"" + *component + "\"");
  }
  const Profile* src = findProfile(profiles, from.profileId);
  const Profile* dst = findProfile(profiles, to.profileId);
  if (src == nullptr || dst == nullptr) return plain("window not found");

  const fs::path srcFolder = locationFolder(*src, from);
  const fs::path dstFolder = locationFolder(*dst, to);
  const fs::path srcFile = srcFolder / (sessionId + ".json");
  const fs::path dstFile = dstFolder / (sessionId + ".json");
  if (!present(srcFile)) return plain("chat not found in " + from.label);
  // An early answer that spares the backup; writeExclusive still guards against a record that
  // appears after this check.
  if (present(dstFile)) return MoveError{"already in " + to.label, true, {}};

  auto srcBytes = readOutsideFile(srcFile, kMoveFileLimit);
  auto parsed = srcBytes ? json::parse(*srcBytes) : Expected<json::Node>(Error{""});
  if (!parsed || !parsed->is_object()) return plain("chat record unreadable");
  json::Node record = std::move(*parsed);

  // Both lists are loaded before the backup folder is made, so a list that cannot be used stops
  // the move with nothing written.
  auto srcIndex = loadIndex(srcFolder, from.label);
  if (srcIndex.error) return *srcIndex.error;
  auto dstIndex = loadIndex(dstFolder, to.label);
  if (dstIndex.error) return *dstIndex.error;

  std::string failure;
  auto backup = makeBackupFolder(roots.backups, stamp(now) + "-" + sessionId, ops, failure);
  if (!backup) return plain(failure);
  const fs::path savedRecord = *backup / "record.json";
  const fs::path savedSource = *backup / "source-archived-sessions.idx";
  const fs::path savedDest = *backup / "dest-archived-sessions.idx";
  auto saveBackup = [&]() -> Status {
    // Writes the bytes that were parsed above, not a new encoding or a second read, so the copy is
    // exactly the record this move works from.
    if (auto wrote = ops.write(savedRecord, *srcBytes, 0600); !wrote) return wrote;
    // A list without an object has no copy in the backup, and its plan step then carries no saved
    // path.
    if (srcIndex.object) {
      if (auto copied = copyFile(srcFolder / kIndex, savedSource, ops); !copied) return copied;
    }
    if (dstIndex.object) {
      if (auto copied = copyFile(dstFolder / kIndex, savedDest, ops); !copied) return copied;
    }
    json::Node manifest{{"sessionId", sessionId},
                        {"from", from.id()},
                        {"to", to.id()},
                        {"at", static_cast<std::int64_t>(std::floor(now.seconds))}};
    auto text = json::write(manifest, json::Style{true, false, json::DateForm::seconds});
    if (!text) return text.error();
    return ops.write(*backup / "move.json", *text, 0600);
  };
  if (auto saved = saveBackup(); !saved) return plain(saved.error().message);

  // Everything the move will change is decided before the first change, and written down.
  MovePlan plan{moveId, sessionId, MovePlan::State::running, std::nullopt, {}};
  for (const char* key : accountKeys) record.erase(key);
  if (auto cwd = record.find("cwd"); cwd != record.end() && cwd->is_string()) {
    const std::string oldCwd = cwd->get<std::string>();
    auto scratch = planScratch(oldCwd, from, *src, *dst, to, roots, *backup);
    if (scratch.error) {
      // planScratch leaves the backup out of its errors, so it is filled in here, where the folder
      // already exists.
      MoveError error = *scratch.error;
      error.backupDir = backup->string();
      return error;
    }
    if (scratch.newCwd) {
      // Both named through links as they stand now, before the workspace moves.
      auto origin = record.find("originCwd");
      // An "originCwd" that leads to another folder is kept, since only this workspace moves.
      if (origin != record.end() && origin->is_string() &&
          resolved(origin->get<std::string>()) == resolved(oldCwd)) {
        *origin = *scratch.newCwd;
      }
      record["cwd"] = *scratch.newCwd;
      plan.newCwd = scratch.newCwd;
      plan.steps = std::move(scratch.steps);
    }
  }
  // Encoded before the plan is saved, so a record that cannot be written fails while both
  // locations are still untouched.
  auto bytes = json::write(record, json::Style::outside());
  if (!bytes) return MoveError{bytes.error().message, false, backup->string()};
  // Comes after the folder steps, so the record appears at the destination only once the working
  // folder it names is in place.
  plan.steps.push_back({MoveStep::Kind::writeRecord, dstFile.string(), {}, {}});

  const auto srcArchived = archivedIds(srcIndex.object);
  const bool archivedAtSource =
      std::find(srcArchived.begin(), srcArchived.end(), sessionId) != srcArchived.end();
  auto flag = record.find("isArchived");
  const bool flagged = flag != record.end() && flag->is_boolean() && flag->get<bool>();
  auto dstIds = archivedIds(dstIndex.object);
  // The id may already be listed at the destination; it is not added twice.
  if (std::find(dstIds.begin(), dstIds.end(), sessionId) == dstIds.end()) {
    dstIds.push_back(sessionId);
  }
  auto srcIds = srcArchived;
  srcIds.erase(std::remove(srcIds.begin(), srcIds.end(), sessionId), srcIds.end());
  // No copy means there was no list before the move, as opposed to one whose earlier content is in
  // the backup.
  auto savedIf = [](bool had, const fs::path& copy) {
    return had ? std::optional<std::string>(copy.string()) : std::nullopt;
  };
  // Either sign is enough to archive the chat at the destination. With "isArchived" true but the
  // id missing from the source's list, only the destination's list is written.
  if (flagged || archivedAtSource) {
    plan.steps.push_back({MoveStep::Kind::writeIndex,
                          (dstFolder / kIndex).string(),
                          {},
                          savedIf(dstIndex.object.has_value(), savedDest)});
  }
  if (archivedAtSource) {
    plan.steps.push_back({MoveStep::Kind::writeIndex,
                          (srcFolder / kIndex).string(),
                          {},
                          savedIf(srcIndex.object.has_value(), savedSource)});
  }
  // Last, so the source keeps its record until the destination has everything. A full plan runs:
  // workspace, transcript folders, new record, destination list, source list, removal.
  plan.steps.push_back({MoveStep::Kind::removeRecord, srcFile.string(), {}, savedRecord.string()});
  if (auto planned = move_plan::save(plan, *backup, ops); !planned) {
    return MoveError{planned.error().message, false, backup->string()};
  }

  auto perform = [&](const MoveStep& step) -> std::optional<MoveError> {
    const fs::path path(step.path);
    switch (step.kind) {
      case MoveStep::Kind::moveFolder:
        // The destination's account folders may not exist yet, and the move needs the parent in
        // place.
        if (auto made = ops.makeFolders(path.parent_path()); !made) {
          return plain(made.error().message);
        }
        if (auto moved = ops.moveNew(*step.from, path); !moved) {
          return plain(moved.error().message);
        }
        return std::nullopt;
      case MoveStep::Kind::writeRecord:
        if (auto made = ops.makeFolders(dstFolder); !made) return plain(made.error().message);
        return writeExclusive(*bytes, dstFile, ops);
      case MoveStep::Kind::writeIndex: {
        // The path tells the two lists apart. The folders cannot be the same here, because the
        // check for an existing destination record would have stopped the move.
        const bool atSource = path == srcFolder / kIndex;
        auto wrote = writeArchived(atSource ? srcIds : dstIds, atSource ? srcFolder : dstFolder,
                                   atSource ? srcIndex.object : dstIndex.object, ops);
        if (!wrote) return plain(wrote.error().message);
        return std::nullopt;
      }
      case MoveStep::Kind::removeRecord:
        if (auto removed = ops.remove(srcFile); !removed) return plain(removed.error().message);
        return std::nullopt;
    }
    return std::nullopt;
  };
  // `made` counts the completed steps: when the step at index 2 fails, steps 0 and 1 are rolled
  // back. The failed step is not among them, which is why writeExclusive cleans up after itself.
  for (std::size_t made = 0; made < plan.steps.size(); ++made) {
    auto error = perform(plan.steps[made]);
    if (!error) continue;
    // Only the steps that were made are taken back.
    const std::vector<MoveStep> done(plan.steps.begin(),
                                     plan.steps.begin() + static_cast<std::ptrdiff_t>(made));
    const std::string failures = move_plan::rollBack(done, ops);
    MoveError result = rolledBack(*error, failures, *backup);
    // After an incomplete rollback the saved plan stays marked as running, because some of its
    // changes may still be in place.
    if (failures.empty()) {
      plan.state = MovePlan::State::rolledBack;
      (void)move_plan::save(plan, *backup, ops);
    }
    return result;
  }
  plan.state = MovePlan::State::finished;
  (void)move_plan::save(plan, *backup, ops);  // unmarked, the next run sees it complete
  return Outcome{*backup, plan.newCwd};
}

}  // namespace nimbrel::SessionMover
