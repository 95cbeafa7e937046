/*
 * Keeps recently opened transcript histories in memory and serves pages and live feeds from them.
 * The public calls take the mutex and go through history(), which polls a kept entry if its file
 * still matches, or else builds a new one and evicts the least recently used. Results are copied
 * out under the lock, so callers share no state with the cache.
 */
#include "NimbrelCore/Transcripts/TranscriptCache.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace nimbrel {

TranscriptCache::TranscriptCache(std::size_t capacity, WorkSeedSource workSeed,
                                 std::shared_ptr<const Clock> clock)
    : capacity_(capacity), workSeed_(std::move(workSeed)), clock_(std::move(clock)) {}

// The feed can go on only in the same file, by file number, that still holds at least the bytes
// already read.
bool TranscriptCache::stillSame(const TranscriptHistory& history) {
  const auto now = TranscriptHistory::stat(history.url());
  return now && now->file == history.file() && now->size >= history.feed().offset();
}

std::shared_ptr<TranscriptHistory> TranscriptCache::history(const std::filesystem::path& url) {
  const std::string key = url.string();
  if (auto found = entries_.find(key); found != entries_.end()) {
    auto& entry = found->second;
    if (stillSame(*entry.history)) {
      entry.history->feed().poll();
      entry.used = ++uses_;
      return entry.history;
    }
  }

  auto made = TranscriptHistory::make(url, liveWindow, chunk, workSeed_, clock_);
  if (!made) {
    // An entry that no longer matches its file must not stay behind when no new history can be
    // made.
    entries_.erase(key);
    return nullptr;
  }
  auto history = std::make_shared<TranscriptHistory>(std::move(*made));
  // The file may have been replaced since make() read it; polling would then mix two files, and
  // the next call builds a new history.
  if (stillSame(*history)) history->feed().poll();
  entries_.insert_or_assign(key, Entry{history, ++uses_});

  // Each call adds at most one entry, so one eviction is enough. With capacity 0 the new entry
  // itself goes, and the returned pointer keeps the history alive.
  if (entries_.size() > capacity_) {
    const auto oldest = std::min_element(entries_.begin(), entries_.end(), [](auto& a, auto& b) {
      return a.second.used < b.second.used;
    });
    entries_.erase(oldest);
  }
  return history;
}

TranscriptCache::Opened TranscriptCache::open(const std::filesystem::path& url,
                                              std::int64_t limit) {
  std::lock_guard lock(mutex_);
  // Braces evaluate left to right: the page is built before the feed is copied, and the lock keeps
  // other polls from coming between.
  if (auto found = history(url)) return {found->page(std::nullopt, limit), found->feed().copy()};
  return {MessagesPage{}, ChatFeed(url, clock_)};
}

TranscriptCache::OpenedWhole TranscriptCache::open(const std::filesystem::path& url) {
  std::lock_guard lock(mutex_);
  if (auto found = history(url)) {
    found->load(0, std::numeric_limits<std::int64_t>::max());
    return {found->feed().all(), found->feed().copy()};
  }
  return {{}, ChatFeed(url, clock_)};
}

MessagesPage TranscriptCache::page(const std::filesystem::path& url,
                                   const std::optional<std::string>& cursor, std::int64_t limit) {
  std::lock_guard lock(mutex_);
  std::optional<TranscriptCursor> position;
  if (cursor) {
    position = TranscriptCursor::from(*cursor);
    if (!position) return {};
  }
  if (auto found = history(url)) return found->page(position, limit);
  return {};
}

MessagesPage TranscriptCache::page(const std::filesystem::path& url,
                                   std::optional<std::int64_t> before, std::int64_t limit) {
  if (before && *before < 0) return {};
  std::vector<ChatMessage> selected;
  std::int64_t lo = 0;
  {
    std::lock_guard lock(mutex_);
    const auto found = history(url);
    if (!found) return {};
    found->load(0, std::numeric_limits<std::int64_t>::max());
    const auto& all = found->feed().all();
    const auto count = static_cast<std::int64_t>(all.size());
    const std::int64_t hi = std::min(count, before.value_or(count));
    // With 100 messages, no `before` and limit 30, lo is 70 and becomes the next `before`. At lo 0
    // none is set, which ends the paging. A limit below 1 counts as 1.
    lo = std::max<std::int64_t>(hi - std::max<std::int64_t>(limit, 1), 0);
    selected.assign(all.begin() + lo, all.begin() + hi);
  }
  MessagesPage page;
  page.messages = std::move(selected);
  if (lo > 0) page.before = lo;
  return page;
}

}  // namespace nimbrel
