#include "NimbrelCore/Transcripts/TranscriptFileScan.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "NimbrelCore/Base/FileStat.hpp"
#include "Platform/OutsideFile.hpp"
#include "Platform/Prefault.hpp"

namespace nimbrel {

// Bytes read from a transcript; unlike a vector it does not clear the memory it adds. It is
// resized in place where it can be: a buffer of a chunk or more lives in pages of its own, which
// the system grows or cuts without copying them, so the pages the reads have filled stay with
// it and are not touched afresh.
class TranscriptFileScan::ChunkBuffer {
 public:
  ChunkBuffer() = default;
  ChunkBuffer(const ChunkBuffer&) = delete;
  ChunkBuffer& operator=(const ChunkBuffer&) = delete;
  ~ChunkBuffer() { std::free(bytes_); }

  char* data() { return bytes_; }
  std::size_t capacity() const { return capacity_; }

  // Room for `size` bytes, keeping those it holds.
  void reserve(std::size_t size) {
    if (size <= capacity_) return;
    resize(std::max(size, capacity_ + capacity_ / 2));
  }

  // Gives back memory beyond the first `keep` bytes.
  void shrink(std::size_t keep) {
    if (keep == 0) {
      std::free(std::exchange(bytes_, nullptr));
      capacity_ = 0;
    } else if (keep < capacity_) {
      resize(keep);
    }
  }

 private:
  void resize(std::size_t size) {
    void* resized = std::realloc(bytes_, size);
    if (resized == nullptr) throw std::bad_alloc();
    bytes_ = static_cast<char*>(resized);
    // Room added is room the next reads fill.
    if (size > capacity_) prefault(bytes_ + capacity_, size - capacity_);
    capacity_ = size;
  }

