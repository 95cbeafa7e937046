/*
 * Reads session transcripts into a cache and answers questions about chats from it. A scan waits
 * for a running save, renews the locator when it is stale, plans the files of recently active
 * sessions, reads the planned ones in parallel and applies the results on the calling thread, then
 * drops old entries and may start a save. mainFiles_ ties each locator entry to its main
 * transcript and cached state. It holds views of the locator's text and pointers into the cache,
 * so a scan that changes either indexes it again, and the lookups between scans go through it.
 */
#include "NimbrelCore/Transcripts/TranscriptScanner.hpp"

#include <algorithm>
#include <array>
#include <numeric>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "NimbrelCore/Base/FileStat.hpp"
#include "NimbrelCore/Transcripts/Subagents.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/ParallelFor.hpp"
#include "Platform/Prefault.hpp"
#include "Platform/WorkerPool.hpp"

namespace nimbrel {
namespace fs = std::filesystem;

namespace {

// Whether the file's name is "<id>.jsonl"; looked at from its end, as a path is long and its
// name short.
bool isMainFile(std::string_view file, std::string_view id) {
  constexpr std::string_view extension = ".jsonl";
  if (!file.ends_with(extension)) return false;
  file.remove_suffix(extension.size());
  if (!file.ends_with(id)) return false;
  file.remove_suffix(id.size());
  // For the id "ab", "/p/ab.jsonl" leaves "/p/" and matches, while "/p/xab.jsonl" leaves "/p/x"
  // and does not. An id with a slash is refused, as it would match across a folder and a name.
  return (file.empty() || file.back() == '/') && id.find('/') == std::string_view::npos;
}

}  // namespace

ScanCache TranscriptScanner::load(const fs::path& file) {
  // The cache and its index take about 0.9 times its file: that room is mapped at once.
  prepareHeapFor(file, 0.9);
  return ScanCache::load(file);
}

// The loading lambda copies the path, so cache_ has to be initialized before cacheFile_, whose
// initializer moves it away.
TranscriptScanner::TranscriptScanner(fs::path cacheFile, fs::path projectsDir,
                                     std::shared_ptr<const Clock> clock)
    : cache_(std::make_unique<BackgroundLoad<ScanCache>>([cacheFile] { return load(cacheFile); })),
      cacheFile_(std::move(cacheFile)),
      projectsDirs_{std::move(projectsDir)},
      clock_(std::move(clock)) {}

TranscriptScanner::~TranscriptScanner() {
  // The saving task reads the cache by reference, so the cache must outlive it.
  if (pendingSave_.valid()) pendingSave_.wait();
}

unsigned TranscriptScanner::defaultThreads() {
  return usableProcessors(16);
}

void TranscriptScanner::setThreads(unsigned count) {
  threads_ = std::max(count, 1u);
}

// Stale by age, or when a session active since the walk has an id the walk did not find. An
// unknown id that has been idle since does not count; otherwise one session without files would
// bring a new walk in every scan.
bool TranscriptScanner::locatorIsStale(const std::vector<SessionInfo>& sessions, Date now) const {
  if (now - locatorBuiltAt_ > locatorMaxAge) return true;
  for (const auto& session : sessions) {
    if (!session.cliSessionId) continue;
    if (!(session.lastActivityAt > locatorBuiltAt_)) continue;
    if (!locator_->contains(*session.cliSessionId)) return true;
  }
  return false;
}

void TranscriptScanner::locateAhead(Date now) {
  // One walk at a time, and only when the next scan would walk for age anyway. The finder is not
  // shared between threads: scan and setProjectsDirs take this result before the finder is used
  // again.
  if (locatingAhead_.valid() || !(now - locatorBuiltAt_ > locatorMaxAge)) return;
  try {
    // The folders are copied into the task, so projectsDirs_ can be replaced while it runs.
    locatingAhead_ = std::async(std::launch::async, [finder = finder_.get(), dirs = projectsDirs_] {
      return finder->locateShared(dirs);
    });
    // The time the walk began, kept aside until scan takes its result. If no thread can be
    // started, nothing is pending and scan walks by itself.
    locatedAheadAt_ = now;
  } catch (const std::system_error&) {
  }
}

bool TranscriptScanner::scan(const std::vector<SessionInfo>& sessions, Date now) {
  // The background save encodes the cache by reference, so nothing below may change the cache
  // before it is done.
  waitForSave();
  bool relocated = false;
  if (locatingAhead_.valid()) {
    mainFiles_.clear();  // it views the locator that goes
    locator_ = locatingAhead_.get();
    locatorBuiltAt_ = locatedAheadAt_;
    relocated = true;
  }
  // Asked even of a walk taken just above: a session may have begun after that walk did.
  if (locatorIsStale(sessions, now)) {
    mainFiles_.clear();
    locator_ = finder_->locateShared(projectsDirs_);
    locatorBuiltAt_ = now;
    relocated = true;
  }

  const Date horizon = now - retention;
  ScanCache& cache = cache_->value();
  // Planning finds a chat's files and its main transcript's state in the index of main files,
  // one lookup for all; a new locator is indexed first unless nothing is cached yet.
  bool indexCurrent = !relocated;
  if (relocated && !cache.files.empty()) {
    indexMainFiles();
    indexCurrent = true;
  }
  // A MainFile carrying this number was met in this scan. Freshly indexed ones carry 0, which no
  // scan has, since the count is raised before it is first used.
  ++scans_;
  // The files of each id met, the locator's; the ids met without a main transcript.
  std::vector<TranscriptMap::Files> met;
  met.reserve(sessions.size());
  std::unordered_set<std::string_view> metWithoutMain;
  std::size_t filesMet = 0;
  std::vector<Job> jobs;
  // One element per session; a `located` of npos means the chat is planned in full below.
  const std::vector<QuietMain> quiet = findQuietMains(sessions, horizon);
  // The chats are planned a batch at a time, what the next batch reads fetched meanwhile.
  constexpr std::size_t kBatch = 16;
  fetchPlansAhead(sessions, quiet, 0, kBatch);
  for (std::size_t at = 0; at < sessions.size(); ++at) {
    // Stays one batch ahead: the call before the loop fetches chats 0 to 15, the one at chat 0
    // fetches 16 to 31, the one at 16 fetches 32 to 47.
    if (at % kBatch == 0) fetchPlansAhead(sessions, quiet, at + kBatch, kBatch);
    const SessionInfo& session = sessions[at];
    // Files of chats skipped here do not count as met, so the cleanup below may let them go.
    if (!(session.lastActivityAt > horizon)) continue;
    if (quiet[at].located != TranscriptMap::npos) {
      // As planning its main transcript would have met it, to find nothing to read.
      MainFile& main = mainFiles_[quiet[at].located];
      // Two chats can share a session id; the first one met accounts for its files.
      if (main.metInScan == scans_) continue;
      main.metInScan = scans_;
      main.mtimeSeconds = quiet[at].mtimeSeconds;
      met.push_back(main.files);
      filesMet += main.files.size();
      continue;
    }
    // `mainId` tells whether `id` is the session's current id: only then can its file be planned
    // as the main transcript.
    auto planFiles = [&](const std::string& id, bool mainId) {
      const std::size_t located = locator_->indexOf(id);
      if (located == TranscriptMap::npos) return;
      TranscriptMap::Files files;
      MainFile* main = nullptr;
      // An id met again in the same scan has nothing new for the later chat.
      if (located < mainFiles_.size() && mainFiles_[located].mainAt != MainFile::kNone) {
        main = &mainFiles_[located];
        if (main->metInScan == scans_) return;
        main->metInScan = scans_;
        files = main->files;
      } else {
        const auto entry = locator_->entry(located);
        if (!metWithoutMain.insert(entry.id).second) return;
        files = entry.files;
      }
      met.push_back(files);
      filesMet += files.size();
      const std::string_view mainPath = main ? main->file() : std::string_view{};
      for (const std::string_view file : files) {
        const bool isMain = mainId && isMainFile(file, id);
        // Both views point into the locator's text, so equal addresses mean the same file and no
        // path has to be compared.
        const bool isMainOfEntry = main && file.data() == mainPath.data();
        const FileScanState* state = isMainOfEntry ? main->state : stateOf(file);
        const auto stat = FileStat::get(file);
        if (isMainOfEntry) {
          // NaN stands for a main transcript that could not be looked at.
          main->mtimeSeconds =
              stat ? stat->mtime.seconds : std::numeric_limits<double>::quiet_NaN();
        }
        if (auto plan = TranscriptFileScan::plan(state, file, stat, isMain, horizon,
                                                 cache.longLineOf(file))) {
          // Grown one by one, a first scan's jobs would be moved and their memory touched anew
          // at every doubling. A poll with nothing to read reserves nothing.
          if (jobs.empty()) jobs.reserve(sessions.size());
          // Taken before the plan is moved into the job. With a result in hand, readAll leaves the
          // job out.
          auto early = takeReadAhead(*plan);
          jobs.push_back(Job{std::move(*plan), &session.id, std::move(early)});
        }
      }
    };
    // Earlier ids go first. If the current id is also among them, as with earlier ids a, b and
    // current b, it is planned here as the main one and the call after the loop finds it already
    // met.
    for (const auto& id : session.priorCliSessionIds) {
      planFiles(id, session.cliSessionId && id == *session.cliSessionId);
    }
    if (session.cliSessionId) planFiles(*session.cliSessionId, true);
  }

  readAll(jobs, horizon);
  // The map points at jobs inside readAhead_, so it goes first. Results no plan has taken are
  // dropped with them.
  readAheadByPath_.clear();
  readAhead_.clear();
  bool changed = false;
  // Applied on this thread and in the order of planning, whatever order the threads finished in. A
  // job without a result leaves the cache as it was.
  for (auto& job : jobs) {
    if (!job.result) continue;
    TranscriptFileScan::apply(cache, *job.sessionId, job.plan, std::move(*job.result));
    changed = true;
    dirty_ = true;
  }

  // Files of the cache that no chat met and that are past the horizon are let go.
  std::size_t removed = 0;
  // The count spares building the set of seen paths when at least as many files were met as are
  // cached.
  if (filesMet < cache.files.size()) {
    std::unordered_set<std::string_view> seen;
    seen.reserve(filesMet);
    for (const auto& files : met) seen.insert(files.begin(), files.end());
    removed = erase_if(cache.files, [&](const auto& entry) {
      // Both conditions are needed: a recent file stays although its chat was not in this scan,
      // and an old one stays while a chat still leads to it.
      return !seen.count(entry.first) && entry.second.mtime < horizon;
    });
    if (removed > 0) dirty_ = true;
    std::erase_if(cache.longLines,
                  [&](const auto& entry) { return cache.files.count(entry.first) == 0; });
  }
  // Applying can add states and cleaning up removes them, so the state pointers in mainFiles_ must
  // be taken anew. This is also where a first scan with an empty cache gets its index.
  if (!indexCurrent || changed || removed > 0) indexMainFiles();

  if (changed) {
    for (auto& [chat, buckets] : cache.buckets) buckets.prune(horizon);
    erase_if(cache.buckets, [](const auto& entry) { return entry.second.empty(); });
  }

  // Without the interval, each poll that read something would encode and write the whole cache.
  if (dirty_ && now - lastSave_ > saveInterval) {
    saveInBackground();
    lastSave_ = now;
  }
  // Tells only of transcripts read: a new locator or removed entries alone give false.
  return changed;
}

// Reads transcripts before the scan that will want them and hands their lines to `lines`. The
// results wait in readAhead_ until takeReadAhead claims them or the next scan ends.
void TranscriptScanner::readAhead(const std::vector<std::string_view>& paths, AheadLines& lines,
                                  Date now) {
  const Date horizon = now - retention;
  std::vector<Job> jobs;
  jobs.reserve(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string path(paths[i]);
    auto plan = TranscriptFileScan::plan(stateOf(path), path, FileStat::get(path), true, horizon);
    // Only files to be read as fresh are taken, as takeReadAhead refuses any other plan.
    if (!plan || !plan->fresh) continue;
    // No chat is known yet, so the session id stays null. The index of the path goes along, to
    // tell `lines` which file a line belongs to.
    jobs.push_back(Job{std::move(*plan), nullptr, nullptr, i});
  }
  readAll(jobs, horizon, &lines);
  for (auto& job : jobs) {
    // Points into `jobs`, which must not grow from here on.
    if (job.result) readAheadByPath_.insert_or_assign(job.plan.path, &job);
  }
  // Moving a vector leaves its elements where they are, so the pointers just stored stay good,
  // also when readAhead_ itself grows.
  readAhead_.push_back(std::move(jobs));
}

std::unique_ptr<TranscriptFileScan::Result> TranscriptScanner::takeReadAhead(
    const TranscriptFileScan::Plan& plan) {
  if (readAheadByPath_.empty() || !plan.fresh) return nullptr;
  auto found = readAheadByPath_.find(plan.path);
  if (found == readAheadByPath_.end()) return nullptr;
  Job& early = *found->second;
  // Taken out whether it fits or not: a result is offered once.
  readAheadByPath_.erase(found);
  // The result counts only if the file's stat is the same as when it was read and it was read in
  // the same role. Otherwise null makes the scan read the file itself.
  if (early.plan.isMain != plan.isMain || !(early.plan.stat == plan.stat)) return nullptr;
  return std::move(early.result);
}

// Fills in the result of each job that has none yet. The calling thread returns only when all
// readers are done, so callers may change the cache right after.
void TranscriptScanner::readAll(std::vector<Job>& jobs, Date horizon, AheadLines* ahead) {
  std::vector<std::size_t> order;
  order.reserve(jobs.size());
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (!jobs[i].result) order.push_back(i);
  }
  // With 8 threads and 3 files to read, 3 readers are enough.
  const std::size_t workers = std::min<std::size_t>(threads_, order.size());
  // The first reader serves polls that read one file, as one reader always did; the others
  // read in smaller pieces.
  while (readers_.size() < std::max<std::size_t>(workers, 1)) {
    // Readers stay between calls and are picked by worker number below, so that no two threads
    // share one.
    const std::size_t chunk =
        readers_.empty() ? TranscriptFileScan::readChunk : TranscriptFileScan::readChunk / 4;
    readers_.push_back(std::make_unique<TranscriptFileScan>(clock_, chunk));
  }
  // Largest first, so that no large file is left to one thread at the end while the others
  // wait; each result still goes to its own job.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    // Sizes of 5, 90 and 40 are read in the order 90, 40, 5; equal sizes keep their order of
    // planning.
    return jobs[a].plan.stat.size > jobs[b].plan.stat.size;
  });
  // Fork and join: the cache is only read until every thread is done.
  const ScanCache& cache = cache_->value();
  // Each step writes to its own job alone, so the results need no lock.
  parallelFor(order.size(), threads_, [&](std::size_t i, unsigned worker) {
    Job& job = jobs[order[i]];
    TranscriptFileScan::LineSeen lines;
    if (ahead != nullptr) {
      // The lambda takes the index by value but `ahead` as a pointer, so the receiver must last
      // until the read ends. Its calls come from the reading threads, with several files at once.
      lines = [ahead, index = job.ahead](std::uint64_t at, std::string_view withFeed) {
        ahead->line(index, at, withFeed);
      };
    }
    // A read that gives nothing leaves the result null, and `done` is not called for that file.
    if (auto read = readers_[worker]->read(cache, job.plan, horizon, ahead ? &lines : nullptr)) {
      job.result = std::make_unique<TranscriptFileScan::Result>(std::move(*read));
      if (ahead != nullptr) ahead->done(job.ahead);
    }
  });
  // Big buffers of the extra readers are not kept between polls.
  for (std::size_t i = 1; i < readers_.size(); ++i) readers_[i]->releaseBuffers();
}

