#include "NimbrelCore/TerminalSessions/TranscriptMetaStore.hpp"

#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "Platform/AtomicFile.hpp"

namespace nimbrel {
namespace transcript_meta_store {

struct TranscriptMetaFile {
  int version = TranscriptMetaStore::currentVersion;
  std::map<std::string, StoredTranscriptMeta> files;

  template <class V>
  void fields(V& v) {
    v("version", version);
    v("files", files);
  }
};
NIMBREL_JSON(TranscriptMetaFile)
NIMBREL_JSON_DEFINE(TranscriptMetaFile)

}  // namespace transcript_meta_store

using transcript_meta_store::TranscriptMetaFile;

NIMBREL_JSON_DEFINE(TranscriptMeta)
NIMBREL_JSON_DEFINE(StoredTranscriptMeta)

TranscriptMetaStore::TranscriptMetaStore(std::filesystem::path file) : file_(std::move(file)) {
  if (file_.empty()) return;
  auto text = readWholeFile(file_);
  if (!text) return;
  auto stored = json::decode<TranscriptMetaFile>(*text);
  if (stored && stored->version == currentVersion) entries_ = std::move(stored->files);
}

const TranscriptMeta* TranscriptMetaStore::find(const std::string& path, std::uint64_t size,
                                                Date mtime) const {
  auto found = entries_.find(path);
  if (found == entries_.end() || found->second.size != size || found->second.mtime != mtime) {
    return nullptr;
  }
  return &found->second.meta;
}

void TranscriptMetaStore::put(const std::string& path, std::uint64_t size, Date mtime,
                              TranscriptMeta meta) {
  entries_[path] = StoredTranscriptMeta{size, mtime, std::move(meta)};
  dirty_ = true;
}

Status TranscriptMetaStore::save() {
  if (!dirty_ || file_.empty()) return Status::success();
  TranscriptMetaFile stored;
  stored.files = entries_;
  auto bytes = json::encode(stored, json::Style::engineCompact());
  if (!bytes) return bytes.error();
  dirty_ = false;
  return writeFileAtomically(file_, *bytes);
}

}  // namespace nimbrel
