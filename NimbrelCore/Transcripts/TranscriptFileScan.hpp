#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "NimbrelCore/Transcripts/ScanCache.hpp"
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
  // Bytes asked for per read.
  static constexpr std::size_t readChunk = 4194304;

  explicit TranscriptFileScan(std::shared_ptr<const Clock> clock = systemClock());
  ~TranscriptFileScan();
  TranscriptFileScan(TranscriptFileScan&&) noexcept;
  TranscriptFileScan& operator=(TranscriptFileScan&&) noexcept;

  // Reads what was appended to `file` since its state in `cache.files` (keyed by the path's
  // string) and adds its tokens to `cache.buckets[sessionId]`. Returns true when the file was
  // read and its state stored; false (and the cache untouched) when the file cannot be
  // examined or opened, nothing was appended, or it was never read and is older than
  // `horizon`. A file shorter than its stored offset is read again from its start.
  bool scanFile(ScanCache& cache, const std::filesystem::path& file, const std::string& sessionId,
                bool isMain, Date horizon);

 private:
  class ChunkBuffer;

  TranscriptLineReader reader_;
  // Kept from file to file: one chunk and the incomplete line carried over from the last.
  std::unique_ptr<ChunkBuffer> buffer_;
};

}  // namespace nimbrel