Status TranscriptScanner::save() {
  // Keeps two saves from overlapping, and learns first whether the background one failed to encode
  // and left something to write.
  waitForSave();
  if (!dirty_) return Status::success();
  auto bytes = cache_->value().encoded();
  // Returns with dirty_ still set, so a later save tries again.
  if (!bytes) return bytes.error();
  dirty_ = false;
  return writeFileAtomically(cacheFile_, *bytes);
}

void TranscriptScanner::waitForSave() {
  // get() empties the future, so each background save is judged once. A false from it means the
  // cache could not be encoded.
  if (pendingSave_.valid() && !pendingSave_.get()) dirty_ = true;
}

void TranscriptScanner::saveInBackground() {
  const ScanCache& cache = cache_->value();
  try {
    pendingSave_ = std::async(std::launch::async, [&cache, file = cacheFile_] {
      auto bytes = cache.encoded();
      if (!bytes) return false;
      (void)writeFileAtomically(file, *bytes);
      return true;
    });
    // Reached only once the task has started. When starting it throws, dirty_ is still set and the
    // save in the handler writes on this thread.
    dirty_ = false;
  } catch (const std::system_error&) {
    (void)save();
  }
}

void TranscriptScanner::setProjectsDirs(std::vector<fs::path> dirs) {
  if (dirs == projectsDirs_) return;
  if (locatingAhead_.valid()) locatingAhead_.get();  // a walk of the old folders is let go
  projectsDirs_ = std::move(dirs);
  // Makes the locator too old for the next scan, which then walks the new folders. Until then
  // lookups go on answering from the old ones.
  locatorBuiltAt_ = Date::distantPast();
}

