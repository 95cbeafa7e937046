#include "NimbrelCore/TerminalSessions/TerminalSessionIndex.hpp"
#include "NimbrelCore/Base/DirectoryListings.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>
#include <unordered_set>
#include <utility>

#include "NimbrelCore/Base/FileStat.hpp"
#include "NimbrelCore/Base/Paths.hpp"
#include "NimbrelCore/Base/SessionIds.hpp"
#include "NimbrelCore/TerminalSessions/TitleText.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "Platform/OutsideFile.hpp"
#include "Platform/ParallelFor.hpp"
#include "Platform/Prefault.hpp"
#include "Platform/SortByIndex.hpp"
#include "Platform/WorkerPool.hpp"

namespace nimbrel {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRegistryEnding = ".json";
constexpr std::string_view kTranscriptEnding = ".jsonl";
// A registry file holds a few hundred bytes; anything far larger is not one.
constexpr std::uint64_t kRegistryFileLimit = 1 << 20;
constexpr double kListingMaxAge = 30;
constexpr double kListingMaxAgeWhileMissing = 5;
// Transcripts a listing thread examines at a time.
constexpr std::size_t kExaminedTogether = 64;
// Listed transcripts a thread looks up or makes a chat of at a time.
constexpr std::size_t kLookedUpTogether = 2048;
constexpr const char* kUntitled = "Terminal chat";

std::optional<RegistryEntry> readEntry(const fs::path& file) {
  auto bytes = readOutsideFile(file, kRegistryFileLimit);
  if (!bytes) return std::nullopt;
  auto object = json::parse(*bytes);
  if (!object || !object->is_object()) return std::nullopt;
  return RegistryEntry::parse(*object);
}

bool keepsRun(const TranscriptMetaView& meta, const RegistryEntry* entry) {
  if (!meta.entrypoint) return true;
  if (*meta.entrypoint == "claude-desktop") return false;
  if (meta.entrypoint->starts_with("sdk")) return entry != nullptr && entry->isInteractive();
  return true;
}

// The threads that look at transcripts are the process's pool, kept for its life: a poll between
// listings does little but look, and starting threads for it each time cost more than that.
WorkerPool& examiners() {
  return WorkerPool::shared();
}

// What examineSideBySide found for each file: the answer, and the hash its path is kept under
// in a memo, for the thread that keeps it.
struct Examined {
  std::vector<std::optional<FileStat>> stats;
  std::vector<std::size_t> hashes;
};

// Looks at files side by side, a run of them at a time on each thread, each by name inside
// its open project folder; the threads only ask the file system. `fileAt(index)` gives a
// file's folder index, path and where its name begins. The files are taken folder by folder,
// so that a thread holds one folder open at a time and opens each once per run.
template <class FileAt>
Examined examineSideBySide(const std::vector<std::string>& folders, std::size_t count,
                           FileAt fileAt) {
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), std::size_t{0});
  const auto byFolder = [&](std::size_t a, std::size_t b) {
    return fileAt(a).folder < fileAt(b).folder;
  };
  if (!std::is_sorted(order.begin(), order.end(), byFolder)) {
    std::stable_sort(order.begin(), order.end(), byFolder);
  }
  Examined examined;
  auto& stats = examined.stats;
  auto& hashes = examined.hashes;
  reserveMapped(stats, count);
  stats.resize(count);
  reserveMapped(hashes, count);
  hashes.resize(count);
  const std::size_t runs = (count + kExaminedTogether - 1) / kExaminedTogether;
  examiners().forEach(runs, [&](std::size_t run) {
    const std::size_t end = std::min(count, (run + 1) * kExaminedTogether);
    std::optional<std::size_t> openIndex;
    int descriptor = -1;
    for (std::size_t next = run * kExaminedTogether; next < end; ++next) {
      const std::size_t at = order[next];
      const auto& file = fileAt(at);
      if (openIndex != file.folder) {
        if (descriptor >= 0) ::close(descriptor);
        descriptor = ::open(folders[file.folder].c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        openIndex = file.folder;
      }
      stats[at] = FileStat::getIn(descriptor, file.pathData + file.nameAt, file.path());
      hashes[at] = FileStat::Memo::hashOf(file.path());
    }
    if (descriptor >= 0) ::close(descriptor);
  });
  return examined;
}

