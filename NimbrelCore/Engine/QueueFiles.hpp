#pragma once

#include <filesystem>
#include <vector>

#include "NimbrelProtocol/Json/Json.hpp"
#include "NimbrelProtocol/Models/ChatManage.hpp"
#include "NimbrelProtocol/Models/PendingMove.hpp"

namespace nimbrel {

// moves.json: the queue of chat moves.
struct MovesFile {
  std::vector<PendingMove> moves;
  template <class V>
  void fields(V& v) {
    v("moves", moves);
  }
  bool operator==(const MovesFile&) const = default;
};
NIMBREL_JSON(MovesFile)

// chat-edits.json: the queue of chat edits, oldest first.
struct ChatEditsFile {
  std::vector<ChatEdit> edits;
  template <class V>
  void fields(V& v) {
    v("edits", edits);
  }
  bool operator==(const ChatEditsFile&) const = default;
};
NIMBREL_JSON(ChatEditsFile)

// Reads that change nothing and take no lock: a missing, unreadable or undecodable file
// gives an empty list.
std::vector<PendingMove> recordedMoves(const std::filesystem::path& file);
std::vector<ChatEdit> pendingEdits(const std::filesystem::path& file);

}  // namespace nimbrel