void TranscriptScanner::indexMainFiles() {
  mainFiles_.clear();
  // Entries without a main transcript keep the fresh element made here.
  mainFiles_.resize(locator_->size());
  // Runs of entries are indexed side by side on the pool's threads, each into its own places.
  WorkerPool::shared().forEachRun(
      mainFiles_.size(), kRunOfChats,
      [&](std::size_t from, std::size_t to) { indexMainFiles(from, to); });
}

// Indexes the entries from `first` up to `end`, writing only to their places, so runs can go side
// by side. A run of 0 to 20 is done as 0 to 15 and 16 to 19.
void TranscriptScanner::indexMainFiles(std::size_t first, std::size_t end) {
  const auto& states = cache_->value().files;
  // The states of a batch of main transcripts are fetched side by side, then taken.
  constexpr std::size_t kBatch = 16;
  struct Found {
    std::size_t index;
    TranscriptMap::Files files;
    std::uint32_t at;
    std::string_view file;
  };
  std::array<Found, kBatch> found;
  std::array<std::size_t, kBatch> hashes;
  for (std::size_t from = first; from < end; from += kBatch) {
    std::size_t count = 0;
    for (std::size_t index = from; index < std::min(from + kBatch, end); ++index) {
      const auto entry = locator_->entry(index);
      for (std::uint32_t at = 0; at < entry.files.size(); ++at) {
        const std::string_view file = entry.files[at];
        // The first file that matches stands for the id, even when several projects hold one of
        // the same name.
        if (!isMainFile(file, entry.id)) continue;
        found[count] = Found{index, entry.files, at, file};
        hashes[count++] = states.hashOf(file);
        break;
      }
    }
    states.fetchAhead(std::span(hashes.data(), count));
    for (std::size_t i = 0; i < count; ++i) {
      const auto state = states.find(found[i].file, hashes[i]);
      // The state pointer is null for a file not cached yet. The time is unknown until a scan
      // meets the file, which the 0 marks.
      mainFiles_[found[i].index] = MainFile{found[i].files,
                                            state == states.end() ? nullptr : &state->second,
                                            std::numeric_limits<double>::quiet_NaN(),
                                            0,
                                            found[i].at,
                                            hashes[i]};
    }
  }
}