// Newest activity first, equals in the order they come: what a stable sort on the activity
// gives. The items' places are sorted on their activity's bits (sortByKey), and then every
// item moves once, into its place.
template <class Item>
void sortByActivity(std::vector<Item>& items) {
  // A double's bits order as the double does once the sign bit is set for one at or above
  // zero, and every bit is flipped for one below it. Zero is taken as +0, which it equals.
  const auto keyOf = [](Date activity) {
    const double seconds = activity.seconds == 0 ? 0.0 : activity.seconds;
    const auto bits = std::bit_cast<std::uint64_t>(seconds);
    constexpr std::uint64_t kSign = std::uint64_t{1} << 63;
    return ~((bits & kSign) != 0 ? ~bits : bits | kSign);
  };
  const std::size_t count = items.size();
  std::vector<KeyedPlace> places;  // the key smaller for newer activity
  reserveMapped(places, count);
  for (std::size_t at = 0; at < count; ++at) places.push_back({keyOf(items[at].activity), at});
  sortByKey(places);
  std::vector<std::size_t> order;
  reserveMapped(order, count);
  for (const KeyedPlace& place : places) order.push_back(place.at);
  moveIntoOrder(items, order);
}

// The first eight bytes of an id, the first the most significant; past its end, zeros: numbers
// that compare as the bytes do.
std::uint64_t leadingBytes(std::string_view id) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    value = value << 8 | (i < id.size() ? static_cast<unsigned char>(id[i]) : 0u);
  }
  return value;
}

}  // namespace

std::string_view TerminalSessionIndex::ListedFile::sessionId() const {
  return path().substr(nameAt, pathSize - nameAt - kTranscriptEnding.size());
}

const TerminalSessionIndex::ListedFile* TerminalSessionIndex::listedFile(
    std::string_view sessionId) const {
  auto at = std::lower_bound(
      files_.begin(), files_.end(), sessionId,
      [](const ListedFile& file, std::string_view id) { return file.sessionId() < id; });
  return at != files_.end() && at->sessionId() == sessionId ? &*at : nullptr;
}

Date TerminalSessionIndex::lastActivityOf(const ListedFile& file, const RegistryEntry* entry) {
  const Date updated =
      entry != nullptr && entry->updatedAt ? *entry->updatedAt : Date::distantPast();
  return std::max(updated, file.mtime);
}

namespace {

std::string titleOf(const TranscriptMetaView& meta, const RegistryEntry* entry,
                    const std::string& cwd) {
  if (meta.customTitle) return std::string(*meta.customTitle);
  if (entry != nullptr && entry->name) return *entry->name;
  if (meta.title) return std::string(*meta.title);
  if (meta.firstPrompt) {
    return TerminalSessionIndex::clip(*meta.firstPrompt, TranscriptMeta::promptTitleLength);
  }
  if (auto folder = title_text::lastPathComponent(cwd); !folder.empty()) return folder;
  return kUntitled;
}

}  // namespace

TerminalSessionIndex::TerminalSessionIndex(fs::path registryDir, fs::path projectsDir,
                                           Liveness isAlive,
                                           std::shared_ptr<TranscriptMetaStore> summaries)
    : registryDir_(std::move(registryDir)),
      projectsDir_(std::move(projectsDir)),
      isAlive_(isAlive ? std::move(isAlive) : Liveness(&TerminalSessionIndex::processAlive)),
      summaries_(summaries ? std::move(summaries) : std::make_shared<TranscriptMetaStore>()) {}

