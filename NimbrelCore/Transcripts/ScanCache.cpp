#include "NimbrelCore/Transcripts/ScanCache.hpp"

#include "NimbrelCore/Transcripts/FastRecordReader.hpp"
#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "Platform/AtomicFile.hpp"
#include "Platform/ParallelFor.hpp"

namespace nimbrel {

// Far above a real cache; a cache over it is rebuilt.
constexpr std::uint64_t kScanCacheLimit = 256 << 20;

NIMBREL_JSON_DEFINE(FileScanState)
NIMBREL_JSON_DEFINE(ScanCache)

ScanCache ScanCache::load(const std::filesystem::path& file) {
  auto text = readWholeFile(file, kScanCacheLimit);
  if (!text) return ScanCache{};
  return decodeOrEmpty(*text);
}

ScanCache ScanCache::decodeOrEmpty(std::string_view text) {
  // Text the fast parser refuses (invalid UTF-8 in a stored string) still reads as the tree
  // decoder reads it.
  if (auto fast = fast_record::decode<ScanCache>(text)) {
    if (fast->version != currentVersion) return ScanCache{};
    return std::move(*fast);
  }
  auto cache = json::decode<ScanCache>(text);
  if (!cache || cache->version != currentVersion) return ScanCache{};
  return std::move(*cache);
}

Expected<std::string> ScanCache::encoded() const {
  const json::Style style = json::Style::engineCompact();
  constexpr std::size_t kFilesPerPiece = 128;
  if (files.size() < 2 * kFilesPerPiece) return json::encode(*this, style);

  // The files, most of the text, are written in pieces side by side and joined in order: the
  // same text as one pass over the whole, keys in the order the tree writes them.
  std::vector<std::map<std::string, FileScanState>::const_iterator> starts;
  std::size_t at = 0;
  for (auto file = files.begin(); file != files.end(); ++file, ++at) {
    if (at % kFilesPerPiece == 0) starts.push_back(file);
  }
  starts.push_back(files.end());
  const json::Context context{style.dates};
  std::vector<Expected<std::string>> pieces(starts.size() - 1, std::string());
  parallelFor(pieces.size(), usableProcessors(8), [&](std::size_t piece, unsigned) {
    try {
      json::Node node = json::Node::object();
      for (auto file = starts[piece]; file != starts[piece + 1]; ++file) {
        json::writeValue(node[file->first], file->second, context);
      }
      pieces[piece] = json::write(node, style);
    } catch (const json::EncodeError& error) {
      pieces[piece] = Error{error.what()};
    }
  });

  json::Node bucketsNode;
  try {
    json::writeValue(bucketsNode, buckets, context);
  } catch (const json::EncodeError& error) {
    return Error{error.what()};
  }
  auto bucketsText = json::write(bucketsNode, style);
  if (!bucketsText) return bucketsText.error();
  std::string text = "{\"buckets\":" + *bucketsText + ",\"files\":{";
  for (std::size_t piece = 0; piece < pieces.size(); ++piece) {
    if (!pieces[piece]) return pieces[piece].error();
    // Each piece is an object of its files: its members go in without the braces.
    if (piece > 0) text += ',';
    text.append(*pieces[piece], 1, pieces[piece]->size() - 2);
  }
  text += "},\"version\":" + std::to_string(version) + "}";
  return text;
}

Status ScanCache::save(const std::filesystem::path& file) const {
  auto bytes = encoded();
  if (!bytes) return bytes.error();
  return writeFileAtomically(file, *bytes);
}

}  // namespace nimbrel
