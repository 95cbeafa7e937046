#include "NimbrelCore/Transcripts/ScanCache.hpp"

#include "NimbrelCore/Transcripts/FastRecordReader.hpp"
#include "NimbrelCore/Transcripts/FastRecordWriter.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/OutsideFile.hpp"

namespace nimbrel {

// Far above a real cache; a cache over it is rebuilt.
constexpr std::uint64_t kScanCacheLimit = 256 << 20;

NIMBREL_JSON_DEFINE(FileScanState)
NIMBREL_JSON_DEFINE(ScanCache)

namespace {

template <class Decoded>
ScanCache ofThisVersion(Decoded cache) {
  if (!cache || cache->version != ScanCache::currentVersion) return ScanCache{};
  return std::move(*cache);
}

}  // namespace

ScanCache ScanCache::load(const std::filesystem::path& file) {
  // Read in chunks, a window of entries at a time, so that a big cache never stands whole in
  // memory; only a text the fast parser refuses is read whole, for the tree decoder. A big
  // cache's windows are parsed side by side: a poll waits for the cache before it scans.
  auto read = fast_record::decodeFile<ScanCache>(
      file, kScanCacheLimit, fast_record::EntryLineDecoder<ScanCache>::defaultWindow,
      fast_record::EntryLineDecoder<ScanCache>::defaultWindow, fast_record::windowParsersFor);
  if (!read.opened) return ScanCache{};
  if (read.value) return ofThisVersion(std::move(read.value));
  auto text = readOutsideFile(file, kScanCacheLimit);
  if (!text) return ScanCache{};
  return ofThisVersion(json::decode<ScanCache>(*text));
}

ScanCache ScanCache::decodeOrEmpty(std::string_view text) {
  // Text the fast parser refuses (invalid UTF-8 in a stored string) still reads as the tree
  // decoder reads it.
  if (auto fast = fast_record::decodeLines<ScanCache>(text)) return ofThisVersion(std::move(fast));
  return ofThisVersion(json::decode<ScanCache>(text));
}

Expected<std::string> ScanCache::encoded() const {
  // A file's entry takes about 500 bytes and a chat's buckets about 150; more room than the
  // text takes costs nothing, as pages never written are never touched.
  return fast_record::encodeWithEntryLines(*this, json::Style::engineCompact(),
                                           1024 * files.size() + 512 * buckets.size());
}

Status ScanCache::save(const std::filesystem::path& file) const {
  auto bytes = encoded();
  if (!bytes) return bytes.error();
  return writeFileAtomically(file, *bytes);
}

}  // namespace nimbrel