TerminalSessionIndex::TerminalSessionIndex(const CLIConfigDir& dir, Liveness isAlive,
                                           std::shared_ptr<TranscriptMetaStore> summaries)
    : TerminalSessionIndex(dir.registry(), dir.projects(), std::move(isAlive),
                           std::move(summaries)) {}

void TerminalSessionIndex::startExaminers() {
  (void)examiners();
}

std::vector<RegistryEntry> TerminalSessionIndex::registry() const {
  std::vector<RegistryEntry> entries;
  for (const auto& name : listFolder(registryDir_.string())) {
    if (!name.ends_with(kRegistryEnding)) continue;
    if (auto entry = readEntry(registryDir_ / name)) entries.push_back(std::move(*entry));
  }
  return entries;
}

std::vector<RegistryEntry> TerminalSessionIndex::liveEntries() const {
  std::vector<RegistryEntry> live;
  for (auto& entry : registry()) {
    if (!entry.isDesktop() && isAlive_(entry)) live.push_back(std::move(entry));
  }
  return live;
}

bool TerminalSessionIndex::processAlive(const RegistryEntry& entry) {
  return entry.writtenBy(readProcess(entry.pid));
}

std::vector<SessionInfo> TerminalSessionIndex::sessions(const std::set<std::string>& excluding,
                                                        const std::vector<RegistryEntry>& live,
                                                        const std::string& accountUuid,
                                                        const std::string& profileId, Date now,
                                                        double window) {
  const double age = now - listedAt_;
  const bool missing = std::any_of(live.begin(), live.end(), [&](const RegistryEntry& entry) {
    return listedFile(entry.sessionId) == nullptr;
  });
  const bool relisted = age > kListingMaxAge || (age > kListingMaxAgeWhileMissing && missing);
  if (relisted) {
    listFiles();
    listedAt_ = now;
  }

  std::unordered_map<std::string_view, const RegistryEntry*> running;
  for (const auto& entry : live) {
    if (excluding.count(entry.sessionId)) continue;
    auto [at, added] = running.try_emplace(entry.sessionId, &entry);
    if (!added && !at->second->isInteractive()) at->second = &entry;
  }

  runningAtLastCall_.clear();
  for (const auto& [id, entry] : running) runningAtLastCall_.push_back(*entry);

  // The files to show, each looked at once.
  if (builtAccountUuid_ != accountUuid || builtProfileId_ != profileId ||
      builtDescribed_ == describeLater_) {
    built_.clear();
    builtAccountUuid_ = accountUuid;
    builtProfileId_ = profileId;
    builtDescribed_ = !describeLater_;
  }
  // Few chats are excluded (those the desktop app runs) and few run.
  const std::unordered_set<std::string_view> excluded(excluding.begin(), excluding.end());
  std::vector<Candidate> candidates;
  reserveMapped(candidates, files_.size());
  for (ListedFile& file : files_) {
    const std::string_view sessionId = file.sessionId();
    if (!excluded.empty() && excluded.count(sessionId)) continue;
    auto runningAt = running.empty() ? running.end() : running.find(sessionId);
    const RegistryEntry* entry = runningAt == running.end() ? nullptr : runningAt->second;
    if (entry == nullptr && !(now - file.mtime < window)) continue;
    candidates.push_back(
        Candidate{sessionId, &file, entry, file.size, nullptr, lastActivityOf(file, entry), false});
  }
  // A listing made by this call has just looked at the files; an older one is looked at again,
  // and the answers are taken in order into this thread's memo. A transcript appended to since
  // the listing is as active as its new modification time says.
  if (!relisted) {
    Examined examined = examineSideBySide(
        folders_, candidates.size(),
        [&](std::size_t at) -> const ListedFile& { return *candidates[at].file; });
    FileStat::rememberAllKept(examined.stats, examined.hashes,
                              [&](std::size_t at) { return candidates[at].file->path(); });
    for (std::size_t at = 0; at < candidates.size(); ++at) {
      Candidate& candidate = candidates[at];
      const auto& stat = examined.stats[at];
      candidate.size = stat ? stat->size : 0;
      candidate.file->size = candidate.size;
      if (stat) candidate.file->mtime = stat->mtime;
      candidate.activity = lastActivityOf(*candidate.file, candidate.entry);
    }
  }
  readMissingMeta(candidates);
  // In the order their chats are shown, newest activity first and, among equals, in the order
  // they were listed: the chats are made in this order and need no sorting after.
  sortByActivity(candidates);

  ++calls_;
  // Nearly every candidate makes a chat: the room for them is mapped at once.
  std::vector<SessionInfo> found;
  reserveMapped(found, candidates.size());
  if (!keepChats_) {
    built_.clear();
    // Nothing was kept, so every candidate's summary was found or read above: the chats are made
    // side by side on the pool's threads, each in its candidate's place, and the places of those
    // that make none are closed up after.
    for (Candidate& candidate : candidates) {
      if (!candidate.meta) candidate.meta = &metaOf(candidate);  // kept before this call
    }
    found.resize(candidates.size());
    std::vector<std::uint8_t> makes(candidates.size());
    examiners().forEachRun(candidates.size(), kLookedUpTogether,
                           [&](std::size_t from, std::size_t to) {
                             for (std::size_t at = from; at < to; ++at) {
                               const Candidate& candidate = candidates[at];
                               const TranscriptMetaView meta = candidate.meta->view();
                               makes[at] = makesChat(meta, candidate.entry);
                               if (makes[at]) {
                                 fillChat(found[at], candidate.sessionId, *candidate.file, meta,
                                          candidate.entry, accountUuid, profileId);
                               }
                             }
                           });
    std::size_t kept = 0;
    for (std::size_t at = 0; at < found.size(); ++at) {
      if (!makes[at]) continue;
      if (kept != at) found[kept] = std::move(found[at]);
      ++kept;
    }
    found.resize(kept);
  } else {
    built_.reserve(candidates.size());
    for (const Candidate& candidate : candidates) {
      const ListedFile& file = *candidate.file;
      const RegistryEntry* entry = candidate.entry;
      auto kept = built_.find(candidate.sessionId);
      if (kept == built_.end()) {
        kept = built_.emplace(std::string(candidate.sessionId), BuiltChat{}).first;
      }
      BuiltChat& built = kept->second;
      const bool same = built.builtFrom(file.path(), candidate.size, file.mtime) &&
                        built.entry.has_value() == (entry != nullptr) &&
                        (entry == nullptr || *built.entry == *entry);
      if (!same) {
        built = BuiltChat{std::string(file.path()), candidate.size, file.mtime,
                          entry != nullptr ? std::optional<RegistryEntry>(*entry) : std::nullopt,
                          buildChat(candidate.sessionId, file, metaOf(candidate).view(), entry,
                                    accountUuid, profileId)};
      }
      built.call = calls_;
      if (built.chat) found.push_back(*built.chat);
    }
  }

  // Between listings every summary stored under this folder is of a listed file. None is of a
  // file gone when the listed files with a summary are as many as the summaries: the candidates
  // whose summaries were found or read above, and those of the others that the store holds.
  if (relisted) {
    std::vector<bool> counted(files_.size());
    std::size_t listedWithSummary = 0;
    for (const Candidate& candidate : candidates) {
      if (candidate.meta == nullptr) continue;
      counted[static_cast<std::size_t>(candidate.file - files_.data())] = true;
      ++listedWithSummary;
    }
    for (std::size_t at = 0; at < files_.size(); ++at) {
      if (!counted[at] && summaries_->holds(files_[at].path())) ++listedWithSummary;
    }
    if (listedWithSummary < summaries_->countBelow(projectsDir_.string())) {
      summaries_->pruneAllBut(projectsDir_.string(), [&](const auto& keep) {
        for (const ListedFile& file : files_) keep(file.path());
      });
    }
    // Kept chats this call did not show are let go: of files gone, excluded or out of the
    // window. One that comes back is built again.
    std::erase_if(built_, [&](const auto& kept) { return kept.second.call != calls_; });
  }

  return found;
}

