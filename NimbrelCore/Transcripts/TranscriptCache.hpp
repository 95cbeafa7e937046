#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "NimbrelCore/Transcripts/ChatFeed.hpp"
#include "NimbrelCore/Transcripts/TranscriptHistory.hpp"
#include "NimbrelProtocol/Api/ChatMessage.hpp"
#include "Platform/Clock.hpp"

namespace nimbrel {

// The histories of the few transcripts opened last, one per file, the least recently used
// dropped first; pages them by cursor text (reading older chunks as needed) or by message
// index (reading the whole file once). A replaced or shortened file gets a new history. One
// lock held for every operation, file reads and the seed source included: the seed source must
// not call back into the cache.
class TranscriptCache {
 public:
  static constexpr std::uint64_t liveWindow = 4 << 20;
  static constexpr std::uint64_t chunk = 1 << 20;

  struct Opened {
    MessagesPage page;
    ChatFeed feed;  // the caller's own copy, to poll for what comes next
  };
  struct OpenedWhole {
    std::vector<ChatMessage> messages;
    ChatFeed feed;
  };

  explicit TranscriptCache(std::size_t capacity, WorkSeedSource workSeed = {},
                           std::shared_ptr<const Clock> clock = systemClock());

  // The newest page; a file that cannot be read gives an empty page and a feed from byte 0.
  Opened open(const std::filesystem::path& url, std::int64_t limit);
  // Every message of the transcript.
  OpenedWhole open(const std::filesystem::path& url);
  // Paged by cursor text: absent for the newest page; one that cannot be read gives an empty
  // page.
  MessagesPage page(const std::filesystem::path& url, const std::optional<std::string>& cursor,
                    std::int64_t limit);
  // Paged by message index: the page ends before message `before` (the end when absent or
  // past it); a negative index gives an empty page.
  MessagesPage page(const std::filesystem::path& url, std::optional<std::int64_t> before,
                    std::int64_t limit);

 private:
  struct Entry {
    std::shared_ptr<TranscriptHistory> history;
    std::uint64_t used = 0;
  };

  // The file's history, brought up to date, made anew or dropped; with the lock held.
  std::shared_ptr<TranscriptHistory> history(const std::filesystem::path& url);
  static bool stillSame(const TranscriptHistory& history);

  std::mutex mutex_;
  const std::size_t capacity_;
  const WorkSeedSource workSeed_;
  const std::shared_ptr<const Clock> clock_;
  std::map<std::string, Entry> entries_;
  std::uint64_t uses_ = 0;
};

}  // namespace nimbrel
