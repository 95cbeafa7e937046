#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "NimbrelCore/Base/FileStat.hpp"
#include "NimbrelCore/Transcripts/ScanCache.hpp"
#include "NimbrelCore/Transcripts/TokenBuckets.hpp"
#include "NimbrelCore/Transcripts/TranscriptFileScan.hpp"
#include "NimbrelCore/Transcripts/TranscriptLocator.hpp"
#include "NimbrelCore/Transcripts/WorkTracker.hpp"
#include "NimbrelProtocol/Date.hpp"
#include "NimbrelProtocol/Models/LiveWork.hpp"
#include "NimbrelProtocol/Models/SessionInfo.hpp"
#include "NimbrelProtocol/Models/TranscriptTail.hpp"
#include "Platform/BackgroundLoad.hpp"
#include "Platform/Clock.hpp"
#include "Platform/Expected.hpp"

namespace nimbrel {

// A work tracker with the byte offset of the transcript up to which it has read.
struct WorkSeed {
  WorkTracker tracker;
  std::uint64_t offset = 0;

  WorkSeed() = default;
  WorkSeed(WorkTracker tracker, std::uint64_t offset)
      : tracker(std::move(tracker)), offset(offset) {}
};

// The engine's long-lived reader of Claude Code transcripts: once per poll it reads the new
// lines of the given chats' transcripts into the scan cache (tails, token buckets, live work),
// drops what aged out and saves the cache now and then. No lock: one owner, one thread.
class TranscriptScanner {
 public:
  static constexpr double retention = TranscriptFileScan::retention;
  static constexpr double locatorMaxAge = 60;
  static constexpr double saveInterval = 60;

  // Loads the cache from `cacheFile` (an empty cache when it cannot be used) on a thread of its
  // own, so the caller goes on meanwhile; the first use waits for it. Never fails.
  TranscriptScanner(std::filesystem::path cacheFile, std::filesystem::path projectsDir,
                    std::shared_ptr<const Clock> clock = systemClock());
  // Waits for a write scan() started.
  ~TranscriptScanner();
  // A move carries a write in progress along: it reads the cache where it stays.
  TranscriptScanner(TranscriptScanner&&) = default;
  TranscriptScanner& operator=(TranscriptScanner&&) = delete;

  // Reads new transcript lines of the chats active within the horizon; true when a file was
  // read. Files with something to read are spread over up to threads() worker threads, and
  // what each gave is stored in the order of the chats and their files, so the cache comes
  // out the same whatever the number of threads. Returns once every file is done. A changed
  // cache is written at most once a minute, on a thread of its own (see waitForSave).
  bool scan(const std::vector<SessionInfo>& sessions, Date now);
  // When the next scan would walk the projects folders again for their age, starts that walk
  // now on a thread of its own, so that it runs while the caller lists its chats; the scan
  // takes it, and walks again only for a chat newer than it that it does not know.
  void locateAhead(Date now);
  // The walk of the projects folders takes folders other walkers read from `shared`. Set
  // before the first scan.
  void shareListings(std::shared_ptr<SharedListings> shared) {
    finder_->shareListings(std::move(shared));
  }

  // What a read ahead hands on, on the threads that read: every line of the file at `index` in
  // the list, with its offset and line feed, and then that the file was read to its end.
  class AheadLines {
   public:
    virtual void line(std::size_t index, std::uint64_t at, std::string_view withFeed) = 0;
    virtual void done(std::size_t index) = 0;

   protected:
    ~AheadLines() = default;
  };
  // Reads those of `paths` (each a chat's main transcript) that a scan at `now` would read from
  // their start, side by side as a scan does. The next scan takes what each gave instead of
  // reading the file again, when it reads the file for its main chat and finds it unchanged;
  // it drops the rest.
  void readAhead(const std::vector<std::string_view>& paths, AheadLines& lines, Date now);

  // As many threads as the processors this process may use, at most 16.
  static unsigned defaultThreads();
  unsigned threads() const { return threads_; }
  // At least 1.
  void setThreads(unsigned count);

  // A chat's main transcript and its scan state (null before it is read).
  struct MainFile {
    static constexpr std::uint32_t kNone = UINT32_MAX;

