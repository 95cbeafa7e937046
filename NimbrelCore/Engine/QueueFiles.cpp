/*
 * Reads the queue of chat edits and returns those still pending, in the order the file holds them.
 * Edits with another status are left out of the result only.
 */
#include "NimbrelCore/Engine/QueueFiles.hpp"

#include "NimbrelProtocol/Json/JsonTree.hpp"
#include "Platform/AtomicFile.hpp"

namespace nimbrel {

NIMBREL_JSON_DEFINE(ChatEditsFile)

std::vector<ChatEdit> pendingEdits(const std::filesystem::path& file) {
  auto bytes = readWholeFile(file);
  if (!bytes) return {};
  auto decoded = json::decode<ChatEditsFile>(*bytes);
  if (!decoded) return {};
  std::vector<ChatEdit> pending;
  for (auto& edit : decoded->edits) {
    if (edit.status == ChatEdit::Status::pending) pending.push_back(std::move(edit));
  }
  return pending;
}

}  // namespace nimbrel