// The pointer leads into the cache and is good until its files change.
const FileScanState* TranscriptScanner::stateOf(std::string_view file) {
  const auto& files = cache_->value().files;
  const auto found = files.find(file);
  return found == files.end() ? nullptr : &found->second;
}

const TranscriptScanner::MainFile* TranscriptScanner::mainFile(
    const std::string& cliSessionId) const {
  if (mainFiles_.empty()) return nullptr;
  const std::size_t index = locator_->indexOf(cliSessionId);
  // One comparison covers an unknown id too, as npos is larger than any size.
  if (index >= mainFiles_.size() || mainFiles_[index].mainAt == MainFile::kNone) return nullptr;
  return &mainFiles_[index];
}

std::optional<fs::path> TranscriptScanner::transcriptURL(const std::string& cliSessionId) const {
  const auto* main = mainFile(cliSessionId);
  if (!main) return std::nullopt;
  return fs::path(main->file());
}

std::optional<std::string_view> TranscriptScanner::transcriptFile(
    const std::string& cliSessionId) const {
  const auto* main = mainFile(cliSessionId);
  if (!main) return std::nullopt;
  return main->file();
}

std::optional<Date> TranscriptScanner::transcriptMtime(const MainFile& main) const {
  // A time from the current scan is taken as it is, even when it says there is none; only a main
  // file the scan did not meet is looked at on disk.
  if (auto known = knownMtime(main, nullptr)) return *known;
  const auto stat = FileStat::get(main.file());
  return stat ? std::optional<Date>(stat->mtime) : std::nullopt;
}

