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

ScanCache ScanCache::load(const std::filesystem::path& file) {
  auto text = mapOwnFile(file, kScanCacheLimit);
  if (!text) return ScanCache{};
  return decodeOrEmpty(text->text(), text->capacity());
}

ScanCache ScanCache::decodeOrEmpty(std::string_view text, std::size_t capacity) {
  // Text the fast parser refuses (invalid UTF-8 in a stored string) still reads as the tree
  // decoder reads it.
  if (auto fast = fast_record::decode<ScanCache>(text, capacity)) {
    if (fast->version != currentVersion) return ScanCache{};
    return std::move(*fast);
  }
  auto cache = json::decode<ScanCache>(text);
  if (!cache || cache->version != currentVersion) return ScanCache{};
  return std::move(*cache);
}

Expected<std::string> ScanCache::encoded() const {
  return fast_record::encode(*this, json::Style::engineCompact());
}

Status ScanCache::save(const std::filesystem::path& file) const {
  auto bytes = encoded();
  if (!bytes) return bytes.error();
  return writeFileAtomically(file, *bytes);
}

}  // namespace nimbrel