    TranscriptMap::Files files;  // all of the id's, the locator's
    const FileScanState* state = nullptr;
    // The file's modification date as the scan that last planned it found it, in seconds; not a
    // number when that scan could not look at it.
    double mtimeSeconds = std::numeric_limits<double>::quiet_NaN();
    std::uint32_t metInScan = 0;   // that scan
    std::uint32_t mainAt = kNone;  // the main transcript's place in `files`
    // The hash of file() under which the scan cache and a poll's memo find it (the two hash a
    // path alike), worked out once when the main transcripts are indexed.
    std::size_t fileHash = 0;

    // The locator's; empty for an id without a main transcript.
    std::string_view file() const { return mainAt == kNone ? std::string_view{} : files[mainAt]; }
    std::optional<Date> mtime() const {
      return std::isnan(mtimeSeconds) ? std::nullopt : std::optional<Date>(Date{mtimeSeconds});
    }
  };
  // The main transcript of a Claude Code session id, found once for the several questions a
  // poll asks about one chat; null when none is located. Valid until the next scan.
  const MainFile* mainFile(const std::string& cliSessionId) const;

  // Chats (or index entries) one thread of the process's pool takes at a time in the passes
  // over all of them.
  static constexpr std::size_t kRunOfChats = 2048;

  // What buckets(chat.id) and mainFile(*chat.cliSessionId) give for each of `chats`, appended
  // in order, found a batch of chats at a time: each step of the lookups of a batch (the slots,
  // the records, the keys, the states) is started for all of them before the first is taken, so
  // that over many chats the lookups wait on memory side by side rather than one after another.
  void findChats(const std::vector<SessionInfo>& chats, std::vector<const TokenBuckets*>& buckets,
                 std::vector<const MainFile*>& mains) const;

  // Readers of the cache; none of them touches the disk.
  TranscriptTail tail(const std::optional<std::string>& cliSessionId) const;
  TranscriptTail tail(const SessionInfo& session) const;
  // The tail kept for a main transcript, the empty tail without one; valid until the next scan.
  const TranscriptTail& tail(const MainFile* main) const;
  const TokenBuckets& buckets(const std::string& chatId) const;
  std::optional<LiveWork> work(const SessionInfo& session, Date now) const;
  std::optional<WorkSeed> workSeed(const std::filesystem::path& transcript) const;
  // When the chat's running background subagents last wrote, for a chat whose main transcript
  // is quiet while they work.
  std::optional<Date> agentWrite(const SessionInfo& session, Date now) const;
  std::optional<Date> agentWrite(const MainFile* main, Date now) const;
  // The located file named "<id>.jsonl" (the first, or all of them).
  std::optional<std::filesystem::path> transcriptURL(const std::string& cliSessionId) const;
  std::vector<std::filesystem::path> transcriptURLs(const std::string& cliSessionId) const;
  // When the main transcript was last modified (nothing when it cannot be examined): as the
  // last scan found it when that scan planned it, else examined now.
  std::optional<Date> transcriptMtime(const MainFile& main) const;
  // What transcriptMtime gives when the last scan or `memo` knows it, without a look at the
  // file; nothing otherwise. Other threads may ask it while the memo's own thread waits for them.
  std::optional<std::optional<Date>> knownMtime(const MainFile& main,
                                                const FileStat::Memo* memo) const;
  // The path of transcriptURL without a copy (nothing when none is located); valid until the
  // next scan.
  std::optional<std::string_view> transcriptFile(const std::string& cliSessionId) const;

  // Writes the cache when it changed. A failed write is reported, and the cache still counts
  // as written (the next change writes it again); a failed encoding keeps it changed.
  Status save();
  // Returns once the write a scan started is done.
  void waitForSave();

  const std::vector<std::filesystem::path>& projectsDirs() const { return projectsDirs_; }
  // A different list makes the next scan walk the folders again.
  void setProjectsDirs(std::vector<std::filesystem::path> dirs);

  const ScanCache& cache() const { return cache_->value(); }
  bool dirty() const { return dirty_; }
  Date locatorBuiltAt() const { return locatorBuiltAt_; }