// Two levels of answer: an empty outer optional means the time is not known here, an empty inner
// one means the file is known to have none. Nothing is read from disk for a main file met in the
// latest scan.
std::optional<std::optional<Date>> TranscriptScanner::knownMtime(const MainFile& main,
                                                                 const FileStat::Memo* memo) const {
  if (main.metInScan != 0 && main.metInScan == scans_) return main.mtime();
  if (memo == nullptr) return std::nullopt;
  const std::string_view file = main.file();
  const auto stat = memo->known(file, main.fileHash);
  if (!stat) return std::nullopt;
  // The conditional gives an optional<Date> that is wrapped whole, so a missing file comes back as
  // a known answer without a date.
  return *stat ? std::optional<Date>((*stat)->mtime) : std::nullopt;
}

// Unlike transcriptURL, which gives the first match only, this gives the main transcript of each
// project that has one for the id.
std::vector<fs::path> TranscriptScanner::transcriptURLs(const std::string& cliSessionId) const {
  std::vector<fs::path> result;
  for (const std::string_view file : locator_->filesOf(cliSessionId)) {
    if (isMainFile(file, cliSessionId)) result.push_back(file);
  }
  return result;
}

const FileScanState* TranscriptScanner::mainState(
    const std::optional<std::string>& cliSessionId) const {
  if (!cliSessionId) return nullptr;
  const auto* main = mainFile(*cliSessionId);
  return main ? main->state : nullptr;
}

