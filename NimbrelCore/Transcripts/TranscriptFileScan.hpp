#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "NimbrelCore/Base/FileStat.hpp"
#include "NimbrelCore/Transcripts/ScanCache.hpp"
#include "NimbrelCore/Transcripts/TranscriptBytes.hpp"
#include "NimbrelCore/Transcripts/TranscriptLineReader.hpp"
#include "NimbrelProtocol/Date.hpp"
#include "Platform/Clock.hpp"

namespace nimbrel {

// Reads transcripts incrementally into a ScanCache: only the bytes appended since a file's
// stored offset, in bounded chunks, each complete line handed to the line reader once.
// Used from one thread at a time.
class TranscriptFileScan {
 public:
  // How far back transcripts matter (7 days and 6 hours): the horizon is now minus this.
  static constexpr double retention = 626400;
  // The most a read may ask for.
  static constexpr std::size_t readChunk = 4194304;
  // What a read asks for: a copy this small lands in the core's own cache, where the line
  // reader finds the lines right after. Filling a buffer of megabytes at once spills that cache,
  // and the system then takes about three times as long per byte to copy into it.
  static constexpr std::size_t readStep = 131072;

  // `chunk`: the buffer kept from file to file, and the most a read asks for (never more than
  // `readStep`); readers that run side by side keep less, so that their buffers together stay
  // small. `lineCap`: the longest line read; a longer one is skipped to its line feed and counts
  // nothing.
  explicit TranscriptFileScan(std::shared_ptr<const Clock> clock = systemClock(),
                              std::size_t chunk = readChunk,
                              std::size_t lineCap = TranscriptBytes::maxLine);
  ~TranscriptFileScan();
  TranscriptFileScan(TranscriptFileScan&&) noexcept;
  TranscriptFileScan& operator=(TranscriptFileScan&&) noexcept;

  // What a scan of one file is to do, decided from the cache and one look at the file.
  struct Plan {
    std::string path;
    FileStat stat;
    bool isMain = true;
    bool fresh = true;    // never read: starts from a fresh state at offset 0
    bool shrunk = false;  // shorter than what was read: nothing to read, the offset moves back
    // Where reading starts inside a line over the cap that an earlier read passed over up to
    // here (0: at the state's offset).
    std::uint64_t skipTo = 0;
  };
  // The state and token additions of one file read, to be stored by apply().
  struct Result {
    FileScanState state;
    TokenJournal tokens;
    std::optional<LongLine> longLine;  // the read ended inside a line over the cap
  };

  // Reads what was appended to `file` since its state in `cache.files` (keyed by the path's
  // string) and adds its tokens to `cache.buckets[sessionId]`. Returns true when the file's
  // state was stored; false (and the cache untouched) when the file cannot be examined or
  // opened, nothing was appended, or it was never read and is older than `horizon`.
  // A file shorter than its stored offset was cut: what it gave stays counted, and reading
  // goes on from its new end, so no line is counted twice.
  bool scanFile(ScanCache& cache, const std::filesystem::path& file, const std::string& sessionId,
                bool isMain, Date horizon);

  // The three steps of scanFile, so that files can be read on several threads: plan() and
  // apply() on the cache's owner, read() on any thread with its own TranscriptFileScan while
  // nobody changes the cache.
  static std::optional<Plan> plan(const ScanCache& cache, const std::string& file, bool isMain,
                                  Date horizon);
  // The same from the file's state in the cache and its examination, both found by the caller
  // (null when the cache has none; nothing when the file cannot be examined), and the long
  // line the cache knows at its end (null for none, or to plan as if there were none).
  static std::optional<Plan> plan(const FileScanState* known, std::string_view file,
                                  const std::optional<FileStat>& stat, bool isMain, Date horizon,
                                  const LongLine* longLine = nullptr);
  // Given every whole line a read takes, at its offset in the file, with its line feed.
  using LineSeen = std::function<void(std::uint64_t at, std::string_view withFeed)>;
  std::optional<Result> read(const ScanCache& cache, const Plan& plan, Date horizon,
                             const LineSeen* seen = nullptr);
  static void apply(ScanCache& cache, const std::string& sessionId, const Plan& plan,
                    Result result);

  // Gives back the memory kept for the next file.
  void releaseBuffers();

 private:
  class ChunkBuffer;

  std::size_t chunk_;
  std::size_t lineCap_;
  TranscriptLineReader reader_;
  // Kept from file to file: one chunk and the incomplete line carried over from the last.
  std::unique_ptr<ChunkBuffer> buffer_;
};

}  // namespace nimbrel