 private:
  // A file to read and, once read, what it gave: on the heap, so that a result is written once
  // and then only handed on.
  struct Job {
    TranscriptFileScan::Plan plan;
    const std::string* sessionId;
    std::unique_ptr<TranscriptFileScan::Result> result;
    std::size_t ahead = 0;  // its place in the list read ahead, when it is read ahead
  };
  bool locatorIsStale(const std::vector<SessionInfo>& sessions, Date now) const;
  // Reads the files of the jobs that hold no result yet, handing their lines to `ahead` when
  // given.
  void readAll(std::vector<Job>& jobs, Date horizon, AheadLines* ahead = nullptr);
  // The result read ahead for a plan, when the file is the same as then.
  std::unique_ptr<TranscriptFileScan::Result> takeReadAhead(const TranscriptFileScan::Plan& plan);
  const FileScanState* mainState(const std::optional<std::string>& cliSessionId) const;
  // A chat whose one transcript, its main one, has nothing to read: the place of its entry in
  // mainFiles_ (npos for any other chat) and the transcript's modification date in seconds.
  struct QuietMain {
    std::size_t located = TranscriptMap::npos;
    double mtimeSeconds = std::numeric_limits<double>::quiet_NaN();
  };
  // Each of `sessions` with such a transcript, as far as this thread's memo knows the file;
  // every other chat's is npos.
  std::vector<QuietMain> findQuietMains(const std::vector<SessionInfo>& sessions,
                                        Date horizon) const;
  // Starts bringing into the cache what planning the next `count` chats from `from` on reads
  // first of each one's main transcript: its place in the locator, its index entry, its state
  // and the poll's answer for its path, each step for all of them before the next (of a quiet
  // one, its index entry only).
  void fetchPlansAhead(const std::vector<SessionInfo>& sessions,
                       const std::vector<QuietMain>& quiet, std::size_t from,
                       std::size_t count) const;
  // Resolves every main transcript again; needed whenever the locator or the set of files
  // in the cache changes.
  void indexMainFiles();
  void indexMainFiles(std::size_t from, std::size_t to);
  // findChats for a run of chats, into the places given.
  void findChats(std::span<const SessionInfo> chats, const TokenBuckets** buckets,
                 const MainFile** mains) const;
  // The cache's state of a file, null when it has none.
  const FileScanState* stateOf(std::string_view file);
  // Starts writing the cache on a thread of its own.
  void saveInBackground();

  static ScanCache load(const std::filesystem::path& file);

  // On the heap, so that a write in progress reads it at the same place after a move.
  std::unique_ptr<BackgroundLoad<ScanCache>> cache_;
  std::shared_ptr<const TranscriptMap> locator_ = std::make_shared<const TranscriptMap>();
  // The main transcript of each of the locator's entries, in the locator's order, so that the
  // many lookups of a poll cost one hash each while nothing changes. Views of the locator's
  // paths, made again with every new locator; empty until the first scan indexes them.
  std::vector<MainFile> mainFiles_;
  std::uint32_t scans_ = 0;  // scans begun; a main file is marked with the last that met it
  Date locatorBuiltAt_ = Date::distantPast();
  bool dirty_ = false;
  Date lastSave_ = Date::distantPast();
  std::filesystem::path cacheFile_;
  std::vector<std::filesystem::path> projectsDirs_;
  // On the heap, so that a walk ahead finds it at the same place after a move.
  std::unique_ptr<TranscriptLocator> finder_ = std::make_unique<TranscriptLocator>();
  std::future<std::shared_ptr<const TranscriptMap>> locatingAhead_;
  Date locatedAheadAt_ = Date::distantPast();
  std::shared_ptr<const Clock> clock_;
  unsigned threads_ = defaultThreads();
  // One reader per thread, each with its own parser and buffers; the first serves one file.
  std::vector<std::unique_ptr<TranscriptFileScan>> readers_;
  // The files read ahead of the next scan, a list per call, and those with a result by path
  // (views of theirs).
  std::vector<std::vector<Job>> readAhead_;
  std::unordered_map<std::string_view, Job*> readAheadByPath_;
  // The write scan() started: it reads the cache as the readers above do, so the cache stays
  // as it is until it is done. Gives whether the cache could be encoded.
  std::future<bool> pendingSave_;
};

}  // namespace nimbrel