TranscriptTail TranscriptScanner::tail(const std::optional<std::string>& cliSessionId) const {
  const auto* state = mainState(cliSessionId);
  return state ? state->tail : TranscriptTail{};
}

TranscriptTail TranscriptScanner::tail(const SessionInfo& session) const {
  return tail(session.cliSessionId);
}

const TranscriptTail& TranscriptScanner::tail(const MainFile* main) const {
  // A static, so that the returned reference stays good when there is no state.
  static const TranscriptTail none;
  return main && main->state ? main->state->tail : none;
}

// Only warms the cache for the planning loop, and leaving it out would change no result. It goes
// in steps, each reading what the one before fetched: table slots, then MainFile entries, then
// states and paths.
void TranscriptScanner::fetchPlansAhead(const std::vector<SessionInfo>& sessions,
                                        const std::vector<QuietMain>& quiet, std::size_t from,
                                        std::size_t count) const {
  constexpr std::size_t kMost = 16;
  if (mainFiles_.empty() || from >= sessions.size()) return;
  // The last batch can be short: with 20 sessions and `from` at 16, 4 are left.
  count = std::min({count, kMost, sessions.size() - from});
  std::array<std::size_t, kMost> hashes;
  std::array<const std::string*, kMost> ids;
  std::size_t withId = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (quiet[from + i].located != TranscriptMap::npos) {
      // A quiet chat needs just its MainFile, as the loop reads neither its state nor its path.
      __builtin_prefetch(&mainFiles_[quiet[from + i].located]);
    } else if (const auto& id = sessions[from + i].cliSessionId) {
      ids[withId] = &*id;
      hashes[withId++] = TranscriptMap::hashOf(*id);
    }
  }
  if (withId == 0) return;
  locator_->fetchAhead(std::span(hashes.data(), withId));
  std::array<const MainFile*, kMost> mains;
  std::size_t withMain = 0;
  for (std::size_t i = 0; i < withId; ++i) {
    const std::size_t located = locator_->indexOf(*ids[i], hashes[i]);
    if (located >= mainFiles_.size()) continue;
    __builtin_prefetch(&mainFiles_[located]);
    mains[withMain++] = &mainFiles_[located];
  }
  std::array<std::string_view, kMost> paths;
  std::size_t withPath = 0;
  for (std::size_t i = 0; i < withMain; ++i) {
    if (mains[i]->mainAt == MainFile::kNone) continue;
    if (mains[i]->state != nullptr) __builtin_prefetch(mains[i]->state);
    paths[withPath] = mains[i]->file();
    __builtin_prefetch(paths[withPath++].data());
  }
  FileStat::fetchAhead(std::span(paths.data(), withPath));
}