bool TerminalSessionIndex::makesChat(const TranscriptMetaView& meta, const RegistryEntry* entry) {
  return (meta.hasUser || entry != nullptr) && keepsRun(meta, entry);
}

std::optional<SessionInfo> TerminalSessionIndex::buildChat(std::string_view sessionId,
                                                           const ListedFile& file,
                                                           const TranscriptMetaView& meta,
                                                           const RegistryEntry* entry,
                                                           const std::string& accountUuid,
                                                           const std::string& profileId) const {
  if (!makesChat(meta, entry)) return std::nullopt;
  SessionInfo session;
  fillChat(session, sessionId, file, meta, entry, accountUuid, profileId);
  return session;
}

void TerminalSessionIndex::fillChat(SessionInfo& session, std::string_view sessionId,
                                    const ListedFile& file, const TranscriptMetaView& meta,
                                    const RegistryEntry* entry, const std::string& accountUuid,
                                    const std::string& profileId) const {
  session.id = sessionId;
  session.cliSessionId.emplace(sessionId);
  session.profileId = profileId;
  if (!describeLater_) fillDetails(session, meta, entry, accountUuid);
  session.lastActivityAt = lastActivityOf(file, entry);
  session.recordModifiedAt = file.mtime;
  session.isTerminal = true;
  if (entry != nullptr && entry->isInteractive()) session.openInTerminal = true;
}

