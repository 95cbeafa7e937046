#include "NimbrelCore/Transcripts/TranscriptFileScan.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "NimbrelCore/Engine/FileStat.hpp"
#include "Platform/OutsideFile.hpp"

namespace nimbrel {

// Bytes read from a transcript; unlike a vector it does not clear the memory it adds.
class TranscriptFileScan::ChunkBuffer {
 public:
  char* data() { return bytes_.get(); }
  std::size_t capacity() const { return capacity_; }

  // Room for `size` bytes, keeping the first `keep`.
  void reserve(std::size_t size, std::size_t keep) {
    if (size <= capacity_) return;
    const std::size_t grown = std::max(size, capacity_ + capacity_ / 2);
    std::unique_ptr<char[]> bigger(new char[grown]);
    if (keep > 0) std::memcpy(bigger.get(), bytes_.get(), keep);
    bytes_ = std::move(bigger);
    capacity_ = grown;
  }

  // Gives back memory beyond the first `keep` bytes.
  void shrink(std::size_t keep) {
    std::unique_ptr<char[]> smaller(new char[keep]);
    if (keep > 0) std::memcpy(smaller.get(), bytes_.get(), keep);
    bytes_ = std::move(smaller);
    capacity_ = keep;
  }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t capacity_ = 0;
};

TranscriptFileScan::TranscriptFileScan(std::shared_ptr<const Clock> clock)
    : reader_(std::move(clock)), buffer_(std::make_unique<ChunkBuffer>()) {}
TranscriptFileScan::~TranscriptFileScan() = default;
TranscriptFileScan::TranscriptFileScan(TranscriptFileScan&&) noexcept = default;
TranscriptFileScan& TranscriptFileScan::operator=(TranscriptFileScan&&) noexcept = default;

bool TranscriptFileScan::scanFile(ScanCache& cache, const std::filesystem::path& file,
                                  const std::string& sessionId, bool isMain, Date horizon) {
  const std::string path = file.string();
  const auto stat = FileStat::get(path);
  if (!stat || stat->isDir) return false;

  // Decided on the stored offset first: an unchanged file costs no copy of its state.
  const auto known = cache.files.find(path);
  // Truncated or replaced when shorter than what was read: start again with a fresh state.
  const bool fresh = known == cache.files.end() || stat->size < known->second.offset;
  const std::uint64_t offset = fresh ? 0 : known->second.offset;
  if (offset == stat->size) return false;
  if (offset == 0 && stat->mtime < horizon) return false;

  auto input = OutsideFile::open(file);
  if (!input) return false;
  FileScanState state = fresh ? FileScanState{} : known->second;
  state.isMain = isMain;

  TokenBuckets& buckets = cache.buckets[sessionId];
  // One chunk plus the incomplete line carried over from the previous one, and room after
  // the data that the line reader may read past a line's end.
  ChunkBuffer& buffer = *buffer_;
  std::size_t pending = 0;
  std::uint64_t readPosition = state.offset;
  while (true) {
    const std::uint64_t left = stat->size > readPosition ? stat->size - readPosition : 0;
    // Ask for what the file held at the stat, at least a page so growth since is seen too.
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(readChunk, std::max<std::uint64_t>(left, 4096)));
    buffer.reserve(pending + want + TranscriptLineReader::padding, pending);
    const ssize_t got = input->readAt(buffer.data() + pending, want, readPosition);
    if (got <= 0) break;
    readPosition += static_cast<std::uint64_t>(got);
    const std::size_t filled = pending + static_cast<std::size_t>(got);

    const char* data = buffer.data();
    std::size_t lineStart = 0;
    std::size_t searchFrom = pending;  // the carried-over bytes hold no LF
    while (searchFrom < filled) {
      const void* found = std::memchr(data + searchFrom, '\n', filled - searchFrom);
      if (!found) break;
      const std::size_t lf = static_cast<std::size_t>(static_cast<const char*>(found) - data);
      reader_.processPaddedLine(std::string_view(data + lineStart, lf - lineStart), state, buckets,
                                horizon);
      state.offset += lf - lineStart + 1;
      lineStart = lf + 1;
      searchFrom = lineStart;
    }
    pending = filled - lineStart;
    if (pending > 0 && lineStart > 0) std::memmove(buffer.data(), data + lineStart, pending);
    // A long line may have grown the buffer far past one chunk; let that memory go.
    if (buffer.capacity() > 2 * (pending + readChunk)) buffer.shrink(pending);
  }

  state.mtime = stat->mtime;
  cache.files[path] = std::move(state);
  return true;
}

}  // namespace nimbrel