// Picks out the chats whose only file is a main transcript with nothing to read, judged from the
// memo of file stats without touching the disk. The others, and all of them when there is no memo
// or no index, keep npos and are planned in full.
std::vector<TranscriptScanner::QuietMain> TranscriptScanner::findQuietMains(
    const std::vector<SessionInfo>& sessions, Date horizon) const {
  std::vector<QuietMain> quiet(sessions.size());
  const FileStat::Memo* memo = FileStat::memo();
  if (memo == nullptr || mainFiles_.empty()) return quiet;
  // Runs of chats are looked at side by side on the pool's threads, which only read the
  // tables and the memo, each a batch at a time, every step fetched for the batch at once.
  WorkerPool::shared().forEachRun(
      sessions.size(), kRunOfChats, [&](std::size_t first, std::size_t end) {
        constexpr std::size_t kBatch = 16;
        std::array<std::size_t, kBatch> places;
        std::array<std::size_t, kBatch> hashes;
        std::array<const MainFile*, kBatch> mains;
        for (std::size_t from = first; from < end; from += kBatch) {
          const std::size_t count = std::min(kBatch, end - from);
          std::size_t withId = 0;
          for (std::size_t at = from; at < from + count; ++at) {
            const SessionInfo& session = sessions[at];
            // A chat with earlier sessions is planned in full.
            if (!session.cliSessionId || !session.priorCliSessionIds.empty() ||
                !(session.lastActivityAt > horizon)) {
              continue;
            }
            places[withId] = at;
            hashes[withId++] = TranscriptMap::hashOf(*session.cliSessionId);
          }
          locator_->fetchAhead(std::span(hashes.data(), withId));
          std::size_t withMain = 0;
          for (std::size_t i = 0; i < withId; ++i) {
            const std::size_t located =
                locator_->indexOf(*sessions[places[i]].cliSessionId, hashes[i]);
            if (located >= mainFiles_.size()) continue;
            __builtin_prefetch(&mainFiles_[located]);
            // The arrays are packed in place. withMain never passes i, so no element is
            // overwritten before it is read.
            places[withMain] = places[i];
            mains[withMain++] = &mainFiles_[located];
          }
          std::size_t withPath = 0;
          for (std::size_t i = 0; i < withMain; ++i) {
            // One with files of subagents beside its main transcript is planned in full.
            if (mains[i]->mainAt == MainFile::kNone || mains[i]->files.size() != 1) continue;
            if (mains[i]->state != nullptr) __builtin_prefetch(mains[i]->state);
            places[withPath] = places[i];
            mains[withPath] = mains[i];
            // From here on `hashes` holds those of the file paths; those of the ids are no longer
            // needed.
            hashes[withPath++] = mains[i]->fileHash;
          }
          memo->fetchAhead(std::span(hashes.data(), withPath));
          for (std::size_t i = 0; i < withPath; ++i) {
            const std::string_view file = mains[i]->file();
            const auto stat = memo->known(file, hashes[i]);
            // A stat the memo does not know, or a plan that finds something to read, leaves the
            // chat to the full planning.
            if (!stat || TranscriptFileScan::plan(mains[i]->state, file, *stat, true, horizon)) {
              continue;
            }
            // Each session has its own element, so runs on different threads do not meet. The
            // index is the entry's distance from the start of mainFiles_.
            quiet[places[i]] = QuietMain{
                static_cast<std::size_t>(mains[i] - mainFiles_.data()),
                *stat ? (*stat)->mtime.seconds : std::numeric_limits<double>::quiet_NaN()};
          }
        }
      });
  return quiet;
}

namespace {

// What a chat without buckets has.
const TokenBuckets& noBuckets() {
  // One shared empty value with a lasting address, so callers can hold a reference or pointer to
  // it.
  static const TokenBuckets none;
  return none;
}

}  // namespace

// Appends one element per chat to both lists, in the order of the chats. What the lists held
// before stays.
void TranscriptScanner::findChats(const std::vector<SessionInfo>& chats,
                                  std::vector<const TokenBuckets*>& buckets,
                                  std::vector<const MainFile*>& mains) const {
  const std::size_t firstBuckets = buckets.size();
  const std::size_t firstMain = mains.size();
  // Both lists get their full size before the runs start, because the runs write through plain
  // pointers that a later growth would break.
  buckets.resize(firstBuckets + chats.size());
  mains.resize(firstMain + chats.size());
  // Runs of chats are found side by side on the pool's threads; the tables are only read.
  WorkerPool::shared().forEachRun(chats.size(), kRunOfChats, [&](std::size_t from, std::size_t to) {
    findChats(std::span(chats).subspan(from, to - from), buckets.data() + firstBuckets + from,
              mains.data() + firstMain + from);
  });
}