void TerminalSessionIndex::fillDetails(SessionInfo& session, const TranscriptMetaView& meta,
                                       const RegistryEntry* entry, const std::string& accountUuid) {
  session.accountUuid = accountUuid;
  // Made at its length and moved in: an assignment into the empty string would leave room for
  // twice the few characters it holds in place.
  if (meta.cwd) {
    session.cwd = std::string(*meta.cwd);
  } else if (entry != nullptr) {
    session.cwd = std::string(entry->cwd);
  } else {
    session.cwd.clear();
  }
  session.title = titleOf(meta, entry, session.cwd);
}

void TerminalSessionIndex::describe(SessionInfo& chat) {
  const ListedFile* file = listedFile(chat.id);
  if (file == nullptr) return;
  const auto running =
      std::find_if(runningAtLastCall_.begin(), runningAtLastCall_.end(),
                   [&](const RegistryEntry& entry) { return entry.sessionId == chat.id; });
  const RegistryEntry* entry = running == runningAtLastCall_.end() ? nullptr : &*running;
  fillDetails(chat, metaOf(file->path(), file->size, file->mtime).view(), entry, builtAccountUuid_);
}

void TerminalSessionIndex::listFiles() {
  listings_.beginPass();
  const std::string root = projectsDir_.string();
  // Copied: a listing of the projects folder lives only until the next call for that folder.
  const std::vector<std::string> projects = listings_.names(root);
  std::vector<std::string> folders;
  folders.reserve(projects.size());
  for (const auto& project : projects) folders.push_back(root + "/" + project);

  // The transcripts are examined side by side, a run of them at a time on each thread, and
  // taken in order, so the listing is the same as one made on one thread. The threads only
  // ask the file system: every string is made here.
  // Each folder's names stay put until the pass ends; room for all of them is made at once.
  std::vector<const std::vector<std::string>*> namesIn;
  namesIn.reserve(folders.size());
  std::size_t names = 0;
  for (const auto& folder : folders) {
    namesIn.push_back(&listings_.names(folder));
    names += namesIn.back()->size();
  }
  // A transcript whose path no system call would take (far past PATH_MAX) is left out.
  const auto isTranscript = [&](std::size_t folder, const std::string& name) {
    return name.ends_with(kTranscriptEnding) &&
           isSessionIdText(
               std::string_view(name).substr(0, name.size() - kTranscriptEnding.size())) &&
           folders[folder].size() + 1 + name.size() <= UINT16_MAX;
  };
  // Every path in one text, each with a zero byte after it: the text's size is known first,
  // and which names are of transcripts, name by name in the folders' order.
  std::size_t pathBytes = 0;
  std::vector<bool> transcripts;
  transcripts.reserve(names);
  for (std::size_t index = 0; index < folders.size(); ++index) {
    for (const auto& name : *namesIn[index]) {
      transcripts.push_back(isTranscript(index, name));
      if (transcripts.back()) pathBytes += folders[index].size() + name.size() + 2;
    }
  }
  auto paths = std::make_unique_for_overwrite<char[]>(pathBytes);
  prefault(paths.get(), pathBytes);
  char* end = paths.get();
  std::vector<ListedFile> listed;
  reserveMapped(listed, names);
  std::size_t nameAt = 0;
  for (std::size_t index = 0; index < folders.size(); ++index) {
    const std::string& folder = folders[index];
    for (const auto& name : *namesIn[index]) {
      if (!transcripts[nameAt++]) continue;
      char* path = end;
      std::memcpy(end, folder.data(), folder.size());
      end += folder.size();
      *end++ = '/';
      std::memcpy(end, name.data(), name.size());
      end += name.size();
      *end++ = '\0';
      listed.push_back(ListedFile{path, Date::distantPast(), 0, static_cast<std::uint32_t>(index),
                                  static_cast<std::uint16_t>(folder.size() + 1),
                                  static_cast<std::uint16_t>(end - path - 1)});
    }
  }
  Examined examined = examineSideBySide(
      folders, listed.size(), [&](std::size_t at) -> const ListedFile& { return listed[at]; });
  // The poll's memo takes the answers, each under its file's path (which stays in place until
  // the next listing); an answer it held already wins.
  FileStat::rememberAllKept(examined.stats, examined.hashes,
                            [&](std::size_t at) { return listed[at].path(); });
  const auto& stats = examined.stats;

  // The files are put in the ids' order by sorting their places on the ids' first eight bytes
  // (sortByKey), held side by side, rather than the files themselves; the few ids that share
  // those are then put in order by the rest, one id listed in two folders in listing order.
  std::vector<KeyedPlace> order;
  reserveMapped(order, listed.size());
  for (std::size_t at = 0; at < listed.size(); ++at) {
    ListedFile& file = listed[at];
    if (const auto& stat = stats[at]) {
      file.mtime = stat->mtime;
      file.size = stat->size;
    }
    const std::string_view sessionId = file.sessionId();
    order.push_back(KeyedPlace{leadingBytes(sessionId), at});
  }
  sortByKey(order);
  for (auto first = order.begin(); first != order.end();) {
    const auto end = std::find_if(first + 1, order.end(),
                                  [&](const KeyedPlace& place) { return place.key != first->key; });
    if (end - first > 1) {
      std::sort(first, end, [&](const KeyedPlace& a, const KeyedPlace& b) {
        if (const int sign = listed[a.at].sessionId().compare(listed[b.at].sessionId())) {
          return sign < 0;
        }
        return a.at < b.at;
      });
    }
    first = end;
  }
  std::vector<ListedFile> found;
  reserveMapped(found, order.size());
  const KeyedPlace* previous = nullptr;
  for (const KeyedPlace& next : order) {
    ListedFile& file = listed[next.at];
    // An id listed again replaces the kept file only when it is newer. The ids' first bytes,
    // side by side in the order, tell most apart without a look at the paths.
    const bool samePrefix = previous != nullptr && previous->key == next.key;
    previous = &next;
    if (samePrefix && found.back().sessionId() == file.sessionId()) {
      if (found.back().mtime < file.mtime) {
        found.back() = std::move(file);
      }
      continue;
    }
    found.push_back(std::move(file));
  }
  files_ = std::move(found);
  listedPaths_ = std::move(paths);
  folders_ = std::move(folders);
  listings_.endPass();
}