  char* bytes_ = nullptr;
  std::size_t capacity_ = 0;
};

TranscriptFileScan::TranscriptFileScan(std::shared_ptr<const Clock> clock, std::size_t chunk,
                                       std::size_t lineCap)
    : chunk_(std::max<std::size_t>(chunk, 4096)),
      lineCap_(lineCap),
      reader_(std::move(clock), std::min(TranscriptLineReader::defaultKeptCapacity, chunk_ / 4)),
      buffer_(std::make_unique<ChunkBuffer>()) {}
TranscriptFileScan::~TranscriptFileScan() = default;
TranscriptFileScan::TranscriptFileScan(TranscriptFileScan&&) noexcept = default;
TranscriptFileScan& TranscriptFileScan::operator=(TranscriptFileScan&&) noexcept = default;

bool TranscriptFileScan::scanFile(ScanCache& cache, const std::filesystem::path& file,
                                  const std::string& sessionId, bool isMain, Date horizon) {
  const auto planned = plan(cache, file, isMain, horizon);
  if (!planned) return false;
  auto result = read(cache, *planned, horizon);
  if (!result) return false;
  apply(cache, sessionId, *planned, std::move(*result));
  return true;
}

std::optional<TranscriptFileScan::Plan> TranscriptFileScan::plan(const ScanCache& cache,
                                                                 const std::string& file,
                                                                 bool isMain, Date horizon) {
  const auto known = cache.files.find(file);
  return plan(known == cache.files.end() ? nullptr : &known->second, file, FileStat::get(file),
              isMain, horizon, cache.longLineOf(file));
}

std::optional<TranscriptFileScan::Plan> TranscriptFileScan::plan(
    const FileScanState* known, std::string_view file, const std::optional<FileStat>& stat,
    bool isMain, Date horizon, const LongLine* longLine) {
  if (!stat || stat->isDir) return std::nullopt;
  // Decided on the stored offset first: an unchanged file costs no copy of its state or path.
  const bool fresh = known == nullptr;
  const std::uint64_t offset = fresh ? 0 : known->offset;
  if (offset == stat->size) return std::nullopt;
  // A line over the cap still without its line feed is not read again: reading goes on where
  // the last read of it stopped, and a file that has not grown past that is not opened. One
  // cut inside the line is read from the line's start.
  std::uint64_t skipTo = 0;
  if (longLine && !fresh && longLine->from == offset && stat->size >= longLine->readTo) {
    if (stat->size == longLine->readTo) return std::nullopt;
    skipTo = longLine->readTo;
  }
  if (offset == 0 && stat->mtime < horizon) return std::nullopt;
  Plan planned;
  planned.path = file;
  planned.stat = *stat;
  planned.isMain = isMain;
  planned.fresh = fresh;
  planned.shrunk = !fresh && stat->size < offset;
  planned.skipTo = skipTo;
  return planned;
}

std::optional<TranscriptFileScan::Result> TranscriptFileScan::read(const ScanCache& cache,
                                                                   const Plan& plan, Date horizon,
                                                                   const LineSeen* seen) {
  Result result;
  if (!plan.fresh) result.state = cache.files.at(plan.path);
  FileScanState& state = result.state;
  state.isMain = plan.isMain;
  state.mtime = plan.stat.mtime;
  if (plan.shrunk) {
    // Cut: its lines up to the new end were read already.
    state.offset = plan.stat.size;
    return result;
  }

  auto input = OutsideFile::open(plan.path);
  if (!input) return std::nullopt;

  // One chunk plus the incomplete line carried over from the previous one, and room after
  // the data that the line reader may read past a line's end.
  ChunkBuffer& buffer = *buffer_;
  std::size_t pending = 0;
  // Inside a line longer than the cap: its bytes are dropped as they come, up to its line
  // feed, so that a file without line feeds costs a capped buffer, not its size. A line an
  // earlier read stopped inside is read on from where that read stopped.
  bool skipping = plan.skipTo > state.offset;
  std::uint64_t readPosition = skipping ? plan.skipTo : state.offset;
  while (true) {
    const std::uint64_t left = plan.stat.size > readPosition ? plan.stat.size - readPosition : 0;
    // Ask for what the file held at the stat, at least a page so growth since is seen too.
    const std::size_t step = std::min(chunk_, readStep);
    std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(step, std::max<std::uint64_t>(left, 4096)));
    // With a line carried over, the read fills the room the buffer has rather than grow it:
    // every file longer than a step carries lines over, and growing for each of them would
    // touch fresh memory for every such file. Only a line that leaves less than a quarter of
    // a step free grows the buffer.
    const std::size_t room =
        buffer.capacity() - std::min(buffer.capacity(), pending + TranscriptLineReader::padding);
    if (room < want && room >= step / 4) want = room;
    // A whole chunk at once: growing step by step with each larger file would touch fresh
    // memory at every step, and pages past what a read fills are never touched.
    buffer.reserve(std::max(pending + want, chunk_) + TranscriptLineReader::padding);
    const ssize_t got = input->readAt(buffer.data() + pending, want, readPosition);
    if (got <= 0) break;
    readPosition += static_cast<std::uint64_t>(got);
    const std::size_t filled = pending + static_cast<std::size_t>(got);

    const char* data = buffer.data();
    std::size_t lineStart = 0;
    std::size_t searchFrom = pending;  // the carried-over bytes hold no LF
    if (skipping) {
      const void* found = std::memchr(data, '\n', filled);
      if (!found) continue;
      lineStart = static_cast<std::size_t>(static_cast<const char*>(found) - data) + 1;
      searchFrom = lineStart;
      state.offset = readPosition - filled + lineStart;
      skipping = false;
    }
    while (searchFrom < filled) {
      const void* found = std::memchr(data + searchFrom, '\n', filled - searchFrom);
      if (!found) break;
      const std::size_t lf = static_cast<std::size_t>(static_cast<const char*>(found) - data);
      if (lf - lineStart <= lineCap_) {
        if (seen != nullptr) {
          (*seen)(state.offset, std::string_view(data + lineStart, lf - lineStart + 1));
        }
        reader_.processPaddedLine(std::string_view(data + lineStart, lf - lineStart), state,
                                  result.tokens, horizon);
      }
      state.offset += lf - lineStart + 1;
      lineStart = lf + 1;
      searchFrom = lineStart;
    }
    pending = filled - lineStart;
    if (pending > lineCap_) {
      skipping = true;
      pending = 0;
    } else if (pending > 0 && lineStart > 0) {
      std::memmove(buffer.data(), data + lineStart, pending);
    }
  }
  // A long line may have grown the buffer far past one chunk; that memory goes with the file
  // (not within it, where the next long line would need it again at once). The first chunk,
  // which the next file fills again, stays.
  if (buffer.capacity() > 2 * (chunk_ + TranscriptLineReader::padding)) {
    buffer.shrink(chunk_ + TranscriptLineReader::padding);
  }
  if (skipping) result.longLine = LongLine{state.offset, readPosition};
  return result;
}

void TranscriptFileScan::apply(ScanCache& cache, const std::string& sessionId, const Plan& plan,
                               Result result) {
  result.tokens.replay(cache.buckets[sessionId]);
  result.state.work.shed();  // most trackers end a read empty
  cache.files[plan.path] = std::move(result.state);
  if (result.longLine) {
    cache.longLines.insert_or_assign(plan.path, *result.longLine);
  } else if (!cache.longLines.empty()) {
    cache.longLines.erase(plan.path);
  }
}

void TranscriptFileScan::releaseBuffers() {
  buffer_->shrink(0);
}

}  // namespace nimbrel