// Fills both arrays for one run of chats. A chat without buckets gets the shared empty value,
// never null, while one without a main transcript gets a null main.
void TranscriptScanner::findChats(std::span<const SessionInfo> chats, const TokenBuckets** buckets,
                                  const MainFile** mains) const {
  const TokenBuckets& none = noBuckets();
  const auto& table = cache_->value().buckets;
  constexpr std::size_t kBatch = 16;
  std::array<std::size_t, kBatch> idHashes;
  std::array<std::size_t, kBatch> mainHashes;
  std::array<std::size_t, kBatch> located;
  for (std::size_t from = 0; from < chats.size(); from += kBatch) {
    const std::size_t count = std::min(kBatch, chats.size() - from);
    std::size_t withMain = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const SessionInfo& chat = chats[from + i];
      idHashes[i] = table.hashOf(chat.id);
      if (chat.cliSessionId) {
        // A terminal chat's id is its session's, and both tables hash a text alike.
        mainHashes[withMain++] =
            *chat.cliSessionId == chat.id ? idHashes[i] : TranscriptMap::hashOf(*chat.cliSessionId);
      }
    }
    table.fetchAhead(std::span(idHashes.data(), count));
    const bool anyMain = withMain > 0 && !mainFiles_.empty();
    if (anyMain) locator_->fetchAhead(std::span(mainHashes.data(), withMain));
    // `main` counts only the chats with a session id, as mainHashes was filled. If the first of
    // three chats has none, the second uses hash 0 and the third hash 1.
    for (std::size_t i = 0, main = 0; i < count; ++i) {
      const SessionInfo& chat = chats[from + i];
      located[i] = TranscriptMap::npos;
      if (chat.cliSessionId) {
        if (anyMain) located[i] = locator_->indexOf(*chat.cliSessionId, mainHashes[main]);
        ++main;
        // npos fails this test, so chats without an entry fetch nothing.
        if (located[i] < mainFiles_.size()) __builtin_prefetch(&mainFiles_[located[i]]);
      }
    }
    for (std::size_t i = 0; i < count; ++i) {
      const auto found = table.find(chats[from + i].id, idHashes[i]);
      buckets[from + i] = found == table.end() ? &none : &found->second;
      const MainFile* main = nullptr;
      if (located[i] < mainFiles_.size() && mainFiles_[located[i]].mainAt != MainFile::kNone) {
        main = &mainFiles_[located[i]];
        if (main->state != nullptr) __builtin_prefetch(main->state);
      }
      mains[from + i] = main;
    }
  }
}

const TokenBuckets& TranscriptScanner::buckets(const std::string& chatId) const {
  const auto& buckets = cache_->value().buckets;
  const auto found = buckets.find(chatId);
  return found == buckets.end() ? noBuckets() : found->second;
}

std::optional<LiveWork> TranscriptScanner::work(const SessionInfo& session, Date now) const {
  const auto* state = mainState(session.cliSessionId);
  if (!state || !state->work) return std::nullopt;
  return state->work->live(now).brief();
}

std::optional<WorkSeed> TranscriptScanner::workSeed(const fs::path& transcript) const {
  auto state = cache_->value().files.find(transcript.string());
  // No seed for a transcript that is not cached or whose state holds no work.
  if (state == cache_->value().files.end() || !state->second.work) return std::nullopt;
  return WorkSeed{*state->second.work, state->second.offset};
}

std::optional<Date> TranscriptScanner::agentWrite(const SessionInfo& session, Date now) const {
  return session.cliSessionId ? agentWrite(mainFile(*session.cliSessionId), now) : std::nullopt;
}

// The main transcript's cached work is asked first, so the subagents' files are looked into only
// when it knows of a background agent.
std::optional<Date> TranscriptScanner::agentWrite(const MainFile* main, Date now) const {
  if (!main || !main->state || !main->state->work) return std::nullopt;
  const std::optional<Date> earliest = main->state->work->earliestBackgroundAgent(now);
  if (!earliest) return std::nullopt;
  // The search starts 5 before the earliest agent: an earliest of 100 asks from 95.
  return Subagents::lastWrite(main->file(), *earliest - 5);
}

}  // namespace nimbrel