void TerminalSessionIndex::readMissingMeta(std::vector<Candidate>& candidates) {
  struct Missing {
    Candidate* candidate;
    TranscriptMeta meta;
  };
  // Runs of candidates are looked up side by side on the pool's threads, which only read the
  // kept chats and the store (loaded here first) and write their own candidates.
  (void)summaries_->size();
  examiners().forEachRun(
      candidates.size(), kLookedUpTogether, [&](std::size_t from, std::size_t to) {
        for (std::size_t at = from; at < to; ++at) {
          Candidate& candidate = candidates[at];
          const ListedFile& file = *candidate.file;
          if (!built_.empty()) {
            if (auto built = built_.find(candidate.sessionId);
                built != built_.end() &&
                built->second.builtFrom(file.path(), candidate.size, file.mtime)) {
              candidate.builtCurrent = true;
              continue;
            }
          }
          candidate.meta = summaries_->find(file.path(), candidate.size, file.mtime);
        }
      });
  std::vector<Missing> missing;
  for (Candidate& candidate : candidates) {
    if (!candidate.builtCurrent && !candidate.meta) missing.push_back(Missing{&candidate, {}});
  }
  // Those read whole anyway give their summaries from that read.
  std::vector<std::size_t> order;
  order.reserve(missing.size());
  if (wholeReads_ && !missing.empty()) {
    std::vector<WholeRead> whole;
    whole.reserve(missing.size());
    for (Missing& read : missing) {
      whole.push_back(WholeRead{read.candidate->file->path(), read.candidate->size, &read.meta});
    }
    wholeReads_(whole);
    for (std::size_t i = 0; i < missing.size(); ++i) {
      if (!whole[i].read) order.push_back(i);
    }
  } else {
    for (std::size_t i = 0; i < missing.size(); ++i) order.push_back(i);
  }
  // Summaries are read apart from each other, so a first listing reads them side by side,
  // largest first so that no large file is left to one thread at the end.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return missing[a].candidate->size > missing[b].candidate->size;
  });
  parallelFor(order.size(), usableProcessors(8), [&](std::size_t i, unsigned) {
    Missing& read = missing[order[i]];
    read.meta = readMeta(read.candidate->file->path(), read.candidate->size);
  });
  transcriptReads_ += static_cast<std::int64_t>(missing.size());
  for (auto& read : missing) {
    Candidate& candidate = *read.candidate;
    candidate.meta =
        &summaries_->put(candidate.file->path(), candidate.size, candidate.file->mtime, read.meta);
  }
}

const PackedTranscriptMeta& TerminalSessionIndex::metaOf(const Candidate& candidate) {
  if (candidate.meta) return *candidate.meta;
  return metaOf(candidate.file->path(), candidate.size, candidate.file->mtime);
}

const PackedTranscriptMeta& TerminalSessionIndex::metaOf(std::string_view path, std::uint64_t size,
                                                         Date mtime) {
  if (const auto* cached = summaries_->find(path, size, mtime)) return *cached;
  ++transcriptReads_;
  return summaries_->put(path, size, mtime, readMeta(path, size));
}

TranscriptMeta TerminalSessionIndex::transcriptMeta(const std::string& path, Date mtime) {
  const auto stat = FileStat::get(path);
  return metaOf(path, stat ? stat->size : 0, mtime).view().meta();
}

Profile terminalProfile() {
  Profile profile;
  profile.id = std::string(Profile::terminalId);
  profile.name = "Terminal";
  profile.dataDir = Url::file(Paths::claudeHome(), true);
  return profile;
}

}  // namespace nimbrel
